#include "exec.h"

#include <chrono>
#include <exception>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "child.h"
#include "params.h"
#include "text.h"

namespace kestrix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDefaultTimeout = 60;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How long joining the readers may outlast the deadline: enough for a reader to drain
// what a pipe still holds once every writer is gone, short enough that a process left
// holding the pipes delays the answer only briefly.
constexpr auto kJoinGrace = std::chrono::milliseconds(250);

constexpr std::string_view kDangerPatterns[] = {
    "rm -rf ~", "rm -rf /", "sudo rm", "mkfs",   "dd if=/dev/",     ":(){", ": () {", "> /dev/sd",
    "shutdown", "reboot",   "format",  "chkdsk", "powershell -enc",
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The reason the screen refuses lowered, or none; the first test that holds decides.
std::optional<std::string_view> danger_reason(std::string_view lowered) {
  for (std::string_view pattern : kDangerPatterns) {
    if (contains(lowered, pattern)) return "danger pattern matched";
  }
  if ((contains(lowered, "curl") || contains(lowered, "wget")) && contains(lowered, "|")) {
    return "pipe to curl/wget";
  }
  if (contains(lowered, "python") && contains(lowered, "-c") && contains(lowered, "import") &&
      contains(lowered, "os")) {
    return "python -c import os";
  }
  return std::nullopt;
}

ToolError command_failed(std::string_view message) {
  return ToolError("COMMAND_FAILED", message, false);
}

// A reader thread and the one way its buffer comes back. The thread owns its pipe end and
// its buffer; the promise hands the buffer over once, so nothing else is shared.
struct Reader {
  Reader() = default;
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;
  // Only an allocation failure unwinding past a running reader gets here; the reader is
  // left to end with the process rather than ending it at once through std::terminate.
  ~Reader() {
    if (thread.joinable()) thread.detach();
  }

  std::thread thread;
  std::future<std::string> buffer;
};

Reader start_reader(platform::PipeReader pipe) {
  std::promise<std::string> promise;
  Reader reader;
  reader.buffer = promise.get_future();
  reader.thread = std::thread(
      [](platform::PipeReader pipe, std::promise<std::string> promise) {
        try {
          std::string bytes;
          // A read error ends the reading; what came before it counts.
          (void)platform::read_to_end(pipe, bytes);
          promise.set_value(std::move(bytes));
        } catch (...) {
          pipe.close();
          promise.set_exception(std::current_exception());
        }
      },
      std::move(pipe), std::move(promise));
  return reader;
}

enum class Joined { read, abnormal, out_of_memory, abandoned };

struct JoinResult {
  Joined how = Joined::abnormal;
  std::string bytes;
};

// Waits for reader until bound (none: without limit). A reader still blocked then, because
// a process that cmd started holds the pipe, is left behind and ends with this process.
JoinResult join_reader(Reader& reader, std::optional<Clock::time_point> bound) {
  JoinResult result;
  if (!bound) {
    reader.buffer.wait();
  } else if (reader.buffer.wait_until(*bound) != std::future_status::ready) {
    reader.thread.detach();
    result.how = Joined::abandoned;
    return result;
  }
  reader.thread.join();
  try {
    result.bytes = reader.buffer.get();
    result.how = Joined::read;
  } catch (const std::bad_alloc&) {
    result.how = Joined::out_of_memory;
  } catch (...) {
    result.how = Joined::abnormal;
  }
  return result;
}

// The moment by which every join must end: the later of the deadline and a grace period
// from now; none when there is no deadline.
std::optional<Clock::time_point> join_bound(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::max(*deadline, Clock::now() + kJoinGrace);
}

// The deadline timeout seconds from now, or none when it lies beyond what the clock holds.
std::optional<Clock::time_point> deadline_after(uint64_t timeout) {
  Clock::time_point now = Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (timeout > static_cast<uint64_t>(left.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(timeout));
}

ToolError timed_out(uint64_t timeout) {
  return ToolError("COMMAND_TIMEOUT", "command exceeded " + std::to_string(timeout) + "s", false);
}

}  // namespace

Result<Value, ToolError> run(const Value& params) {
  std::optional<std::string_view> command = read_string(params, "command");
  if (!command) return ToolError("INVALID_PARAMS", "command must be string", false);
  if (auto reason = danger_reason(lower_case(*command))) {
    return ToolError("DANGEROUS_COMMAND_BLOCKED",
                     "command matches danger pattern: " + std::string(*reason), false);
  }
  uint64_t timeout = read_uint(params, "timeout").value_or(kDefaultTimeout);
  std::optional<std::string> cwd;
  if (auto text = read_string(params, "cwd")) cwd = std::string(*text);

  auto started =
      start_child("cmd", {"/C", std::string(*command)}, cwd, platform::ArgumentRule::interpreter);
  if (!started.ok()) return command_failed(started.error().text());
  platform::ChildProcess& child = started.value();

  std::optional<Reader> reader_a;
  std::optional<Reader> reader_b;
  try {
    reader_a = start_reader(std::move(child.stdout_pipe()));
    reader_b = start_reader(std::move(child.stderr_pipe()));
  } catch (...) {
    // No reader, or only one: cmd must not run on unwatched, whatever stopped the start.
    (void)child.terminate();
    (void)child.wait();
    if (reader_a) (void)join_reader(*reader_a, join_bound(Clock::now()));
    try {
      throw;
    } catch (const std::system_error& e) {
      return command_failed(platform::thread_start_error(e.code()).text());
    }
  }

  std::optional<Clock::time_point> deadline = deadline_after(timeout);
  for (;;) {
    platform::ChildStatus status = child.poll();
    if (status.state == platform::ChildStatus::State::exited) {
      auto bound = join_bound(deadline);
      JoinResult out = join_reader(*reader_a, bound);
      JoinResult err = join_reader(*reader_b, bound);
      if (out.how == Joined::out_of_memory || err.how == Joined::out_of_memory) {
        throw std::bad_alloc();
      }
      // cmd is done, but something it started still holds a pipe past the deadline.
      if (out.how == Joined::abandoned || err.how == Joined::abandoned) return timed_out(timeout);
      Object data;
      data.emplace("command", Value(*command));
      data.emplace("returncode", Value(int64_t{status.exit_code}));
      data.emplace("stderr", Value(output_text(std::move(err.bytes))));
      data.emplace("stdout", Value(output_text(std::move(out.bytes))));
      data.emplace("timeout", Value(timeout));
      return Value(std::move(data));
    }
    if (status.state == platform::ChildStatus::State::failed) {
      auto bound = join_bound(deadline);
      (void)join_reader(*reader_a, bound);
      (void)join_reader(*reader_b, bound);
      return command_failed(status.error->text());
    }
    if (deadline && Clock::now() >= *deadline) {
      (void)child.terminate();
      (void)child.wait();
      auto bound = join_bound(deadline);
      (void)join_reader(*reader_a, bound);
      (void)join_reader(*reader_b, bound);
      return timed_out(timeout);
    }
    // Ends early when the child exits, so the answer follows the child's end at once.
    child.wait_for_exit(kPollInterval);
  }
}

}  // namespace kestrix
