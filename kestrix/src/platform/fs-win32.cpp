#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fs.h"
#include "replacement.h"
#include "win32-text.h"

namespace kestrix::platform {

const std::string_view target::kNulPathMessage = "strings passed to WinAPI cannot contain NULs";

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kNameSurrogate = 0x20000000;
// A removal refused as in use (32) or as not yet empty (145) is tried this often in all.
constexpr int kRemoveAttempts = 50;
// Requests of one read or write call; DWORD counts cap them.
constexpr DWORD kIoChunk = 1u << 30;

// The classes of SetFileInformationByHandle that the toolchain's headers hide below
// their Windows 10 version level.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

IoError os_error(DWORD code) {
  return IoError::os(static_cast<int32_t>(code));
}
IoError last_error() {
  return os_error(GetLastError());
}

std::wstring call_path(std::string_view path) {
  return api_path(wide_from_exact(path));
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The absolute extended-length form of path, under which joins of any length and names
// that the classic rules would alter (trailing dots and spaces) stay reachable.
std::wstring extended_path(const std::wstring& path) {
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) return path;
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  // Joins add their own separator, and the extended form takes no doubled one; a drive's
  // root keeps its separator.
  while (full.size() > 3 && full.back() == L'\\' && full[full.size() - 2] != L':') {
    full.pop_back();
  }
  if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) return full;
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

FileTime file_time(const FILETIME& time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<FileTime>(ticks);
}

uint64_t joined_size(DWORD high, DWORD low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

bool is_name_surrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag & kNameSurrogate) != 0;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Opens path without access rights, which also opens directories and files that others
// hold open; a link is followed unless own_entry asks for the entry itself.
HANDLE open_for_query(const std::wstring& path, bool own_entry = false) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (own_entry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

DWORD reparse_tag_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return 0;
  return info.ReparseTag;
}

// The system's delete that ignores the read-only attribute, on the entry itself; never
// applied to a plain directory. Returns whether it deleted the entry.
bool delete_ignoring_read_only(const std::wstring& path) {
  Handle handle(CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  struct {
    DWORD flags;
  } disposition{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  return SetFileInformationByHandle(handle.get(), kFileDispositionInfoEx, &disposition,
                                    sizeof disposition) != 0;
}

// Deletes the file or file link at path: 0, or the code of the plain delete's refusal.
DWORD delete_file_entry(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return 0;
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && delete_ignoring_read_only(path)) return 0;
  return code;
}

DWORD remove_directory_entry(const std::wstring& path) {
  return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError();
}

// Runs a removal until it succeeds or fails otherwise than "in use" or "not empty", at
// most kRemoveAttempts times, yielding the processor between attempts.
template <class Removal>
DWORD with_retries(Removal removal) {
  for (int attempt = 1;; ++attempt) {
    DWORD code = removal();
    if (code == 0) return 0;
    bool transient = code == ERROR_SHARING_VIOLATION || code == ERROR_DIR_NOT_EMPTY;
    if (!transient || attempt >= kRemoveAttempts) return code;
    SwitchToThread();
  }
}

bool vanished(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Ends a directory search when its owner goes.
struct SearchCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};

}  // namespace

struct DirectoryReader::Stream {
  // The open search; null when the directory matched nothing.
  std::unique_ptr<void, SearchCloser> find;
  WIN32_FIND_DATAW data{};
  // The directory in its extended-length form, onto which the subdirectories are joined.
  std::wstring directory;
  // FindFirstFileExW delivers the first entry with the open.
  bool pending = false;
  bool ended = false;
};

namespace {

// dir and name joined by one "\" unless dir ends in a separator already.
std::wstring joined(std::wstring dir, std::wstring_view name) {
  if (dir.empty() || (dir.back() != L'\\' && dir.back() != L'/')) dir += L'\\';
  dir += name;
  return dir;
}

// Enumerates directory, which is in its extended-length form: the classic path rules would
// drop a trailing dot or space from every component and so read another directory, or
// none, for an entry named that way.
// The enumeration of directory; none when it cannot be opened, and the error when the
// reason is a shortage of the system's, which must end the walk rather than skip a level.
Result<std::unique_ptr<DirectoryReader::Stream>, IoError> open_stream(std::wstring directory) {
  auto stream = std::make_unique<DirectoryReader::Stream>();
  std::wstring pattern = joined(directory, L"*");
  stream->directory = std::move(directory);
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &stream->data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A directory without even "." and ".." (a drive's empty root) matches nothing.
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) {
      IoError error = IoError::os(static_cast<int32_t>(code));
      if (is_shortage(error)) return error;
      return std::unique_ptr<DirectoryReader::Stream>();
    }
    stream->ended = true;
  } else {
    stream->find.reset(find);
    stream->pending = true;
  }
  return stream;
}

}  // namespace

DirectoryReader::DirectoryReader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirectoryReader::DirectoryReader(DirectoryReader&&) noexcept = default;
DirectoryReader& DirectoryReader::operator=(DirectoryReader&&) noexcept = default;
DirectoryReader::~DirectoryReader() = default;

DirectoryOpening DirectoryReader::open(std::string_view path) {
  if (path.empty() || !refuse_nul(path).ok()) return std::optional<DirectoryReader>();
  auto stream = open_stream(extended_path(wide_from_exact(path)));
  if (!stream.ok()) return std::move(stream.error());
  if (!stream.value()) return std::optional<DirectoryReader>();
  return std::optional<DirectoryReader>(DirectoryReader(std::move(stream.value())));
}

DirectoryOpening DirectoryReader::open_child(std::string_view entry_name, std::string_view) {
  if (!refuse_nul(entry_name).ok()) return std::optional<DirectoryReader>();
  auto stream = open_stream(joined(stream_->directory, wide_from_exact(entry_name)));
  if (!stream.ok()) return std::move(stream.error());
  if (!stream.value()) return std::optional<DirectoryReader>();
  return std::optional<DirectoryReader>(DirectoryReader(std::move(stream.value())));
}

// The enumeration delivers sizes and times along with the names.
bool DirectoryReader::next_name(DirectoryEntry& entry) {
  return next(entry);
}

bool DirectoryReader::next(DirectoryEntry& entry) {
  Stream& s = *stream_;
  while (!s.ended) {
    if (s.pending) {
      s.pending = false;
    } else if (!FindNextFileW(s.find.get(), &s.data)) {
      s.ended = true;
      break;
    }
    const WIN32_FIND_DATAW& d = s.data;
    if (is_dot_or_dot_dot(d.cFileName)) continue;
    size_t length = wcsnlen(d.cFileName, MAX_PATH);
    entry.name = exact_from_wide(std::wstring_view(d.cFileName, length));
    entry.is_directory = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_link = is_name_surrogate(d.dwFileAttributes, d.dwReserved0);
    entry.size = joined_size(d.nFileSizeHigh, d.nFileSizeLow);
    entry.last_write_time = file_time(d.ftLastWriteTime);
    return true;
  }
  return false;
}

std::string_view target::separator_after(std::string_view directory) {
  bool ends_in_separator =
      !directory.empty() && (directory.back() == '\\' || directory.back() == '/');
  bool drive_alone = directory.size() == 2 && directory[1] == ':' &&
                     ((directory[0] >= 'A' && directory[0] <= 'Z') ||
                      (directory[0] >= 'a' && directory[0] <= 'z'));
  return ends_in_separator || drive_alone ? "" : "\\";
}

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// The length of path's prefix and root together: a drive ("C:"), a UNC share
// ("\\server\share"), a verbatim or device form ("\\?\C:", "\\?\UNC\server\share",
// "\\.\name"), each with the separator after it when there is one, or a lone root
// separator.
size_t root_length(std::string_view path) {
  auto component_end = [&path](size_t from, bool verbatim) {
    size_t i = from;
    while (i < path.size() && !(verbatim ? path[i] == '\\' : is_separator(path[i]))) ++i;
    return i;
  };
  size_t end = 0;
  bool verbatim = false;
  if (path.substr(0, 4) == "\\\\?\\") {
    verbatim = true;
    std::string_view rest = path.substr(4);
    if (rest.substr(0, 4) == "UNC\\") {
      end = component_end(component_end(8, true) + 1, true);
    } else if (rest.size() >= 2 && rest[1] == ':') {
      end = 6;
    } else {
      end = component_end(4, true);
    }
  } else if (path.substr(0, 4) == "\\\\.\\") {
    end = component_end(4, false);
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    end = component_end(component_end(2, false) + 1, false);
  } else if (path.size() >= 2 && path[1] == ':') {
    end = 2;
  }
  end = std::min(end, path.size());
  if (end < path.size() && (verbatim ? path[end] == '\\' : is_separator(path[end]))) ++end;
  return end;
}

}  // namespace

std::optional<std::string> parent_path(std::string_view path) {
  size_t root = root_length(path);
  size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  if (end == root) return std::nullopt;  // the empty text, or a root or prefix alone
  size_t cut = end;
  while (cut > root && !is_separator(path[cut - 1])) --cut;
  while (cut > root && is_separator(path[cut - 1])) --cut;
  return std::string(path.substr(0, cut));
}

std::string path_text(std::string_view exact) {
  return utf8_from_exact(exact);
}

namespace {

// Reads file from where it stands, for read_whole; a pipe whose writer has closed it ends.
ReadSome reader_of(HANDLE file) {
  return [file](char* at, size_t room) -> Result<size_t, IoError> {
    DWORD want = static_cast<DWORD>(std::min<size_t>(room, kIoChunk));
    DWORD got = 0;
    if (!ReadFile(file, at, want, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
      return last_error();
    }
    return size_t{got};
  };
}

}  // namespace

Result<FileBytes, IoError> read_file(std::string_view path, const Arrived& arrived) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Handle file(CreateFileW(call_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  uint64_t expected = 0;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    expected = static_cast<uint64_t>(size.QuadPart);
  }
  return read_whole(expected, reader_of(file.get()), arrived);
}

namespace {

Result<void, IoError> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), kIoChunk));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), want, &written, nullptr)) return last_error();
    if (written == 0) {
      return IoError::with_message(ErrorKind::write_zero, "failed to write whole buffer");
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void, IoError> seek_to(HANDLE file, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

// A file whose contents are replaced in place, and the file it is copied from.
class Win32Replacement final : public ReplacementSteps {
 public:
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE source = INVALID_HANDLE_VALUE;
  bool created = false;  // made by this open: nothing was there before
  bool disk = false;     // a file on a volume, not a device or a pipe; known once described
  uint64_t old_size = 0;
  uint64_t room = 0;  // bytes from the start that take no further space
  bool can_reserve = true;

  // Reads what the opened file holds before anything is changed.
  Result<void, IoError> describe() {
    if (GetFileType(file) != FILE_TYPE_DISK) return {};
    FILE_STANDARD_INFO info;
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info)) {
      return last_error();
    }
    old_size = static_cast<uint64_t>(info.EndOfFile.QuadPart);
    room = std::max(old_size, static_cast<uint64_t>(info.AllocationSize.QuadPart));
    disk = true;
    return {};
  }

  // No file-size limit applies to a process here.
  Result<void, IoError> check_limit(uint64_t) override { return {}; }

  bool share_source() override { return false; }

  // The allocation size is raised, never set below the end of file, which would cut it.
  // Where the file system cannot reserve (Wine answers 120), the order of the writes is all
  // that keeps the old bytes; a file that was empty has nothing to lose and is restored
  // by undo.
  Result<void, IoError> settle(uint64_t, uint64_t to) override {
    if (old_size == 0 || to <= room || !can_reserve) return {};
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(to);
    if (SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info)) {
      room = to;
      return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_INVALID_PARAMETER || code == ERROR_CALL_NOT_IMPLEMENTED) {
      can_reserve = false;
      return {};
    }
    return os_error(code);
  }

  Result<void, IoError> write_at(uint64_t offset, std::string_view bytes) override {
    if (auto at = seek_to(file, offset); !at.ok()) return at;
    return write_all(file, bytes);
  }

  Result<size_t, IoError> read_source_at(uint64_t offset, char* at, size_t room_left) override {
    if (auto sought = seek_to(source, offset); !sought.ok()) return sought.error();
    return reader_of(source)(at, room_left);
  }

  Result<void, IoError> cut(uint64_t length) override {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &info, sizeof info)) {
      return last_error();
    }
    return {};
  }

  // Zero times and attributes are left as they are.
  Result<void, IoError> mark_modified() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = file_time(now);
    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
      return last_error();
    }
    return {};
  }

  // The file made by this call goes again, through its handle, so that whatever has taken
  // its name meanwhile stays; an existing empty file is emptied again.
  void undo() override {
    if (created) {
      FILE_DISPOSITION_INFO disposition{TRUE};
      (void)SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    } else if (disk && old_size == 0) {
      FILE_STANDARD_INFO now;
      if (GetFileInformationByHandleEx(file, FileStandardInfo, &now, sizeof now) &&
          now.EndOfFile.QuadPart != 0) {
        (void)cut(0);
      }
    }
  }
};

// Opens path for writing without truncating it, creating the file when nothing is there,
// and notes whether this call created it. Only a created file is opened with DELETE
// access, so that a failure can remove it again through its handle without the right to
// delete an existing one; CREATE_ALWAYS and TRUNCATE_EXISTING would cut the old bytes
// first, and refuse an existing hidden file.
HANDLE open_for_replacement(const std::wstring& path, bool& created) {
  constexpr DWORD kAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  created = false;
  HANDLE file = CreateFileW(path.c_str(), kAccess | DELETE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    created = true;
    return file;
  }
  DWORD code = GetLastError();
  if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return file;
  file = CreateFileW(path.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE || !vanished(GetLastError())) return file;
  // Gone since the create, or a link whose target is missing: made or opened in one step.
  file = CreateFileW(path.c_str(), kAccess | DELETE, kShareAll, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) created = GetLastError() != ERROR_ALREADY_EXISTS;
  return file;
}

}  // namespace

Result<void, IoError> write_file(std::string_view path, std::string_view bytes) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Win32Replacement r;
  Handle file(open_for_replacement(call_path(path), r.created));
  if (!file.valid()) return last_error();
  r.file = file.get();
  if (auto described = r.describe(); !described.ok()) {
    r.undo();
    return described;
  }
  // A device or pipe only receives the bytes.
  if (!r.disk) return write_all(r.file, bytes);
  NewContents contents;
  contents.held = bytes;
  return replace_contents(r, r.old_size, contents);
}

Result<Metadata, IoError> metadata(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  std::wstring wide = call_path(path);
  Handle file(open_for_query(wide));
  if (!file.valid()) {
    DWORD code = GetLastError();
    // A file that another process holds without sharing (such as a paging file) cannot be
    // opened even without access rights; its directory entry still has the facts.
    if (code != ERROR_SHARING_VIOLATION) return os_error(code);
    WIN32_FIND_DATAW d;
    HANDLE find =
        FindFirstFileExW(wide.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return os_error(code);
    FindClose(find);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(code);
    Metadata m;
    m.creation_time = file_time(d.ftCreationTime);
    m.last_write_time = file_time(d.ftLastWriteTime);
    m.size = joined_size(d.nFileSizeHigh, d.nFileSizeLow);
    m.is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return m;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return last_error();
  DWORD tag =
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparse_tag_of(file.get()) : 0;
  Metadata m;
  m.creation_time = file_time(info.ftCreationTime);
  m.last_write_time = file_time(info.ftLastWriteTime);
  m.size = joined_size(info.nFileSizeHigh, info.nFileSizeLow);
  m.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             !is_name_surrogate(info.dwFileAttributes, tag);
  return m;
}

Result<std::string, IoError> canonical_path(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Handle file(open_for_query(call_path(path)));
  if (!file.valid()) return last_error();
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                        static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
    if (n == 0) {
      // Some implementations answer a short buffer with ERROR_MORE_DATA and no size.
      if (GetLastError() != ERROR_MORE_DATA || final_path.size() > 65536) return last_error();
      final_path.assign(final_path.size() * 2, L'\0');
      continue;
    }
    if (n < final_path.size()) {
      final_path.resize(n);
      break;
    }
    final_path.assign(n + 1, L'\0');
  }
  return exact_from_wide(final_path);
}

Result<void, IoError> remove_file(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  if (DWORD code = delete_file_entry(call_path(path))) return os_error(code);
  return {};
}

namespace {

// Deletes every file and link in directory and lists its other subdirectories, which are
// emptied and removed after it; a link to a directory (a name surrogate) goes as an entry,
// never entered, while a directory that is a reparse point of another kind is emptied.
Result<void, IoError> empty_directory(const std::wstring& directory,
                                      std::vector<std::wstring>& subdirectories) {
  struct Entry {
    std::wstring path;
    DWORD attributes;
    DWORD reparse_tag;
  };
  std::vector<Entry> entries;
  WIN32_FIND_DATAW d;
  std::wstring prefix = directory;
  if (prefix.empty() || prefix.back() != L'\\') prefix += L'\\';
  std::wstring pattern = prefix + L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || vanished(code)) return {};
    return os_error(code);
  }
  // Listed in full before anything is deleted, so that deletions cannot disturb the
  // enumeration.
  DWORD end_code = ERROR_NO_MORE_FILES;
  do {
    if (is_dot_or_dot_dot(d.cFileName)) continue;
    entries.push_back({prefix + d.cFileName, d.dwFileAttributes, d.dwReserved0});
  } while (FindNextFileW(find, &d) || (end_code = GetLastError(), false));
  FindClose(find);
  if (end_code != ERROR_NO_MORE_FILES) return os_error(end_code);

  for (Entry& entry : entries) {
    DWORD code = 0;
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      code = with_retries([&entry] { return delete_file_entry(entry.path); });
    } else if (is_name_surrogate(entry.attributes, entry.reparse_tag)) {
      code = with_retries([&entry] { return remove_directory_entry(entry.path); });
    } else {
      subdirectories.push_back(std::move(entry.path));
    }
    if (code != 0 && !vanished(code)) return os_error(code);
  }
  return {};
}

}  // namespace

Result<void, IoError> remove_tree(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  std::wstring root = call_path(path);
  DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return os_error(ERROR_DIRECTORY);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    Handle entry(open_for_query(root, true));
    if (entry.valid() && is_name_surrogate(attributes, reparse_tag_of(entry.get()))) {
      // A link named as the tree: the link goes, the tree it points to stays.
      if (DWORD code = with_retries([&root] { return remove_directory_entry(root); })) {
        return os_error(code);
      }
      return {};
    }
  }

  struct Level {
    std::wstring path;
    int attempts = 0;
    bool emptied = false;
  };
  std::vector<Level> stack;
  stack.push_back({extended_path(root)});
  while (!stack.empty()) {
    if (!stack.back().emptied) {
      stack.back().emptied = true;
      std::vector<std::wstring> subdirectories;
      auto emptied = empty_directory(stack.back().path, subdirectories);
      if (!emptied.ok()) return emptied.error();
      if (!subdirectories.empty()) {
        for (std::wstring& sub : subdirectories) stack.push_back({std::move(sub)});
        continue;
      }
    }
    Level& level = stack.back();
    DWORD code = remove_directory_entry(level.path);
    if (code == 0 || (vanished(code) && stack.size() > 1)) {
      stack.pop_back();
      continue;
    }
    bool transient = code == ERROR_SHARING_VIOLATION || code == ERROR_DIR_NOT_EMPTY;
    if (!transient || ++level.attempts >= kRemoveAttempts) return os_error(code);
    // Not yet empty: something was added meanwhile, or deletions are still pending.
    if (code == ERROR_DIR_NOT_EMPTY) level.emptied = false;
    SwitchToThread();
  }
  return {};
}

Result<void, IoError> create_directory(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  if (!CreateDirectoryW(call_path(path).c_str(), nullptr)) return last_error();
  return {};
}

namespace {

// The attributes that a copy takes over from its source, as CopyFileW gives them.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;

}  // namespace

Result<void, IoError> copy_file(std::string_view from, std::string_view to) {
  if (auto refused = refuse_nul(from); !refused.ok()) return refused.error();
  if (auto refused = refuse_nul(to); !refused.ok()) return refused.error();
  // Shared for reading alone, as CopyFileW opens it: no writer of the same file can open
  // it, so a destination that is the source under any name is refused with code 32 before
  // anything is touched. A directory is refused with code 5.
  Handle source(CreateFileW(call_path(from).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source.valid()) return last_error();
  BY_HANDLE_FILE_INFORMATION src{};
  bool src_known = GetFileInformationByHandle(source.get(), &src) != 0;
  uint64_t stated = src_known ? joined_size(src.nFileSizeHigh, src.nFileSizeLow) : 0;
  // A pipe, a small file and one that states no size (Wine's view of procfs) are read
  // before the destination is touched, so that no failure of theirs comes after it.
  bool disk_source = GetFileType(source.get()) == FILE_TYPE_DISK;
  Result<std::optional<FileBytes>, IoError> held =
      hold_source(disk_source, stated, reader_of(source.get()));
  if (!held.ok()) return held.error();
  Win32Replacement r;
  r.source = source.get();
  Handle out(open_for_replacement(call_path(to), r.created));
  if (!out.valid()) return last_error();
  r.file = out.get();
  auto copy = [&]() -> Result<void, IoError> {
    if (auto described = r.describe(); !described.ok()) return described;
    if (!r.disk) {
      // A device or pipe only receives the bytes.
      if (held.value()) return write_all(r.file, held.value()->view());
      if (auto at = seek_to(source.get(), 0); !at.ok()) return at;
      return send_whole(reader_of(source.get()),
                        [&r](std::string_view bytes) { return write_all(r.file, bytes); });
    }
    if (!r.created) {
      // CopyFileW refuses to replace a read-only or hidden file.
      BY_HANDLE_FILE_INFORMATION dst;
      if (!GetFileInformationByHandle(r.file, &dst)) return last_error();
      if (dst.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) {
        return os_error(ERROR_ACCESS_DENIED);
      }
    }
    NewContents contents;
    contents.stated = stated;
    if (held.value()) contents.held = held.value()->view();
    if (auto replaced = replace_contents(r, r.old_size, contents); !replaced.ok()) {
      return replaced;
    }
    if (!src_known) return {};
    // The source's attributes and last-write time, as CopyFileW leaves them: after the data,
    // so that no write moves the time and a read-only attribute comes last. Zero times are
    // left as they are.
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = file_time(src.ftLastWriteTime);
    DWORD attributes = src.dwFileAttributes & kCopiedAttributes;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(r.file, FileBasicInfo, &basic, sizeof basic)) {
      return last_error();
    }
    return {};
  };
  Result<void, IoError> done = copy();
  if (!done.ok()) r.undo();
  return done;
}

namespace {

// The rename that replaces the destination with POSIX semantics, on the opened source:
// 0, or the system's code for its refusal.
DWORD rename_posix(const std::wstring& from, const std::wstring& to) {
  Handle source(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source.valid()) return GetLastError();
  std::wstring target = extended_path(to);
  size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  if (!SetFileInformationByHandle(source.get(), kFileRenameInfoEx, info,
                                  static_cast<DWORD>(buffer.size()))) {
    return GetLastError();
  }
  return 0;
}

}  // namespace

Result<void, IoError> rename_path(std::string_view from, std::string_view to) {
  if (auto refused = refuse_nul(from); !refused.ok()) return refused.error();
  if (auto refused = refuse_nul(to); !refused.ok()) return refused.error();
  std::wstring source = call_path(from);
  std::wstring target = call_path(to);
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED) return os_error(code);
  // Replacing a file that another process still has open is refused with code 5; the
  // POSIX-semantics rename can still do it.
  DWORD retry = rename_posix(source, target);
  if (retry == 0) return {};
  if (retry == ERROR_DIR_NOT_EMPTY) return os_error(retry);
  return os_error(code);
}

}  // namespace kestrix::platform
