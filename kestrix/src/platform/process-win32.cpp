#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "process.h"
#include "win32-command-line.h"
#include "win32-text.h"

namespace kestrix::platform {

namespace {

constexpr DWORD kChunk = 64 * 1024;

HANDLE as_handle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}
NativeHandle as_native(HANDLE handle) {
  return reinterpret_cast<NativeHandle>(handle);
}

IoError last_error() {
  return IoError::os(static_cast<int32_t>(GetLastError()));
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// An event for one overlapped read, closed with it.
class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (handle_) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The parent's end of a child's output: a named pipe opened for overlapped reads, so that
// one thread can wait on both outputs at once. The child's end is inheritable and
// synchronous, as a program expects of its standard handles.
Result<void, IoError> create_output_pipe(HANDLE& read_end, HANDLE& write_end) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\kestrix-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount64());
  read_end = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kChunk,
      kChunk, 0, nullptr);
  if (read_end == INVALID_HANDLE_VALUE) {
    read_end = nullptr;
    return last_error();
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (write_end == INVALID_HANDLE_VALUE) {
    write_end = nullptr;
    IoError error = last_error();
    close_handle(read_end);
    return error;
  }
  return {};
}

// The working directory as the system gets it: an extended-length text loses its prefix
// when the shorter form names the same path, so that the directories the file-system
// operations report serve as working directories too.
std::wstring working_directory(const std::string& cwd) {
  std::wstring given = wide_from_exact(cwd);
  std::wstring shorter;
  if (starts_with(given, L"\\\\?\\UNC\\")) {
    shorter = L"\\\\" + given.substr(8);
  } else if (starts_with(given, L"\\\\?\\")) {
    shorter = given.substr(4);
  } else {
    return given;
  }
  DWORD size = GetFullPathNameW(shorter.c_str(), 0, nullptr, nullptr);
  if (size == 0) return given;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(shorter.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return given;
  full.resize(length);
  return full == shorter ? shorter : given;
}

// Appends the entries of a PATH text: ";" separates outside double quotes, the quotes are
// dropped and empty entries skipped.
void append_path_entries(std::wstring_view path, std::vector<std::string>& dirs) {
  std::wstring entry;
  bool quoted = false;
  auto flush = [&] {
    if (!entry.empty()) dirs.push_back(exact_from_wide(entry));
    entry.clear();
  };
  for (wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      flush();
    } else {
      entry += c;
    }
  }
  flush();
}

// A directory that a sized system call writes, such as GetSystemDirectoryW; none when it
// fails.
template <class Call>
std::optional<std::wstring> system_directory(Call call) {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    UINT n = call(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return std::nullopt;
    if (n < dir.size()) {
      dir.resize(n);
      return dir;
    }
    dir.assign(n, L'\0');
  }
}

std::optional<std::wstring> executable_directory() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    if (exe.size() >= 32768) return std::nullopt;
    exe.assign(exe.size() * 2, L'\0');
  }
  size_t slash = exe.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::nullopt;
  return exe.substr(0, slash);
}

ChildStatus exit_status(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return {ChildStatus::State::failed, 0, last_error()};
  return {ChildStatus::State::exited, static_cast<int32_t>(code), std::nullopt};
}

}  // namespace

Result<void, IoError> PipeReader::read(char* buffer, size_t size, size_t& count) {
  count = 0;
  Event event;
  if (!event.get()) return last_error();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, kChunk));
  DWORD got = 0;
  HANDLE pipe = as_handle(handle_);
  // A writer's zero-byte WriteFile completes a read with nothing: only a broken pipe is the
  // end, so such a read is issued again.
  while (got == 0) {
    if (!ReadFile(pipe, buffer, want, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return {};
      return last_error();
    }
    if (!GetOverlappedResult(pipe, &overlapped, &got, TRUE)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return {};
      return last_error();
    }
  }
  count = got;
  return {};
}

void PipeReader::close() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

ChildProcess::~ChildProcess() {
  if (process_ != kNoHandle) CloseHandle(as_handle(process_));
}

ChildStatus ChildProcess::await_exit(bool block) {
  DWORD waited = WaitForSingleObject(as_handle(process_), block ? INFINITE : 0);
  if (waited == WAIT_TIMEOUT) return {ChildStatus::State::running, 0, std::nullopt};
  if (waited != WAIT_OBJECT_0) return {ChildStatus::State::failed, 0, last_error()};
  return exit_status(as_handle(process_));
}

Result<void, IoError> ChildProcess::terminate() {
  if (collected_) return {};
  if (!TerminateProcess(as_handle(process_), 1)) return last_error();
  return {};
}

void ChildProcess::wait_for_exit(std::chrono::milliseconds interval) {
  if (collected_) return;
  // The process handle is signalled when the child exits. A wait that fails must not turn
  // the caller's loop into a spin; its next poll reports the failure.
  DWORD waited = WaitForSingleObject(as_handle(process_), static_cast<DWORD>(interval.count()));
  if (waited == WAIT_FAILED) Sleep(static_cast<DWORD>(interval.count()));
}

Result<ChildProcess, IoError> spawn_child(const SpawnRequest& request) {
  // Handles are inherited wholesale, so this process's own standard handles would reach the
  // child and whatever it starts: a caller reading this process's output to its end would
  // then wait for every program that a command left running. They are kept back.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE own = GetStdHandle(which);
    if (own != nullptr && own != INVALID_HANDLE_VALUE) {
      SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    }
  }
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE null_input = nullptr;
  auto close_all = [&] {
    close_handle(out_read);
    close_handle(out_write);
    close_handle(err_read);
    close_handle(err_write);
    close_handle(null_input);
  };
  if (auto made = create_output_pipe(out_read, out_write); !made.ok()) {
    return std::move(made.error());
  }
  if (auto made = create_output_pipe(err_read, err_write); !made.ok()) {
    close_all();
    return std::move(made.error());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (null_input == INVALID_HANDLE_VALUE) {
    null_input = nullptr;
    IoError error = last_error();
    close_all();
    return error;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;

  std::wstring application = api_path(wide_from_exact(request.path));
  std::wstring command_line =
      wide_from_utf8(windows_command_line(request.program, request.args, request.rule));
  std::optional<std::wstring> cwd;
  if (request.cwd) cwd = working_directory(*request.cwd);

  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT, nullptr, cwd ? cwd->c_str() : nullptr,
                                &startup, &info);
  DWORD start_code = created ? ERROR_SUCCESS : GetLastError();
  // The child has its copies; ours must go so that readers see the end of data as soon as
  // the child and whatever it started have closed theirs.
  close_handle(out_write);
  close_handle(err_write);
  close_handle(null_input);
  if (!created) {
    close_all();
    return IoError::os(static_cast<int32_t>(start_code));
  }
  CloseHandle(info.hThread);
  return ChildProcess(as_native(info.hProcess), PipeReader(as_native(out_read)),
                      PipeReader(as_native(err_read)));
}

struct PipePair::State {
  struct Stream {
    PipeReader* pipe;
    std::span<char> buffer;
    Event event;
    OVERLAPPED overlapped{};
    bool pending = false;
  };
  Stream streams[2];
};

PipePair::PipePair(PipeReader& out, PipeReader& err, std::span<char> out_buffer,
                   std::span<char> err_buffer)
    : state_(new State) {
  state_->streams[0].pipe = &out;
  state_->streams[0].buffer = out_buffer;
  state_->streams[1].pipe = &err;
  state_->streams[1].buffer = err_buffer;
}

PipePair::~PipePair() {
  for (State::Stream& s : state_->streams) {
    if (!s.pending) continue;
    // A read still in flight writes into the buffer: it is cancelled and waited for
    // before the buffer goes.
    CancelIoEx(as_handle(s.pipe->native()), &s.overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(as_handle(s.pipe->native()), &s.overlapped, &ignored, TRUE);
    s.pending = false;
  }
}

Result<void, IoError> PipePair::read_some(int& which, size_t& count) {
  count = 0;
  State::Stream* streams = state_->streams;
  for (;;) {
    // Starts a read on every open pipe that has none in flight.
    for (int i = 0; i < 2; ++i) {
      State::Stream& s = streams[i];
      if (!s.pipe->is_open() || s.pending) continue;
      if (!s.event.get()) return last_error();
      ResetEvent(s.event.get());
      s.overlapped = OVERLAPPED{};
      s.overlapped.hEvent = s.event.get();
      DWORD want = static_cast<DWORD>(std::min<size_t>(s.buffer.size(), kChunk));
      if (ReadFile(as_handle(s.pipe->native()), s.buffer.data(), want, nullptr, &s.overlapped) ||
          GetLastError() == ERROR_IO_PENDING) {
        s.pending = true;
      } else if (GetLastError() == ERROR_BROKEN_PIPE) {
        which = i;
        return {};
      } else {
        return last_error();
      }
    }
    HANDLE events[2];
    int waiting[2];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].pending) {
        events[n] = streams[i].event.get();
        waiting[n++] = i;
      }
    }
    // Nothing open: the caller asked past both ends.
    if (n == 0) return IoError::os(ERROR_INVALID_HANDLE);
    DWORD waited = WaitForMultipleObjects(n, events, FALSE, INFINITE);
    if (waited >= WAIT_OBJECT_0 + n) return last_error();
    int i = waiting[waited - WAIT_OBJECT_0];
    State::Stream& ready = streams[i];
    DWORD got = 0;
    BOOL done =
        GetOverlappedResult(as_handle(ready.pipe->native()), &ready.overlapped, &got, FALSE);
    ready.pending = false;
    if (!done) {
      if (GetLastError() != ERROR_BROKEN_PIPE) return last_error();
      which = i;
      return {};
    }
    // A zero-byte message is no end on a byte pipe; the end comes as a broken pipe.
    if (got == 0) continue;
    which = i;
    count = got;
    return {};
  }
}

std::vector<std::string> program_directories() {
  std::vector<std::string> dirs;
  if (auto exe = executable_directory()) dirs.push_back(exact_from_wide(*exe));
  if (auto system = system_directory(GetSystemDirectoryW)) dirs.push_back(exact_from_wide(*system));
  if (auto windows = system_directory(GetWindowsDirectoryW)) {
    dirs.push_back(exact_from_wide(*windows));
  }
  std::wstring path(1024, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return dirs;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.assign(n, L'\0');
  }
  append_path_entries(path, dirs);
  return dirs;
}

std::string program_file_name(std::string_view program) {
  std::string name(program);
  if (name.find('.') == std::string::npos) name += ".exe";
  return name;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::wstring wide_dir = wide_from_exact(dir);
  DWORD size = GetFullPathNameW(wide_dir.c_str(), 0, nullptr, nullptr);
  std::wstring full;
  if (size != 0) {
    full.assign(size, L'\0');
    DWORD length = GetFullPathNameW(wide_dir.c_str(), size, full.data(), nullptr);
    full.resize(length != 0 && length < size ? length : 0);
  }
  if (full.empty()) full = wide_dir;
  std::string path = exact_from_wide(full);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

bool entry_exists(const std::string& path) {
  std::wstring wide = api_path(wide_from_exact(path));
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A link counts only when its target is there.
  HANDLE target =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return false;
  CloseHandle(target);
  return true;
}

IoError thread_start_error(const std::error_code& code) {
  if (code.category() == std::system_category()) return IoError::os(code.value());
  // Out of resources (EAGAIN, ENOMEM): what CreateThread itself reports then.
  return IoError::os(ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace kestrix::platform
