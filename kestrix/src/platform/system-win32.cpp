// shellapi.h needs the types of windows.h before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "io_error.h"
#include "system.h"
#include "win32-text.h"

namespace kestrix {

// Maps a system error code to the portable ErrorKind; several codes share one kind, and any code
// not listed, zero and negative values included, falls to uncategorized.
ErrorKind kind_of_os_code(int32_t code) {
  switch (code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
      return ErrorKind::not_found;
    case 5:
    case 10013:
      return ErrorKind::permission_denied;
    case 10061:
      return ErrorKind::connection_refused;
    case 10054:
      return ErrorKind::connection_reset;
    case 1232:
    case 10065:
      return ErrorKind::host_unreachable;
    case 1231:
    case 10051:
      return ErrorKind::network_unreachable;
    case 10053:
      return ErrorKind::connection_aborted;
    case 10057:
      return ErrorKind::not_connected;
    case 10048:
      return ErrorKind::addr_in_use;
    case 10049:
      return ErrorKind::addr_not_available;
    case 10050:
      return ErrorKind::network_down;
    case 109:
    case 232:
    case 10058:
      return ErrorKind::broken_pipe;
    case 80:
    case 183:
      return ErrorKind::already_exists;
    case 10035:
      return ErrorKind::would_block;
    case 267:
      return ErrorKind::not_a_directory;
    case 336:
      return ErrorKind::is_a_directory;
    case 145:
      return ErrorKind::directory_not_empty;
    case 19:
      return ErrorKind::read_only_filesystem;
    case 1921:
      return ErrorKind::filesystem_loop;
    case 87:
    case 10022:
      return ErrorKind::invalid_input;
    case 121:
    case 258:
    case 594:
    case 995:
    case 1053:
    case 1121:
    case 1460:
    case 5910:
    case 7012:
    case 7040:
    case 8014:
    case 8226:
    case 9705:
    case 10060:
    case 13805:
    case 15402:
    case 15403:
      return ErrorKind::timed_out;
    case 39:
    case 112:
      return ErrorKind::storage_full;
    case 132:
      return ErrorKind::not_seekable;
    case 1295:
    case 10069:
      return ErrorKind::quota_exceeded;
    case 223:
      return ErrorKind::file_too_large;
    case 170:
      return ErrorKind::resource_busy;
    case 1131:
      return ErrorKind::deadlock;
    case 17:
      return ErrorKind::crosses_devices;
    case 1142:
      return ErrorKind::too_many_links;
    case 123:
    case 161:
    case 206:
      return ErrorKind::invalid_filename;
    case 120:
      return ErrorKind::unsupported;
    case 8:
    case 14:
      return ErrorKind::out_of_memory;
    default:
      return ErrorKind::uncategorized;
  }
}

bool is_shortage(const IoError& error) {
  // Code 4: the system cannot open the file (no handles left).
  return error.kind() == ErrorKind::out_of_memory || error.os_code() == 4;
}

// When bit 28 is set and NTDLL is loaded, the bit is cleared before the lookup, so 0x10000123 is
// looked up as 0x123 and that cleared value is what the fallback texts show.
std::string platform::target::os_message(int32_t code) {
  // The 2048 passed to FormatMessageW is this buffer's length in wide characters; n counts those
  // written without the terminating NUL, so the view below needs none.
  wchar_t buf[2048];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD looked_up = static_cast<DWORD>(code);
  LPCVOID module = nullptr;
  // NTSTATUS-derived codes carry bit 28; their texts live in NTDLL's message table.
  if (looked_up & 0x10000000) {
    if (HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL")) {
      looked_up &= ~DWORD{0x10000000};
      module = ntdll;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  DWORD n = FormatMessageW(flags, module, looked_up, 0, buf, 2048, nullptr);
  if (n == 0) {
    // Codes are written signed, as in the error text around this message.
    return "OS Error " + std::to_string(static_cast<int32_t>(looked_up)) +
           " (FormatMessageW() returned error " +
           std::to_string(static_cast<int32_t>(GetLastError())) + ")";
  }
  // The strict conversion refuses an unpaired surrogate instead of replacing it, so a message that
  // is not valid UTF-16 gets the fallback text below.
  std::optional<std::string> text = utf8_from_wide_strict(std::wstring_view(buf, n));
  if (!text) {
    return "OS Error " + std::to_string(static_cast<int32_t>(looked_up)) +
           " (FormatMessageW() returned invalid UTF-16)";
  }
  return *text;
}

}  // namespace kestrix

namespace kestrix::platform {

void prepare_process() {
  // No system dialog may hold up an unattended run.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  // count receives the number of entries, the program name included; on failure the call returns
  // null and the list stays empty.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return args;
  // Index 0 is the program itself; utf8_from_wide replaces any unpaired surrogate with U+FFFD.
  for (int i = 1; i < count; ++i) args.push_back(utf8_from_wide(argv[i]));
  // The array must be released with LocalFree, and only after the strings have been copied out.
  LocalFree(argv);
  return args;
}

WriteOutcome write_stdout(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A process started without standard output has a null or invalid handle, reported as no_output
  // before any write.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return WriteOutcome::no_output;
  while (!text.empty()) {
    // WriteFile takes a DWORD length, so a text over 1 GiB goes out in pieces of 2^30 bytes: a 3
    // GiB text takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(out, text.data(), chunk, &written, nullptr)) {
      DWORD err = GetLastError();
      return err == ERROR_INVALID_HANDLE ? WriteOutcome::no_output : WriteOutcome::failed;
    }
    // WriteFile may report fewer bytes than asked; only those are dropped and the loop sends the
    // rest.
    text.remove_prefix(written);
  }
  return WriteOutcome::written;
}

uint32_t process_id() {
  return GetCurrentProcessId();
}

}  // namespace kestrix::platform
