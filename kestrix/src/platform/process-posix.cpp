// Linux with glibc only: the _np spawn actions (closefrom, chdir) and /proc/self/exe.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "process.h"

extern char** environ;

namespace kestrix::platform {

namespace {

int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// A descriptor that becomes readable once pid has exited, or -1 where the kernel offers
// none (before Linux 5.3, or a filter that refuses the call).
int open_exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // pidfd_open sets close-on-exec itself, so no later child inherits it.
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return static_cast<int>(kNoHandle);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attribute objects so every early return releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<void, IoError> PipeReader::read(char* buffer, size_t size, size_t& count) {
  count = 0;
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) {
      count = static_cast<size_t>(n);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return {};
    return IoError::os(errno);
  }
}

void PipeReader::close() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

// A child never collected stays a zombie until this process ends, which is soon: kestrix
// runs one operation.
ChildProcess::~ChildProcess() {
  if (exit_watch_ != kNoHandle) ::close(static_cast<int>(exit_watch_));
}

ChildStatus ChildProcess::await_exit(bool block) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(static_cast<pid_t>(process_), &status, block ? 0 : WNOHANG);
    if (r == 0) return {ChildStatus::State::running, 0, std::nullopt};
    if (r > 0) return {ChildStatus::State::exited, exit_code_of(status), std::nullopt};
    if (errno == EINTR) continue;
    return {ChildStatus::State::failed, 0, IoError::os(errno)};
  }
}

Result<void, IoError> ChildProcess::terminate() {
  // Once collected, the pid may already belong to another process.
  if (collected_) return {};
  if (kill(static_cast<pid_t>(process_), SIGKILL) != 0) return IoError::os(errno);
  return {};
}

void ChildProcess::wait_for_exit(std::chrono::milliseconds interval) {
  if (collected_) return;
  // The child is not collected yet, so its pid is still its own, even after it has exited.
  // Where the kernel refuses, each wait asks again, which costs one failed call.
  if (exit_watch_ == kNoHandle) exit_watch_ = open_exit_watch(static_cast<pid_t>(process_));
  if (exit_watch_ == kNoHandle) {
    std::this_thread::sleep_for(interval);
    return;
  }
  pollfd watch{static_cast<int>(exit_watch_), POLLIN, 0};
  int ready = ::poll(&watch, 1, static_cast<int>(interval.count()));
  // An interruption only shortens the wait, and the caller polls again either way; a watch
  // that fails instead of reporting the exit must not turn the caller's loop into a spin.
  if ((ready < 0 && errno != EINTR) || (ready > 0 && !(watch.revents & POLLIN))) {
    std::this_thread::sleep_for(interval);
  }
}

Result<ChildProcess, IoError> spawn_child(const SpawnRequest& request) {
  // Close-on-exec from the start: no other child may inherit these ends by accident.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return IoError::os(errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    int code = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return IoError::os(code);
  }
  auto close_all = [&] {
    close_fd(out[0]);
    close_fd(out[1]);
    close_fd(err[0]);
    close_fd(err[1]);
  };

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc == 0) {
    setup.actions_ready = true;
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the target, so only descriptors 0 to 2 reach the child;
  // closefrom also drops anything this process inherited without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0 && request.cwd) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str());
  }
  if (rc == 0) {
    rc = posix_spawnattr_init(&setup.attr);
    if (rc == 0) setup.attr_ready = true;
  }
  // kestrix ignores SIGPIPE and SIGXFSZ for itself; an ignored signal would survive exec,
  // so the child gets the defaults back, and an empty signal mask.
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) {
    close_all();
    return IoError::os(rc);
  }

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The child has its copies; ours must go so that readers see the end of data as soon as
  // the child and whatever it started have closed theirs.
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return IoError::os(rc);
  }
  return ChildProcess(pid, PipeReader(out[0]), PipeReader(err[0]));
}

struct PipePair::State {
  PipeReader* pipes[2];
  std::span<char> buffers[2];
  // What the last poll found ready and no read has served yet.
  bool ready[2] = {false, false};
};

PipePair::PipePair(PipeReader& out, PipeReader& err, std::span<char> out_buffer,
                   std::span<char> err_buffer)
    : state_(new State{{&out, &err}, {out_buffer, err_buffer}}) {}

PipePair::~PipePair() = default;

Result<void, IoError> PipePair::read_some(int& which, size_t& count) {
  State& s = *state_;
  count = 0;
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      if (!s.ready[i]) continue;
      s.ready[i] = false;
      // A pipe closed since the poll has nothing more to give.
      if (!s.pipes[i]->is_open()) continue;
      which = i;
      // POLLHUP without data still needs a read, which then reports the end.
      return s.pipes[i]->read(s.buffers[i].data(), s.buffers[i].size(), count);
    }
    pollfd fds[2];
    int index[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!s.pipes[i]->is_open()) continue;
      fds[n] = {static_cast<int>(s.pipes[i]->native()), POLLIN, 0};
      index[n++] = i;
    }
    // Nothing open: the caller asked past both ends.
    if (n == 0) return IoError::os(EBADF);
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents != 0) s.ready[index[k]] = true;
    }
  }
}

std::vector<std::string> program_directories() {
  std::vector<std::string> dirs;
  // Read whole: the link states no size, and a program moved deep since it started has a
  // name longer than any fixed buffer.
  std::string exe(256, '\0');
  ssize_t n;
  while ((n = readlink("/proc/self/exe", exe.data(), exe.size())) >= 0 &&
         static_cast<size_t>(n) >= exe.size()) {
    exe.resize(exe.size() * 2);
  }
  if (n > 0) {
    exe.resize(static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash != std::string::npos) dirs.push_back(slash == 0 ? "/" : exe.substr(0, slash));
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::string program_file_name(std::string_view program) {
  return std::string(program);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path;
  if (dir.empty() || dir.front() != '/') {
    std::string cwd(4096, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) {
        cwd.clear();
        break;
      }
      cwd.assign(cwd.size() * 2, '\0');
    }
    cwd.resize(cwd.find('\0') == std::string::npos ? cwd.size() : cwd.find('\0'));
    if (!cwd.empty()) path = cwd + "/";
  }
  path += dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

IoError thread_start_error(const std::error_code& code) {
  return IoError::os(code.value());
}

}  // namespace kestrix::platform
