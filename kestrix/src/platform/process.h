// Child processes: finding a program, starting it with its outputs on two new pipes,
// reading those pipes, and polling, terminating and waiting for the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "io_error.h"
#include "result.h"

namespace kestrix::platform {

/// A descriptor or handle of this target, held as an integer so the interface stays the
/// same everywhere; kNoHandle marks none.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

/// The read end of a pipe whose write end a child holds; closed when dropped.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(NativeHandle handle) : handle_(handle) {}
  PipeReader(PipeReader&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  /// Whether the pipe end is still held.
  bool is_open() const { return handle_ != kNoHandle; }
  NativeHandle native() const { return handle_; }

  /// Blocks until data arrives and reads at most size bytes into buffer, setting count;
  /// a count of 0 is the end of data (every writer closed it; a broken pipe counts as the
  /// end). Returns the system's error when the read fails.
  Result<void, IoError> read(char* buffer, size_t size, size_t& count);

  /// Closes the pipe end; does nothing when it is closed already.
  void close();

 private:
  NativeHandle handle_ = kNoHandle;
};

/// How a Windows child's command line carries the arguments. standard: each argument by
/// the usual quoting rule, so that the child splits the line back into exactly the
/// arguments. interpreter: every argument but the last by that rule, then the last one
/// verbatim inside one pair of double quotes, which is how the command interpreter takes
/// the rest of its line after /C. POSIX children receive the arguments as they are under
/// either rule.
enum class ArgumentRule { standard, interpreter };

/// What to start: the file found by the program lookup, the program's name as the caller
/// wrote it (the first word of a Windows command line), the arguments, a working
/// directory (none: the current directory of this process) and the rule that writes the
/// arguments on a Windows command line. Texts hold no U+0000.
struct SpawnRequest {
  std::string path;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  ArgumentRule rule = ArgumentRule::standard;
};

/// The outcome of a poll or a wait: the child's exit code (a child ended by signal N on
/// POSIX reads as -N), or the child still running (polls only), or the call's error.
struct ChildStatus {
  enum class State { running, exited, failed };
  State state = State::running;
  int32_t exit_code = 0;
  std::optional<IoError> error;
};

/// A started child and the read ends of its standard output and standard error. Dropping
/// it closes what it still holds; it neither waits for nor ends the child.
class ChildProcess {
 public:
  ChildProcess(NativeHandle process, PipeReader out, PipeReader err)
      : process_(process), out_(std::move(out)), err_(std::move(err)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The read end of the child's standard output; move it out to hand it on.
  PipeReader& stdout_pipe() { return out_; }
  /// The read end of the child's standard error; move it out to hand it on.
  PipeReader& stderr_pipe() { return err_; }

  /// Whether the child has exited, without blocking.
  ChildStatus poll();

  /// Ends the child at once (SIGKILL; TerminateProcess with code 1 on Windows); the
  /// system's error when that fails. A child already collected is left alone.
  Result<void, IoError> terminate();

  /// Blocks until the child has ended; its exit code, or the system's error.
  ChildStatus wait();

  /// Blocks until the child exits or interval has passed, whichever comes first, without
  /// collecting it, so that a poll loop answers as soon as its child ends. Where the system
  /// offers no way to watch for the exit, it sleeps for the whole interval.
  void wait_for_exit(std::chrono::milliseconds interval);

 private:
  // The status kept once the child is collected, else the target's look at it.
  ChildStatus collect(bool block);
  // The target's look at the child, which blocks until it ends when block is set; running
  // only when it does not block. Never called once the child is collected.
  ChildStatus await_exit(bool block);

  NativeHandle process_;
  PipeReader out_;
  PipeReader err_;
  bool collected_ = false;
  int32_t exit_code_ = 0;
  // A descriptor that becomes readable when the child exits (POSIX only, opened on first
  // use); kNoHandle while none is open.
  NativeHandle exit_watch_ = kNoHandle;
};

/// Starts request.path with request.args, standard input from the null device and standard
/// output and standard error on two new pipes; no other handle of this process reaches the
/// child. Gives the child, or the system's error (a working directory that does not exist
/// included).
Result<ChildProcess, IoError> spawn_child(const SpawnRequest& request);

/// How much one read of a child's pipe asks for.
inline constexpr size_t kPipeChunk = 64 * 1024;

/// Reads pipe to its end, appending every chunk to bytes, and closes it. A read error ends
/// the reading and is returned; what came before it stays in bytes.
Result<void, IoError> read_to_end(PipeReader& pipe, std::string& bytes);

/// Reads out and err to their ends together on the calling thread, appending what each
/// delivers to out_bytes and err_bytes, so a child filling one pipe never stalls on the
/// other. Both ends are closed afterwards. Returns the first read error, if any.
Result<void, IoError> read_both(PipeReader& out, PipeReader& err, std::string& out_bytes,
                                std::string& err_bytes);

/// The two output pipes of a child watched together on one thread, the target's part of
/// read_both. Each buffer must outlive the object: a read may still be filling it until
/// the object is gone.
class PipePair {
 public:
  PipePair(PipeReader& out, PipeReader& err, std::span<char> out_buffer,
           std::span<char> err_buffer);
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;
  ~PipePair();

  /// Blocks until one of the open pipes delivers: which is 0 for out and 1 for err, and
  /// count the bytes now at the start of that pipe's buffer; a count of 0 is that pipe's
  /// end, after which the caller closes it. Returns the system's error when waiting or
  /// reading fails.
  Result<void, IoError> read_some(int& which, size_t& count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The directories the program lookup tries, in order: the one holding this executable,
/// the system's program directories (Windows only), then each PATH entry in order (empty
/// entries skipped). The current directory is never among them unless PATH names it.
std::vector<std::string> program_directories();

/// The file name the lookup searches for program (".exe" appended on Windows when the name
/// holds no "."; the name itself on POSIX).
std::string program_file_name(std::string_view program);

/// dir and name joined by this target's separator; a relative dir is made absolute
/// against the current directory, so the result stays valid whatever the child's
/// working directory.
std::string join_path(std::string_view dir, std::string_view name);

/// Whether an entry (file or directory, links followed) exists at path.
bool entry_exists(const std::string& path);

/// The error of a thread that could not be started, as the system's own error: the C++
/// runtime reports it as a C library code, which is not a Windows code.
IoError thread_start_error(const std::error_code& code);

}  // namespace kestrix::platform
