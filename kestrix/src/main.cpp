// Entry point: reads the command line, checks the request, runs one operation and writes
// the one envelope line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.h"
#include "envelope.h"
#include "json.h"
#include "platform/system.h"

namespace kestrix {
namespace {

constexpr std::string_view kUsage =
    "usage: kestrix <group> <op> --params <json> [--trace-id <tid>] [--timeout <n>]";
constexpr uint64_t kDefaultTimeout = 60;

struct CommandLine {
  std::optional<std::string> group;
  std::optional<std::string> op;
  std::string params_text;
  std::string trace_text;
  uint64_t timeout = kDefaultTimeout;
};

// An optional "+" and one or more digits, at most 2^64 - 1; anything else is the default.
uint64_t read_timeout(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultTimeout;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultTimeout;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultTimeout;
    value = value * 10 + digit;
  }
  return value;
}

CommandLine scan(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool is_option = arg == "--params" || arg == "--trace-id" || arg == "--timeout";
    if (!is_option) {
      if (!cl.group) {
        cl.group = arg;
      } else if (!cl.op) {
        cl.op = arg;
      }
      continue;
    }
    if (i + 1 == args.size()) break;  // a final option has no value and changes nothing
    const std::string& value = args[++i];
    if (arg == "--params") {
      cl.params_text = value;
    } else if (arg == "--trace-id") {
      cl.trace_text = value;
    } else {
      cl.timeout = read_timeout(value);
    }
  }
  return cl;
}

std::string new_trace_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  Uint128 n = nanos < 0 ? 0 : static_cast<Uint128>(nanos);
  return make_trace_id(n, wall_clock_seconds(), platform::process_id());
}

// What the out-of-memory envelope needs if the run fails after these were settled.
struct RunState {
  std::string trace_id;
  Instant start = std::chrono::steady_clock::now();
};

struct Answer {
  Value envelope;
  int exit_code;
};

Answer early_error(std::string_view code, std::string_view message, const std::string& trace) {
  return {err_contract(code, message, trace, std::chrono::steady_clock::now(), false), 2};
}

Answer serve(const std::vector<std::string>& args, RunState& state) {
  CommandLine cl = scan(args);
  state.trace_id = cl.trace_text;

  Value params{Object{}};
  if (!cl.params_text.empty()) {
    JsonRead read = parse_json(cl.params_text);
    if (!read.value) return early_error("BAD_PARAMS_JSON", read.error, cl.trace_text);
    params = std::move(*read.value);
  }
  if (!cl.group || !cl.op) return early_error("INVALID_PARAMS", kUsage, cl.trace_text);
  const std::string& group = *cl.group;
  const std::string& op = *cl.op;

  if (group == "exec") {
    if (Object* object = params.as_object(); object && !object->contains("timeout")) {
      object->emplace("timeout", Value(cl.timeout));
    }
  }

  state.start = std::chrono::steady_clock::now();
  state.trace_id = cl.trace_text.empty() ? new_trace_id() : cl.trace_text;
  auto refuse = [&](std::string_view code, std::string_view message) {
    return Answer{err_contract(code, message, state.trace_id, state.start, false), 1};
  };

  if (!is_group(group)) return refuse("UNKNOWN_GROUP", "unknown group: " + group);
  const Operation* entry = find_operation(group, op);
  if (!entry) return refuse("UNKNOWN_OP", "unknown op: " + group + "." + op);

  const Object* object = params.as_object();
  if (!object) return refuse("INVALID_PARAMS", "params must be a JSON object");
  std::string missing;
  for (std::string_view key : entry->required) {
    if (key.empty() || object->contains(key)) continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (!missing.empty()) return refuse("INVALID_PARAMS", "missing required params: " + missing);

  Result<Value, ToolError> result = execute(group, op, params);
  if (!result.ok()) {
    const ToolError& e = result.error();
    return {err_contract(e.code, e.message, state.trace_id, state.start, e.retryable), 1};
  }
  return {success_envelope(std::move(result.value()), state.trace_id, state.start), 0};
}

// Memory held back from the run and given up before the out-of-memory envelope is built,
// so that building it cannot fail for want of memory in turn.
constexpr size_t kReserve = 256 * 1024;

struct FreeBlock {
  void operator()(void* block) const { std::free(block); }
};

// The out-of-memory envelope for a process that cannot get even the reserve, or whose
// fallback line does not fit in what the reserve gave back: written from the stack,
// before the command line is read, so like the two early errors it carries the empty
// trace text and a duration of practically zero.
int answer_without_memory() {
  char stamp[160];
  iso_from_unix_into(wall_clock_seconds(), stamp);
  char line[320];
  int length = std::snprintf(
      line, sizeof line,
      "{\"data\":null,\"error\":{\"code\":\"EXECUTION_ERROR\",\"message\":\"out of memory: out "
      "of memory\",\"retryable\":true},\"metadata\":{\"duration_seconds\":0.0,\"trace_id\":"
      "\"\"},\"status\":\"error\",\"timestamp\":\"%s\",\"trace_id\":\"\"}\n",
      stamp);
  (void)platform::write_stdout(std::string_view(line, static_cast<size_t>(length)));
  return 1;
}

// The exit code once the line was sent with the given outcome.
int after_sending(platform::WriteOutcome outcome, int exit_code) {
  // A caller that never got the answer must not be told of a success by the code alone.
  if (outcome == platform::WriteOutcome::failed && exit_code == 0) return 1;
  return exit_code;
}

// Puts the whole line together (its long texts referred to, not copied) before any of it
// is written, so that running out of memory anywhere before the write still ends in one
// envelope. The run's own values are released before the fallback is built.
int respond(int argc, char** argv) {
  // Without the reserve the runtime may lack even the memory to raise an allocation
  // failure, which would end the process without an answer. Taken from malloc, since even
  // a non-throwing new raises and catches such a failure inside.
  std::unique_ptr<void, FreeBlock> reserve(std::malloc(kReserve));
  if (!reserve) return answer_without_memory();
  RunState state;
  // The line refers to the long texts of the envelope, which therefore lives as long.
  Value envelope;
  JsonLine line;
  int exit_code;
  try {
    // The arguments are copied inside the guard too: a parameters text near the limit of
    // one argument needs memory of its own.
    Answer answer = serve(platform::command_line_arguments(argc, argv), state);
    envelope = std::move(answer.envelope);
    line.append(envelope);
    line.append_raw("\n");
    exit_code = answer.exit_code;
  } catch (const std::bad_alloc&) {
    exit_code = -1;
  } catch (const std::length_error&) {
    exit_code = -1;
  }
  if (exit_code == -1) {
    line = JsonLine();
    envelope = Value();
    reserve.reset();
    std::string text;
    try {
      text = to_json(err_contract("EXECUTION_ERROR", "out of memory: out of memory", state.trace_id,
                                  state.start, true));
      text += '\n';
    } catch (const std::bad_alloc&) {
      // A long trace text can need more than the reserve gave back.
      return answer_without_memory();
    } catch (const std::length_error&) {
      return answer_without_memory();
    }
    return after_sending(platform::write_stdout(text), 1);
  }
  platform::WriteOutcome outcome = platform::WriteOutcome::written;
  line.send([&outcome](std::string_view piece) {
    outcome = platform::write_stdout(piece);
    return outcome == platform::WriteOutcome::written;
  });
  return after_sending(outcome, exit_code);
}

}  // namespace
}  // namespace kestrix

int main(int argc, char** argv) {
  kestrix::platform::prepare_process();
  int exit_code = kestrix::respond(argc, argv);
  // Ends at once: a reader thread left blocked on a pipe held by a grandchild must not
  // keep the process alive or be torn down by static destructors.
  std::_Exit(exit_code);
}
