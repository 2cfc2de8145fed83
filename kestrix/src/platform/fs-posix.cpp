// Linux only: statx, copy_file_range, fallocate and the FICLONE reflink.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fs.h"
#include "replacement.h"
#include "utf8.h"

namespace kestrix::platform {

const std::string_view target::kNulPathMessage = "file paths cannot contain NUL characters";

namespace {

// A directory that keeps reporting "not empty" after its entries were removed (something
// keeps adding to it) is tried this often before the error is reported.
constexpr int kRemovePasses = 50;

// The walk and the tree removal keep this many levels above the current one open (besides
// the tree's root); deeper ones are closed and reached again when the walk comes back.
// Small enough for a limit of a few dozen descriptors, large enough that a usual tree
// never reopens anything.
constexpr size_t kOpenLevels = 8;

// The kernel's own bound on the links followed in one resolution.
constexpr int kMaxLinks = 40;

// The records of one directory read per call: as much as a C library's own stream reads.
constexpr size_t kDirectoryBuffer = 32 * 1024;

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

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  // Closes quietly: errno keeps the failure that the caller is about to report.
  void reset() {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }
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

// Where one system call reaches a path: a directory descriptor (or the current directory)
// and the rest of the path relative to it.
struct Location {
  Descriptor dir;
  std::string rest;
  int fd() const { return dir.valid() ? dir.get() : AT_FDCWD; }
  const char* name() const { return rest.c_str(); }
};

// The system takes path texts below PATH_MAX bytes in one call. A longer one is reached
// in pieces cut at separators, each opened from the directory the one before led to, so
// that links and ".." resolve as they would in the whole text. False with errno set when
// a piece cannot be opened.
bool locate(std::string_view path, Location& at) {
  size_t pos = 0;
  if (path.size() >= PATH_MAX && path.front() == '/') {
    at.dir = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.dir.valid()) return false;
    pos = 1;
  }
  while (path.size() - pos >= PATH_MAX) {
    size_t cut = path.rfind('/', pos + PATH_MAX - 1);
    if (cut == std::string_view::npos || cut < pos) {
      errno = ENAMETOOLONG;  // a single name longer than any the system allows
      return false;
    }
    if (cut > pos) {
      std::string piece(path.substr(pos, cut - pos));
      Descriptor next(openat(at.fd(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) return false;
      at.dir = std::move(next);
    }
    pos = cut + 1;
  }
  at.rest.assign(path.substr(pos));
  // A long text that ends in a separator names the directory reached.
  if (at.rest.empty() && pos > 0) at.rest.push_back('.');
  return true;
}

// Opens path, of any length, close-on-exec; -1 with errno set on failure.
int open_path(std::string_view path, int flags, mode_t mode = 0) {
  Location at;
  if (!locate(path, at)) return -1;
  return openat(at.fd(), at.name(), flags | O_CLOEXEC, mode);
}

// Opens what at reaches without waiting: a FIFO with no peer would otherwise stall the
// open (and the run) for good; a write open then fails with "no such device or address"
// instead. The descriptor blocks again once open.
int open_at_once(const Location& at, int flags, mode_t mode = 0) {
  int fd = openat(at.fd(), at.name(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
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

int open_at_once(std::string_view path, int flags, mode_t mode = 0) {
  Location at;
  if (!locate(path, at)) return -1;
  return open_at_once(at, flags, mode);
}

// The target of the link name in dir, read whole: the size that lstat states is no bound
// (the links of procfs state 0), so the buffer grows until the target fits. False with
// errno set on failure (EINVAL: not a link).
bool read_link(int dir, const char* name, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      target = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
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

// The directory above the one open at fd, when it is the one with identity; -1 otherwise.
// Coming back up this way costs one open, where reaching it from the root would cost a
// walk down again.
int open_above(int fd, dev_t device, ino_t inode) {
  Descriptor up(openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!up.valid() || fstat(up.get(), &st) != 0) return -1;
  if (st.st_dev != device || st.st_ino != inode) return -1;
  return up.release();
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// One enumeration. Only the nearest few levels of a walk keep their descriptors: a level
// further up reads the rest of its entries into memory and closes, and when one of its
// subdirectories is to be opened, it is reached again from its nearest open ancestor.
struct DirectoryReader::Stream {
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    // A level further up that gave its descriptor up gets one back the short way.
    if (parent && parent->fd < 0 && fd >= 0)
      parent->fd = open_above(fd, parent->device, parent->inode);
    close();
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.reset();
  }
  int fd = -1;  // the directory's descriptor, -1 while closed
  // The records that the system delivers, while the entries come from it; the walk reads
  // them itself, which spares the checks that a C library's stream makes on each open.
  std::unique_ptr<char[]> buffer;
  size_t buffer_used = 0;
  size_t buffer_read = 0;
  Stream* parent = nullptr;  // the stream this one was opened from, which outlives it
  std::string name;          // the entry name in parent
  dev_t device = 0;
  ino_t inode = 0;
  size_t depth = 0;
  bool ended = false;
  bool details = true;               // what the entries read so far carry
  std::vector<DirectoryEntry> rest;  // entries read ahead when the stream closed early
  size_t next_rest = 0;
};

DirectoryReader::DirectoryReader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirectoryReader::DirectoryReader(DirectoryReader&&) noexcept = default;
DirectoryReader& DirectoryReader::operator=(DirectoryReader&&) noexcept = default;
DirectoryReader::~DirectoryReader() = default;

namespace {

DirectoryOpening opening_failed(int code) {
  IoError error = IoError::os(code);
  if (is_shortage(error)) return error;
  return std::optional<DirectoryReader>();
}

// The next entry of s; with details, its size and time too, which take one query each.
bool next_entry(DirectoryReader::Stream& s, DirectoryEntry& entry, bool details) {
  s.details = details;
  if (!s.buffer) {
    if (s.next_rest >= s.rest.size()) {
      s.ended = true;
      return false;
    }
    entry = std::move(s.rest[s.next_rest++]);
    return true;
  }
  while (!s.ended) {
    if (s.buffer_read >= s.buffer_used) {
      ssize_t n = getdents64(s.fd, s.buffer.get(), kDirectoryBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        s.ended = true;
        break;
      }
      s.buffer_used = static_cast<size_t>(n);
      s.buffer_read = 0;
    }
    auto* d = reinterpret_cast<struct dirent64*>(s.buffer.get() + s.buffer_read);
    s.buffer_read += d->d_reclen;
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
    if (fstatat(s.fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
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

// Gives up s's descriptor; the entries it has not delivered yet are read first, so the
// enumeration goes on from memory.
void close_for_now(DirectoryReader::Stream& s) {
  // Noted now, to know the directory again when it is reached anew; a directory whose
  // identity cannot be read is never taken for another one.
  struct stat st;
  if (s.fd >= 0 && fstat(s.fd, &st) == 0) {
    s.device = st.st_dev;
    s.inode = st.st_ino;
  } else if (s.fd >= 0) {
    s.device = 0;
    s.inode = 0;
  }
  if (s.buffer) {
    std::vector<DirectoryEntry> rest;
    DirectoryEntry entry;
    while (next_entry(s, entry, s.details)) rest.push_back(std::move(entry));
    s.rest = std::move(rest);
    s.next_rest = 0;
    s.ended = false;
  }
  s.close();
}

// The descriptor of s, opened again when s has closed: from its nearest open ancestor,
// name by name without following links, each directory checked to be the one met before.
// -1 with errno set when that fails; a directory moved or replaced since reads as gone.
int descriptor_of(DirectoryReader::Stream& s) {
  if (s.fd >= 0) return s.fd;
  std::vector<DirectoryReader::Stream*> closed;
  DirectoryReader::Stream* open = &s;
  while (open && open->fd < 0) {
    closed.push_back(open);
    open = open->parent;
  }
  if (!open) {
    errno = ENOENT;
    return -1;
  }
  Descriptor current;
  int at = open->fd;
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    Descriptor next(
        openat(at, (*it)->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    struct stat st;
    if (fstat(next.get(), &st) != 0) return -1;
    if (st.st_dev != (*it)->device || st.st_ino != (*it)->inode) {
      errno = ENOENT;
      return -1;
    }
    current = std::move(next);
    at = current.get();
  }
  s.fd = current.release();
  return s.fd;
}

}  // namespace

DirectoryOpening DirectoryReader::over(int fd, Stream* parent, std::string_view name) {
  if (fd < 0) return opening_failed(errno);
  Descriptor owned(fd);
  auto stream = std::make_unique<Stream>();
  stream->buffer.reset(new char[kDirectoryBuffer]);  // filled by the system, never cleared
  stream->fd = owned.release();
  if (parent) {
    stream->parent = parent;
    stream->name.assign(name);
    stream->depth = parent->depth + 1;
    // The level kOpenLevels above gives up its descriptor; the root keeps its own.
    Stream* far = parent;
    for (size_t i = 1; far && i < kOpenLevels; ++i) far = far->parent;
    if (far && far->depth > 0) close_for_now(*far);
  }
  return std::optional<DirectoryReader>(DirectoryReader(std::move(stream)));
}

DirectoryOpening DirectoryReader::open(std::string_view path) {
  if (!refuse_nul(path).ok()) return std::optional<DirectoryReader>();
  return over(open_path(path, O_RDONLY | O_DIRECTORY), nullptr, {});
}

DirectoryOpening DirectoryReader::open_child(std::string_view entry_name, std::string_view) {
  if (!refuse_nul(entry_name).ok()) return std::optional<DirectoryReader>();
  std::string name(entry_name);
  auto open_once = [&]() {
    int parent = descriptor_of(*stream_);
    if (parent < 0) return -1;
    // Relative to the open parent and without following a link, so that neither the
    // path's length nor a directory replaced by a link since it was listed matters.
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  int fd = open_once();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Short of descriptors: every level above gives its own up, and the open is tried
    // once more with the fewest the walk can do with.
    for (Stream* up = stream_->parent; up && up->depth > 0; up = up->parent) close_for_now(*up);
    fd = open_once();
  }
  return over(fd, stream_.get(), entry_name);
}

bool DirectoryReader::next(DirectoryEntry& entry) {
  return next_entry(*stream_, entry, true);
}

bool DirectoryReader::next_name(DirectoryEntry& entry) {
  return next_entry(*stream_, entry, false);
}

std::string_view target::separator_after(std::string_view directory) {
  return directory.empty() || directory.back() != '/' ? "/" : "";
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

namespace {

// Reads fd from where it stands, a piece at a time, for read_whole.
ReadSome reader_of(int fd) {
  return [fd](char* at, size_t room) -> Result<size_t, IoError> {
    for (;;) {
      ssize_t n = ::read(fd, at, room);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_error();
    }
  };
}

}  // namespace

Result<FileBytes, IoError> read_file(std::string_view path, const Arrived& arrived) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Descriptor fd(open_at_once(path, O_RDONLY));
  if (!fd.valid()) return last_error();
  if (is_own_stream(fd.get(), false)) return own_stream_refused();
  struct stat st;
  uint64_t expected = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<uint64_t>(st.st_size);
  }
  return read_whole(expected, reader_of(fd.get()), arrived);
}

namespace {

IoError write_zero() {
  return IoError::with_message(ErrorKind::write_zero, "failed to write whole buffer");
}

// A regular file whose contents are replaced in place, and the file it is copied from.
class PosixReplacement final : public ReplacementSteps {
 public:
  int fd = -1;
  int source = -1;
  struct stat before {};
  bool created = false;  // made by this open: nothing was there before
  Location created_at;   // where it was made (a dangling link leads elsewhere)

  Result<void, IoError> check_limit(uint64_t end) override {
    struct rlimit limit;
    if (end > static_cast<uint64_t>(INT64_MAX)) return IoError::os(EFBIG);
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        end > limit.rlim_cur) {
      return IoError::os(EFBIG);
    }
    return {};
  }

  bool share_source() override { return source >= 0 && ioctl(fd, FICLONE, source) == 0; }

  // Blocks shared with another file (a reflink copy) need new ones when overwritten, so
  // they are unshared first; then space is reserved without changing the length. A file
  // that was empty has nothing to lose and is restored by undo.
  Result<void, IoError> settle(uint64_t from, uint64_t to) override {
    if (before.st_size == 0 || to <= from) return {};
    uint64_t old_end = static_cast<uint64_t>(before.st_size);
    struct {
      int mode;
      uint64_t end;
    } const steps[] = {{FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, std::min(to, old_end)},
                       {FALLOC_FL_KEEP_SIZE, to}};
    for (const auto& step : steps) {
      if (step.end <= from) continue;
      while (fallocate(fd, step.mode, static_cast<off_t>(from),
                       static_cast<off_t>(step.end - from)) != 0) {
        int error = errno;
        if (error == EINTR) continue;
        // A file system that cannot do this step (or not while keeping the length) goes on
        // without it: the order of the writes is then all that keeps the old bytes.
        if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) break;
        // Space that a partial reservation took lies past the end and is given back; the
        // length, and so the contents, stay as they are.
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_blocks > before.st_blocks) {
          (void)ftruncate(fd, now.st_size);
        }
        return IoError::os(error);
      }
    }
    return {};
  }

  Result<void, IoError> write_at(uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return write_zero();
      bytes.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }

  Result<size_t, IoError> read_source_at(uint64_t offset, char* at, size_t room) override {
    for (;;) {
      ssize_t n = pread(source, at, room, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  // copy_file_range keeps the data in the kernel where the file systems allow it; plain
  // reads and writes do the rest, and confirm an end that it reports.
  Result<uint64_t, IoError> copy_at(uint64_t offset, uint64_t count) override {
    uint64_t copied = 0;
    while (copied < count) {
      loff_t in_at = static_cast<loff_t>(offset + copied);
      loff_t out_at = in_at;
      size_t want = static_cast<size_t>(std::min<uint64_t>(count - copied, 1 << 30));
      ssize_t n = copy_file_range(source, &in_at, fd, &out_at, want, 0);
      if (n > 0) {
        copied += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (copied > 0 || (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP &&
                                   errno != EINVAL && errno != EBADF && errno != EPERM))) {
        return last_error();
      }
      break;
    }
    Result<uint64_t, IoError> rest = copy_by_reading(*this, offset + copied, count - copied);
    if (!rest.ok()) return rest;
    return copied + rest.value();
  }

  Result<void, IoError> cut(uint64_t length) override {
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) return last_error();
    return {};
  }

  Result<void, IoError> mark_modified() override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (futimens(fd, times) != 0) return last_error();
    return {};
  }

  // The file made by this call goes again (while its name still denotes it); an existing
  // empty file is emptied again.
  void undo() override {
    if (before.st_size != 0) return;
    struct stat now;
    if (created) {
      const Location& at = created_at;
      if (fstatat(at.fd(), at.name(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == before.st_dev && now.st_ino == before.st_ino) {
        (void)unlinkat(at.fd(), at.name(), 0);
      }
      return;
    }
    if (fstat(fd, &now) == 0 && now.st_size != 0) (void)ftruncate(fd, 0);
  }
};

// Opens path for writing without truncating it, creating a regular file with mode
// (less the umask) when nothing is there, and notes whether and where this call created
// it. A link that leads nowhere is followed to where it points, as the kernel would
// follow it, so that the file it makes there is known to be this call's own.
int open_for_replacement(std::string_view path, mode_t mode, PosixReplacement& file) {
  file.created = false;
  Location at;
  if (!locate(path, at)) return -1;
  for (int round = 0; round <= kMaxLinks; ++round) {
    int fd = open_at_once(at, O_WRONLY);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open_at_once(at, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      file.created = true;
      file.created_at = std::move(at);
      return fd;
    }
    if (errno != EEXIST) return -1;
    // Something is there after all: a link that leads nowhere (O_EXCL does not follow
    // it), or a file made since the first open, which the next round opens.
    std::string target;
    if (!read_link(at.fd(), at.name(), target)) {
      if (errno == EINVAL) continue;
      return -1;
    }
    if (target.empty()) {
      errno = ENOENT;
      return -1;
    }
    // A relative target starts from the link's own directory.
    size_t slash = at.rest.rfind('/');
    if (target.front() != '/' && slash != std::string::npos) {
      std::string above = at.rest.substr(0, slash == 0 ? 1 : slash);
      Descriptor dir(openat(at.fd(), above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid()) return -1;
      at.dir = std::move(dir);
    }
    at.rest = std::move(target);
  }
  errno = ELOOP;
  return -1;
}

// Sends all of bytes to fd, a device or FIFO that only receives them.
Result<void, IoError> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return write_zero();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void, IoError> write_file(std::string_view path, std::string_view bytes) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  PosixReplacement file;
  Descriptor fd(open_for_replacement(path, 0666, file));
  if (!fd.valid()) return last_error();
  file.fd = fd.get();
  // Nothing is changed before the file is known not to be this process's own output, and
  // what it holds now is known.
  if (is_own_stream(fd.get(), true)) return own_stream_refused();
  if (fstat(fd.get(), &file.before) != 0) return last_error();
  if (!S_ISREG(file.before.st_mode)) {
    if (auto sent = send_all(fd.get(), bytes); !sent.ok()) return sent;
  } else {
    NewContents contents;
    contents.held = bytes;
    Result<void, IoError> done =
        replace_contents(file, static_cast<uint64_t>(file.before.st_size), contents);
    if (!done.ok()) return done;
  }
  if (int e = fd.close()) return IoError::os(e);
  return {};
}

Result<Metadata, IoError> metadata(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Location at;
  if (!locate(path, at)) return last_error();
  Metadata m;
  struct statx stx;
  if (statx(at.fd(), at.name(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) ==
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
  if (fstatat(at.fd(), at.name(), &st, 0) != 0) return last_error();
  m.last_write_time = file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  m.creation_time = file_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  m.size = static_cast<uint64_t>(st.st_size);
  m.is_dir = S_ISDIR(st.st_mode);
  return m;
}

namespace {

// The canonical form of a path whose text, or whose resolved form, is too long for
// realpath: resolved name by name as the kernel does, each step taken from a descriptor of
// the directory reached so far. False with errno set on failure.
bool resolve_long(std::string_view path, std::string& resolved) {
  std::string rest(path);
  Descriptor current;
  resolved.clear();
  if (rest.empty() || rest.front() != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return false;
    resolved = cwd;
    free(cwd);
    if (resolved == "/") resolved.clear();
    current = Descriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    current = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current.valid()) return false;
  if (rest.empty()) {
    errno = ENOENT;
    return false;
  }
  int links = 0;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    bool more = end != std::string::npos;
    std::string name = rest.substr(pos, more ? end - pos : std::string::npos);
    pos = more ? end + 1 : rest.size();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
      Descriptor up(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return false;
      current = std::move(up);
      continue;
    }
    struct stat st;
    if (fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return false;
      }
      std::string target;
      if (!read_link(current.get(), name.c_str(), target)) return false;
      if (!target.empty() && target.front() == '/') {
        resolved.clear();
        current = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid()) return false;
      }
      rest = target + (more ? "/" : "") + rest.substr(pos);
      pos = 0;
      continue;
    }
    resolved += '/';
    resolved += name;
    if (more) {
      // Only a directory can lead further; "f/" names nothing either.
      Descriptor down(openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!down.valid()) return false;
      current = std::move(down);
    }
  }
  if (resolved.empty()) resolved.push_back('/');
  return true;
}

// The identity of the entry that path leads the system to, links followed (flags 0) or
// a link at its end taken itself (AT_SYMLINK_NOFOLLOW); false with errno set when it
// leads nowhere.
bool identity_of(std::string_view path, struct stat& st, int flags = 0) {
  Location at;
  return locate(path, at) && fstatat(at.fd(), at.name(), &st, flags) == 0;
}

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// name, found for path by resolving its text, when it leads the system to the entry that
// path denotes; else the error of the other kind. Both resolvers take a procfs link by its
// text, which need not be a name that leads there: a removed directory's "d (deleted)", a
// path in another mount namespace or in a lazily unmounted tree; a tree changed meanwhile
// misleads them too. Where a link's target is too long to read, realpath keeps the link as
// a directory when "/." or "/.." follows, so the last entry of name is taken without
// following a link: a canonical name never ends in one.
Result<std::string, IoError> name_leading_to(std::string_view path, std::string name) {
  struct stat named;
  struct stat found;
  if (!identity_of(path, named)) return last_error();
  if (!identity_of(name, found, AT_SYMLINK_NOFOLLOW) || !same_identity(named, found)) {
    return IoError::with_message(ErrorKind::other,
                                 "no name leads to the entry that the path denotes");
  }
  return name;
}

}  // namespace

Result<std::string, IoError> canonical_path(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  std::string text;
  if (path.size() < PATH_MAX) {
    char* resolved = realpath(std::string(path).c_str(), nullptr);
    if (resolved) {
      text = resolved;
      free(resolved);
      return name_leading_to(path, std::move(text));
    }
    if (errno == ENOMEM) throw std::bad_alloc();
    if (errno != ENAMETOOLONG) return last_error();
  }
  if (!resolve_long(path, text)) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return last_error();
  }
  return name_leading_to(path, std::move(text));
}

Result<void, IoError> remove_file(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Location at;
  if (!locate(path, at) || unlinkat(at.fd(), at.name(), 0) != 0) return last_error();
  return {};
}

namespace {

struct RemovalLevel {
  DIR* dir;          // null while the level is closed to spare its descriptor
  std::string name;  // the entry's name in the level above; for the root, in its parent
  dev_t device;
  ino_t inode;
  int pass;
};

class RemovalStack {
 public:
  RemovalStack() = default;
  RemovalStack(const RemovalStack&) = delete;
  RemovalStack& operator=(const RemovalStack&) = delete;
  ~RemovalStack() {
    for (RemovalLevel& level : levels) {
      if (level.dir) closedir(level.dir);
    }
  }
  std::vector<RemovalLevel> levels;
};

// Opens a directory met inside the tree for removal; a directory replaced by a link or a
// file since it was listed is not opened (O_NOFOLLOW, O_DIRECTORY) and reports ELOOP or
// ENOTDIR. With an identity, a directory that is not that one reports ESTALE.
DIR* open_removal_child(int parent, const char* name, int& error, const struct stat* identity,
                        struct stat* found = nullptr) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  if (identity && (st.st_dev != identity->st_dev || st.st_ino != identity->st_ino)) {
    error = ESTALE;
    ::close(fd);
    return nullptr;
  }
  if (found) *found = st;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    error = errno;
    ::close(fd);
  }
  return dir;
}

bool ends_in_dot_name(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  return last == "." || last == "..";
}

IoError moved_during_removal() {
  return IoError::with_message(ErrorKind::other,
                               "the directory was moved or replaced while it was removed");
}

}  // namespace

Result<void, IoError> remove_tree(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  // Without its trailing slashes, so that a link named as "link/" is still the link
  // itself and not the directory it points to.
  std::string root(path);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat named;
  bool dot_name = ends_in_dot_name(root);
  if (dot_name) {
    // "d/." or "l/..": no directory can be removed by such a name, so the tree is the
    // directory that the system resolves the text to, the one stat reports.
    if (!identity_of(root, named)) return last_error();
    Result<std::string, IoError> resolved = canonical_path(root);
    if (!resolved.ok()) return resolved.error();
    root = std::move(resolved.value());
  }
  if (root == "/") return IoError::os(EBUSY);  // never removable: refused before emptying
  size_t slash = root.rfind('/');
  std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
  std::string parent_text = slash == std::string::npos ? "." : root.substr(0, slash);
  if (parent_text.empty()) parent_text = "/";
  if (name.empty()) return IoError::os(ENOENT);

  // The parent is held from the start: whatever happens to the names above it meanwhile,
  // the tree is emptied and removed where it was found, and nothing else is touched.
  Descriptor parent(open_path(parent_text, O_PATH | O_DIRECTORY));
  if (!parent.valid()) return last_error();
  int error = 0;
  struct stat root_identity;
  DIR* root_dir = open_removal_child(parent.get(), name.c_str(), error, nullptr, &root_identity);
  if (!root_dir) {
    bool replaced = error == ELOOP || error == ENOTDIR;
    // The name a dot name resolved to denoted the directory itself: a link or a file
    // there now came since, and is not what the text named.
    if (dot_name && replaced) return moved_during_removal();
    struct stat st;
    if (replaced && fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // A link named as the tree: the link goes, the tree it points to stays.
      if (unlinkat(parent.get(), name.c_str(), 0) != 0) return last_error();
      return {};
    }
    return IoError::os(error);
  }
  if (dot_name && !same_identity(named, root_identity)) {
    closedir(root_dir);
    return moved_during_removal();
  }
  RemovalStack stack;
  stack.levels.push_back({root_dir, name, root_identity.st_dev, root_identity.st_ino, 1});

  // Opens the closed level at index again, from the nearest open level above it, checking
  // each directory on the way; of those, only the nearest kOpenLevels stay open. The root
  // never closes.
  auto reopen_within = [&stack](size_t index, int& error, size_t window) -> bool {
    size_t open = index;
    while (!stack.levels[open].dir) --open;
    for (size_t i = open + 1; i <= index; ++i) {
      RemovalLevel& level = stack.levels[i];
      struct stat identity;
      identity.st_dev = level.device;
      identity.st_ino = level.inode;
      RemovalLevel& above = stack.levels[i - 1];
      level.dir = open_removal_child(dirfd(above.dir), level.name.c_str(), error, &identity);
      if (!level.dir) return false;
      if (i - 1 > 0 && index - (i - 1) >= window) {
        closedir(above.dir);
        above.dir = nullptr;
      }
    }
    return true;
  };
  // Short of descriptors, the levels between the root and index give theirs up and only
  // the one needed is opened.
  auto reopen = [&stack, &reopen_within](size_t index, int& error) -> bool {
    if (reopen_within(index, error, kOpenLevels)) return true;
    if (error != EMFILE && error != ENFILE) return false;
    for (size_t i = 1; i < index; ++i) {
      RemovalLevel& level = stack.levels[i];
      if (level.dir) closedir(level.dir);
      level.dir = nullptr;
    }
    return reopen_within(index, error, 1);
  };

  while (!stack.levels.empty()) {
    RemovalLevel& top = stack.levels.back();
    if (!top.dir && !reopen(stack.levels.size() - 1, error)) {
      if (error == ESTALE || error == ELOOP || error == ENOTDIR) return moved_during_removal();
      return IoError::os(error);
    }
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
      struct stat found;
      DIR* child = open_removal_child(fd, d->d_name, error, nullptr, &found);
      if (!child && (error == EMFILE || error == ENFILE)) {
        // Short of descriptors: the levels between the root and this one give theirs up,
        // and the open is tried once more.
        for (size_t i = 1; i + 1 < stack.levels.size(); ++i) {
          RemovalLevel& level = stack.levels[i];
          if (level.dir) closedir(level.dir);
          level.dir = nullptr;
        }
        child = open_removal_child(fd, d->d_name, error, nullptr, &found);
      }
      if (child) {
        // push_back may move the levels, so top is not used after it.
        stack.levels.push_back({child, std::string(d->d_name), found.st_dev, found.st_ino, 1});
        // The level kOpenLevels above closes; it starts over when the walk comes back,
        // which only meets what is left of it.
        size_t depth = stack.levels.size() - 1;
        if (depth > kOpenLevels) {
          RemovalLevel& far = stack.levels[depth - kOpenLevels];
          if (far.dir) {
            closedir(far.dir);
            far.dir = nullptr;
          }
        }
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
    if (!stack.levels.empty() && !stack.levels.back().dir) {
      RemovalLevel& above = stack.levels.back();
      int up = open_above(dirfd(done.dir), above.device, above.inode);
      if (up >= 0 && !(above.dir = fdopendir(up))) ::close(up);
    }
    closedir(done.dir);
    done.dir = nullptr;
    int removed;
    if (stack.levels.empty()) {
      // The root goes only while its name in the parent still denotes the directory
      // that was emptied.
      struct stat now;
      if (fstatat(parent.get(), done.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
      }
      if (now.st_dev != done.device || now.st_ino != done.inode) return moved_during_removal();
      removed = unlinkat(parent.get(), done.name.c_str(), AT_REMOVEDIR);
    } else {
      if (!stack.levels.back().dir && !reopen(stack.levels.size() - 1, error)) {
        if (error == ESTALE || error == ELOOP || error == ENOTDIR) return moved_during_removal();
        return IoError::os(error);
      }
      removed = unlinkat(dirfd(stack.levels.back().dir), done.name.c_str(), AT_REMOVEDIR);
    }
    if (removed == 0 || (errno == ENOENT && !stack.levels.empty())) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) return last_error();
    if (done.pass >= kRemovePasses) return last_error();
    // Something was added while the directory was emptied: empty it once more.
    struct stat identity;
    identity.st_dev = done.device;
    identity.st_ino = done.inode;
    int at = stack.levels.empty() ? parent.get() : dirfd(stack.levels.back().dir);
    DIR* again = open_removal_child(at, done.name.c_str(), error, &identity);
    if (!again) {
      if (error == ESTALE || error == ELOOP || error == ENOTDIR) return moved_during_removal();
      return IoError::os(error);
    }
    stack.levels.push_back({again, std::move(done.name), done.device, done.inode, done.pass + 1});
  }
  return {};
}

Result<void, IoError> create_directory(std::string_view path) {
  if (auto refused = refuse_nul(path); !refused.ok()) return refused.error();
  Location at;
  if (!locate(path, at) || mkdirat(at.fd(), at.name(), 0777) != 0) return last_error();
  return {};
}

Result<void, IoError> copy_file(std::string_view from, std::string_view to) {
  if (auto refused = refuse_nul(from); !refused.ok()) return refused.error();
  if (auto refused = refuse_nul(to); !refused.ok()) return refused.error();
  // O_NONBLOCK keeps a FIFO from stalling the open; it is refused just below.
  Descriptor in(open_path(from, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!in.valid()) return last_error();
  struct stat src;
  if (fstat(in.get(), &src) != 0) return last_error();
  if (S_ISDIR(src.st_mode)) return IoError::os(EISDIR);
  if (!S_ISREG(src.st_mode)) {
    return IoError::with_message(ErrorKind::invalid_input, "the source is not a regular file");
  }
  // A small source, and one that states no size or the wrong one (the pseudo-files of
  // procfs and sysfs), is read before the destination is touched.
  uint64_t stated = static_cast<uint64_t>(src.st_size);
  Result<std::optional<FileBytes>, IoError> held = hold_source(true, stated, reader_of(in.get()));
  if (!held.ok()) return held.error();
  // As cp does: a new destination takes the source's permission bits less the umask, an
  // existing one keeps its own mode and owner, so that anyone who may write it may replace
  // it. Not truncated on open: when both names lead to one file, truncating would destroy
  // the very contents to be copied.
  PosixReplacement file;
  Descriptor out(open_for_replacement(to, src.st_mode & 0777, file));
  if (!out.valid()) return last_error();
  file.fd = out.get();
  file.source = in.get();
  if (fstat(out.get(), &file.before) != 0) return last_error();
  if (file.before.st_dev == src.st_dev && file.before.st_ino == src.st_ino) {
    return IoError::with_message(ErrorKind::invalid_input,
                                 "source and destination are the same file");
  }
  if (is_own_stream(out.get(), true)) return own_stream_refused();
  if (!S_ISREG(file.before.st_mode)) {
    // A device or FIFO only receives the bytes; its own mode is left alone.
    Result<void, IoError> sent;
    if (held.value()) {
      sent = send_all(out.get(), held.value()->view());
    } else if (lseek(in.get(), 0, SEEK_SET) != 0) {
      sent = last_error();
    } else {
      sent = send_whole(reader_of(in.get()),
                        [&out](std::string_view bytes) { return send_all(out.get(), bytes); });
    }
    if (!sent.ok()) return sent;
  } else {
    NewContents contents;
    contents.stated = stated;
    if (held.value()) contents.held = held.value()->view();
    // A reflink gives exactly the bytes held only where the source said its size right.
    contents.sharable = !held.value() || held.value()->size == stated;
    Result<void, IoError> done =
        replace_contents(file, static_cast<uint64_t>(file.before.st_size), contents);
    if (!done.ok()) return done;
  }
  if (int e = out.close()) return IoError::os(e);
  return {};
}

Result<void, IoError> rename_path(std::string_view from, std::string_view to) {
  if (auto refused = refuse_nul(from); !refused.ok()) return refused.error();
  if (auto refused = refuse_nul(to); !refused.ok()) return refused.error();
  Location source;
  Location target;
  if (!locate(from, source) || !locate(to, target) ||
      renameat(source.fd(), source.name(), target.fd(), target.name()) != 0) {
    return last_error();
  }
  return {};
}

}  // namespace kestrix::platform
