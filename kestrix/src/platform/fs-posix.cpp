#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../text.h"
#include "fs.h"

namespace kestrix::platform {

namespace {

constexpr std::string_view kNulMessage = "file paths cannot contain NUL characters";

// A directory that keeps reporting "not empty" after its entries were removed (something
// keeps adding to it) is tried this often before the error is reported.
constexpr int kRemovePasses = 50;

std::optional<IoError> refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return IoError::with_message(ErrorKind::invalid_input, kNulMessage);
  }
  return std::nullopt;
}

IoError last_error() {
  return IoError::os(errno);
}

__extension__ typedef __int128 Int128;

FileTime file_time(int64_t seconds, int64_t nanoseconds) {
  Int128 t = (static_cast<Int128>(seconds) + 11644473600) * 10000000 + nanoseconds / 100;
  if (t > INT64_MAX) return INT64_MAX;
  if (t < INT64_MIN) return INT64_MIN;
  return static_cast<FileTime>(t);
}

// A walk or tree removal holds one descriptor per level it is inside; the default soft
// limit (often 1024) would cut deep trees short although the hard limit allows more.
void raise_descriptor_limit() {
  static bool raised = false;
  if (raised) return;
  raised = true;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close's own error: a write can fail only there (NFS).
  int close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }

 private:
  int fd_;
};

// Opens path without waiting: a FIFO with no peer would otherwise stall the open (and the
// run) for good; a write open then fails with "no such device or address" instead. The
// descriptor blocks again once open.
int open_at_once(std::string_view path, int flags, mode_t mode = 0) {
  int fd = ::open(std::string(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd >= 0) {
    int status = fcntl(fd, F_GETFL);
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
      int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  return fd;
}

// Whether fd is one of this process's own standard streams under another name
// ("/dev/stdout", "/proc/self/fd/0"). Bytes written to its output or error would come
// around the answer line; reading a pipe of its own would wait on this very process.
// Terminals and devices such as the null device do neither, nor does reading a file.
bool is_own_stream(int fd, bool writing) {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) return false;
  if (!writing && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
  for (int stream = writing ? 1 : 0; stream <= 2; ++stream) {
    struct stat own;
    if (fstat(stream, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

IoError own_stream_refused() {
  return IoError::with_message(ErrorKind::invalid_input,
                               "the path names a standard stream of this process");
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

struct DirectoryReader::Stream {
  explicit Stream(DIR* d) : dir(d) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { closedir(dir); }
  DIR* dir;
  bool ended = false;
};

DirectoryReader::DirectoryReader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirectoryReader::DirectoryReader(DirectoryReader&&) noexcept = default;
DirectoryReader& DirectoryReader::operator=(DirectoryReader&&) noexcept = default;
DirectoryReader::~DirectoryReader() = default;

namespace {

std::unique_ptr<DirectoryReader::Stream> stream_from(int fd) {
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<DirectoryReader::Stream>(dir);
}

}  // namespace

std::optional<DirectoryReader> DirectoryReader::open(std::string_view path) {
  if (refuse_nul(path)) return std::nullopt;
  raise_descriptor_limit();
  auto stream = stream_from(::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!stream) return std::nullopt;
  return DirectoryReader(std::move(stream));
}

std::optional<DirectoryReader> DirectoryReader::open_child(std::string_view entry_name,
                                                           std::string_view) const {
  if (refuse_nul(entry_name)) return std::nullopt;
  // Relative to the open parent and without following a link, so that neither the path's
  // length nor a directory replaced by a link since it was listed matters.
  auto stream = stream_from(openat(dirfd(stream_->dir), std::string(entry_name).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stream) return std::nullopt;
  return DirectoryReader(std::move(stream));
}

namespace {

// The next entry of s; with details, its size and time too, which take one query each.
bool next_entry(DirectoryReader::Stream& s, DirectoryEntry& entry, bool details) {
  while (!s.ended) {
    errno = 0;
    struct dirent* d = readdir(s.dir);
    if (!d) {
      s.ended = true;
      break;
    }
    if (is_dot_or_dot_dot(d->d_name)) continue;
    if (!details && d->d_type != DT_UNKNOWN) {
      entry.is_directory = d->d_type == DT_DIR;
      entry.is_link = d->d_type == DT_LNK;
      entry.size = 0;
      entry.last_write_time = 0;
      entry.name.assign(d->d_name);
      return true;
    }
    struct stat st;
    if (fstatat(dirfd(s.dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.is_link = S_ISLNK(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.last_write_time = file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    } else if (errno == ENOENT) {
      continue;  // removed since the directory was read
    } else {
      // Listed but not inspectable (a directory readable without search permission):
      // still reported, with what the listing itself says.
      entry.is_directory = d->d_type == DT_DIR;
      entry.is_link = d->d_type == DT_LNK;
      entry.size = 0;
      entry.last_write_time = 0;
    }
    entry.name.assign(d->d_name);
    return true;
  }
  return false;
}

}  // namespace

bool DirectoryReader::next(DirectoryEntry& entry) { return next_entry(*stream_, entry, true); }

bool DirectoryReader::next_name(DirectoryEntry& entry) {
  return next_entry(*stream_, entry, false);
}

std::string entry_path(std::string_view directory, std::string_view name) {
  std::string joined;
  joined.reserve(directory.size() + 1 + name.size());
  joined.append(directory);
  if (directory.empty() || directory.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::optional<std::string> parent_path(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // the empty text, or the root
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(path.substr(0, parent_end));
}

std::string path_text(std::string_view exact) {
  return utf8_lossy(exact);
}

IoResult<FileBytes> read_file(std::string_view path, const Arrived& arrived) {
  if (auto refused = refuse_nul(path)) return *refused;
  Descriptor fd(open_at_once(path, O_RDONLY));
  if (!fd.valid()) return last_error();
  if (is_own_stream(fd.get(), false)) return own_stream_refused();
  struct stat st;
  uint64_t expected = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<uint64_t>(st.st_size);
  }
  auto read_some = [&fd](char* at, size_t room) -> IoResult<size_t> {
    for (;;) {
      ssize_t n = ::read(fd.get(), at, room);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_error();
    }
  };
  return read_whole(expected, read_some, arrived);
}

IoResult<Done> write_file(std::string_view path, std::string_view bytes) {
  if (auto refused = refuse_nul(path)) return *refused;
  // Truncated only once known not to be this process's own output.
  Descriptor fd(open_at_once(path, O_WRONLY | O_CREAT, 0666));
  if (!fd.valid()) return last_error();
  if (is_own_stream(fd.get(), true)) return own_stream_refused();
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0) {
    return last_error();
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return IoError::with_message(ErrorKind::write_zero, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (int e = fd.close()) return IoError::os(e);
  return Done{};
}

IoResult<Metadata> metadata(std::string_view path) {
  if (auto refused = refuse_nul(path)) return *refused;
  std::string p(path);
  Metadata m;
  struct statx stx;
  if (statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) ==
      0) {
    m.last_write_time = file_time(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    // Where the file system records no birth time, the status change is the nearest
    // stand-in for it.
    m.creation_time = (stx.stx_mask & STATX_BTIME)
                          ? file_time(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
                          : file_time(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    m.size = stx.stx_size;
    m.is_dir = S_ISDIR(stx.stx_mode);
    return m;
  }
  // Some sandboxes refuse statx itself (ENOSYS, or EPERM from a filter); stat still works.
  if (errno != ENOSYS && errno != EPERM) return last_error();
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return last_error();
  m.last_write_time = file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  m.creation_time = file_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  m.size = static_cast<uint64_t>(st.st_size);
  m.is_dir = S_ISDIR(st.st_mode);
  return m;
}

bool is_directory(std::string_view path) {
  IoResult<Metadata> m = metadata(path);
  return m.ok() && m.value().is_dir;
}

IoResult<std::string> canonical_path(std::string_view path) {
  if (auto refused = refuse_nul(path)) return *refused;
  char* resolved = realpath(std::string(path).c_str(), nullptr);
  if (!resolved) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return last_error();
  }
  std::string text(resolved);
  free(resolved);
  return text;
}

IoResult<Done> remove_file(std::string_view path) {
  if (auto refused = refuse_nul(path)) return *refused;
  if (unlink(std::string(path).c_str()) != 0) return last_error();
  return Done{};
}

namespace {

struct RemovalLevel {
  DIR* dir;
  std::string name;  // the entry's name in the level above; empty for the root
  int pass;
};

class RemovalStack {
 public:
  RemovalStack() = default;
  RemovalStack(const RemovalStack&) = delete;
  RemovalStack& operator=(const RemovalStack&) = delete;
  ~RemovalStack() {
    for (RemovalLevel& level : levels) closedir(level.dir);
  }
  std::vector<RemovalLevel> levels;
};

// Opens a directory met inside the tree for removal; a directory replaced by a link or a
// file since it was listed is not opened (O_NOFOLLOW, O_DIRECTORY) and reports ELOOP or
// ENOTDIR.
DIR* open_removal_child(int parent, const char* name, int& error) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    error = errno;
    ::close(fd);
  }
  return dir;
}

}  // namespace

bool ends_in_dot_name(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  return last == "." || last == "..";
}

// path made absolute and with its "." and ".." parts resolved by the text alone, as a
// Windows path is.
IoResult<std::string> lexical_absolute(std::string_view path) {
  std::string full;
  if (path.empty() || path.front() != '/') {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return last_error();
      buffer.resize(buffer.size() * 2);
    }
    full = buffer.data();
    full += '/';
  }
  full += path;
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string normal;
  for (std::string_view part : parts) {
    normal += '/';
    normal += part;
  }
  return normal.empty() ? std::string("/") : normal;
}

IoResult<Done> remove_tree(std::string_view path) {
  if (auto refused = refuse_nul(path)) return *refused;
  raise_descriptor_limit();
  // Without its trailing slashes, so that a link named as "link/" is still the link
  // itself and not the directory it points to.
  std::string root(path);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (ends_in_dot_name(root)) {
    // "d/." or "d/s/..": the directory itself could not be removed by that name once
    // emptied, so the tree is removed by the name the text stands for.
    IoResult<std::string> named = lexical_absolute(root);
    if (!named.ok()) return named.error();
    root = std::move(named.value());
  }
  auto open_root = [&root](int& error) -> DIR* {
    return open_removal_child(AT_FDCWD, root.c_str(), error);
  };

  int error = 0;
  DIR* root_dir = open_root(error);
  if (!root_dir) {
    struct stat st;
    if ((error == ELOOP || error == ENOTDIR) && lstat(root.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      // A link named as the tree: the link goes, the tree it points to stays.
      if (unlink(root.c_str()) != 0) return last_error();
      return Done{};
    }
    return IoError::os(error);
  }
  RemovalStack stack;
  stack.levels.push_back({root_dir, std::string(), 1});

  while (!stack.levels.empty()) {
    RemovalLevel& top = stack.levels.back();
    int fd = dirfd(top.dir);
    errno = 0;
    struct dirent* d = readdir(top.dir);
    if (d) {
      if (is_dot_or_dot_dot(d->d_name)) continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return last_error();
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) {
        if (unlinkat(fd, d->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) return last_error();
      }
      DIR* child = open_removal_child(fd, d->d_name, error);
      if (child) {
        // push_back may move the levels, so top is not used after it.
        stack.levels.push_back({child, std::string(d->d_name), 1});
        continue;
      }
      if (error == ENOENT) continue;
      if (error == ELOOP || error == ENOTDIR) {
        if (unlinkat(fd, d->d_name, 0) == 0 || errno == ENOENT) continue;
        return last_error();
      }
      return IoError::os(error);
    }
    if (errno != 0) return last_error();

    RemovalLevel done = std::move(top);
    stack.levels.pop_back();
    closedir(done.dir);
    int removed = stack.levels.empty()
                      ? rmdir(root.c_str())
                      : unlinkat(dirfd(stack.levels.back().dir), done.name.c_str(), AT_REMOVEDIR);
    if (removed == 0 || (errno == ENOENT && !stack.levels.empty())) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) return last_error();
    if (done.pass >= kRemovePasses) return last_error();
    // Something was added while the directory was emptied: empty it once more.
    DIR* again = stack.levels.empty()
                     ? open_root(error)
                     : open_removal_child(dirfd(stack.levels.back().dir), done.name.c_str(), error);
    if (!again) return IoError::os(error);
    stack.levels.push_back({again, std::move(done.name), done.pass + 1});
  }
  return Done{};
}

IoResult<Done> create_directory(std::string_view path) {
  if (auto refused = refuse_nul(path)) return *refused;
  if (mkdir(std::string(path).c_str(), 0777) != 0) return last_error();
  return Done{};
}

namespace {

// Copies what is left of in to out; copy_file_range keeps the data in the kernel where
// the file systems allow it, plain reads and writes do the rest.
int copy_contents(int in, int out, uint64_t expected) {
  uint64_t copied = 0;
  bool kernel_copy = true;
  while (kernel_copy && copied < expected) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && copied == 0 &&
               (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                errno == EBADF || errno == EPERM)) {
      kernel_copy = false;
    } else if (n < 0) {
      return errno;
    } else {
      kernel_copy = false;  // the end came early: let plain reads confirm it
    }
  }
  // Reads on to the end, for files that grew and for those whose size says nothing
  // (such as the kernel's own pseudo-files).
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (w == 0) return ENOSPC;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

}  // namespace

IoResult<Done> copy_file(std::string_view from, std::string_view to) {
  if (auto refused = refuse_nul(from)) return *refused;
  if (auto refused = refuse_nul(to)) return *refused;
  // O_NONBLOCK keeps a FIFO from stalling the open; it is refused just below.
  Descriptor in(::open(std::string(from).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in.valid()) return last_error();
  struct stat src;
  if (fstat(in.get(), &src) != 0) return last_error();
  if (S_ISDIR(src.st_mode)) return IoError::os(EISDIR);
  if (!S_ISREG(src.st_mode)) {
    return IoError::with_message(ErrorKind::invalid_input, "the source is not a regular file");
  }
  mode_t mode = src.st_mode & 0777;
  // Not truncated on open: when both names lead to one file, truncating would destroy the
  // very contents to be copied.
  Descriptor out(open_at_once(to, O_WRONLY | O_CREAT, mode));
  if (!out.valid()) return last_error();
  struct stat dst;
  if (fstat(out.get(), &dst) != 0) return last_error();
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return IoError::with_message(ErrorKind::invalid_input,
                                 "source and destination are the same file");
  }
  if (is_own_stream(out.get(), true)) return own_stream_refused();
  // Permission bits before truncation: a caller who may write the file but does not own it
  // cannot change its mode, and must then find the old contents still there. A device or
  // FIFO only receives the bytes; its own mode is left alone.
  if (S_ISREG(dst.st_mode)) {
    if (fchmod(out.get(), mode) != 0) return last_error();
    if (ftruncate(out.get(), 0) != 0) return last_error();
  }
  if (int e = copy_contents(in.get(), out.get(), static_cast<uint64_t>(src.st_size))) {
    return IoError::os(e);
  }
  if (int e = out.close()) return IoError::os(e);
  return Done{};
}

IoResult<Done> rename_path(std::string_view from, std::string_view to) {
  if (auto refused = refuse_nul(from)) return *refused;
  if (auto refused = refuse_nul(to)) return *refused;
  if (rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return last_error();
  return Done{};
}

}  // namespace kestrix::platform
