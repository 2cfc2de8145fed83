// Linux with glibc only: pthread_getattr_default_np and pthread_setattr_default_np.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "io_error.h"
#include "system.h"
#include "utf8.h"

namespace kestrix {

ErrorKind kind_of_os_code(int32_t code) {
  switch (code) {
    // A path through a file names nothing that could ever exist, as a missing one.
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::permission_denied;
    case ECONNREFUSED:
      return ErrorKind::connection_refused;
    case ECONNRESET:
      return ErrorKind::connection_reset;
    case EHOSTUNREACH:
      return ErrorKind::host_unreachable;
    case ENETUNREACH:
      return ErrorKind::network_unreachable;
    case ECONNABORTED:
      return ErrorKind::connection_aborted;
    case ENOTCONN:
      return ErrorKind::not_connected;
    case EADDRINUSE:
      return ErrorKind::addr_in_use;
    case EADDRNOTAVAIL:
      return ErrorKind::addr_not_available;
    case ENETDOWN:
      return ErrorKind::network_down;
    case EPIPE:
      return ErrorKind::broken_pipe;
    case EEXIST:
      return ErrorKind::already_exists;
    case EAGAIN:
      return ErrorKind::would_block;
    case EISDIR:
      return ErrorKind::is_a_directory;
    case ENOTEMPTY:
      return ErrorKind::directory_not_empty;
    case EROFS:
      return ErrorKind::read_only_filesystem;
    case ELOOP:
      return ErrorKind::filesystem_loop;
    case ESTALE:
      return ErrorKind::stale_network_file_handle;
    case EINVAL:
      return ErrorKind::invalid_input;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case ENOSPC:
      return ErrorKind::storage_full;
    case ESPIPE:
      return ErrorKind::not_seekable;
    case EDQUOT:
      return ErrorKind::quota_exceeded;
    case EFBIG:
      return ErrorKind::file_too_large;
    case EBUSY:
      return ErrorKind::resource_busy;
    case ETXTBSY:
      return ErrorKind::executable_file_busy;
    case EDEADLK:
      return ErrorKind::deadlock;
    case EXDEV:
      return ErrorKind::crosses_devices;
    case EMLINK:
      return ErrorKind::too_many_links;
    case ENAMETOOLONG:
      return ErrorKind::invalid_filename;
    case E2BIG:
      return ErrorKind::argument_list_too_long;
    case EINTR:
      return ErrorKind::interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::unsupported;
    case ENOMEM:
      return ErrorKind::out_of_memory;
    case EINPROGRESS:
      return ErrorKind::in_progress;
    default:
      return ErrorKind::uncategorized;
  }
}

bool is_shortage(const IoError& error) {
  if (error.kind() == ErrorKind::out_of_memory) return true;
  std::optional<int32_t> code = error.os_code();
  return code && (*code == EMFILE || *code == ENFILE);
}

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); both are
// thread-safe, unlike strerror.
[[maybe_unused]] const char* message_of(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* message_of(const char* result, const char*) {
  return result;
}

}  // namespace

std::string platform::target::os_message(int32_t code) {
  char buf[512] = {};
  const char* text = message_of(strerror_r(code, buf, sizeof buf), buf);
  return text ? text : "Unknown error " + std::to_string(code);
}

}  // namespace kestrix

namespace kestrix::platform {

void prepare_process() {
  // A standard descriptor left closed by the caller would otherwise be reused by the next
  // file the operation opens, and the envelope would be written into that file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write then fails with "file too large" instead of ending the
  // process with a half-written file and no answer.
  signal(SIGXFSZ, SIG_IGN);
  // A caller that ignores SIGCHLD would leave it ignored here: the kernel would then reap
  // the children itself and no exit status could be collected.
  signal(SIGCHLD, SIG_DFL);
  // Threads here only copy a pipe into a heap buffer. The default stack is the stack limit
  // (8 MiB), which under a tight address-space cap is what stops a command from starting.
  constexpr size_t kThreadStack = 256 * 1024;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, kThreadStack) == 0) {
      (void)pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
  }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8_lossy(argv[i]));
  return args;
}

WriteOutcome write_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor left non-blocking by the caller: wait for room, then go on.
        pollfd room{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      }
      // A closed descriptor was backed by the null device at start, so EBADF here is one
      // open for reading only: the line was not delivered.
      return WriteOutcome::failed;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return WriteOutcome::written;
}

uint32_t process_id() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace kestrix::platform
