/*
 * Finds programs on the program lookup path, starts them with checked arguments and collects what
 * they print as text. start_child is the one way in: it resolves the name through find_program,
 * rejects NUL bytes and hands the request to the platform spawn. run_to_end builds on it for both
 * run_capture and ps_run, which differ only in how they treat the exit code and standard error.
 * Bytes that are not well-formed UTF-8 are turned into text through output_text.
 */
#include "child.h"

#include <utility>

#include "text.h"

namespace kestrix {

namespace {

struct ChildOutput {
  std::string out;
  std::string err;
  int32_t exit_code = 0;
};

// The I/O error's own text becomes the message, and the error is never retryable.
ToolError command_failed(const IoError& error) {
  return ToolError("COMMAND_FAILED", error.text(), false);
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Starts command, reads both pipes on this thread and waits for the end without a limit.
Result<ChildOutput, IoError> run_to_end(const ChildCommand& command) {
  // The default working directory and argument rule apply here.
  auto started = start_child(command.program, command.args);
  if (!started.ok()) return std::move(started.error());
  platform::ChildProcess& child = started.value();

  ChildOutput output;
  Result<void, IoError> read =
      platform::read_both(child.stdout_pipe(), child.stderr_pipe(), output.out, output.err);
  // The pipes are closed by now, so a child still writing gets a broken pipe instead of
  // blocking this wait forever.
  platform::ChildStatus status = child.wait();
  // A read failure is reported ahead of a wait failure, but only after the wait, so the child has
  // been waited for on every path that gets this far.
  if (!read.ok()) return std::move(read.error());
  if (status.state == platform::ChildStatus::State::failed) return std::move(*status.error);
  output.exit_code = status.exit_code;
  return output;
}

}  // namespace

std::string output_text(std::string&& bytes) {
  // Well-formed bytes are moved out unchanged; only malformed output pays for the lossy copy.
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(bytes);
}

Result<std::string, IoError> find_program(std::string_view program) {
  std::string file = platform::program_file_name(program);
  // Directories are tried in the order the lookup returns them, so the first hit wins even when a
  // later directory holds the same file.
  for (const std::string& dir : platform::program_directories()) {
    std::string candidate = platform::join_path(dir, file);
    if (platform::entry_exists(candidate)) return candidate;
  }
  return IoError::with_message(ErrorKind::not_found, "program not found");
}

Result<platform::ChildProcess, IoError> start_child(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::string>& cwd,
                                                    platform::ArgumentRule rule) {
  auto found = find_program(program);
  // The lookup runs before the NUL check, so a missing program reports not found even when an
  // argument also holds a NUL.
  if (!found.ok()) return std::move(found.error());
  bool nul = false;
  // Once one argument is found to hold a NUL, the rest are not scanned.
  for (const std::string& arg : args) nul = nul || holds_nul(arg);
  if (nul || (cwd && holds_nul(*cwd))) {
    return IoError::with_message(ErrorKind::invalid_input, "nul byte found in provided data");
  }
  platform::SpawnRequest request{std::move(found.value()), std::string(program), args, cwd, rule};
  return platform::spawn_child(request);
}

Result<std::string, ToolError> run_capture(const ChildCommand& command) {
  auto ran = run_to_end(command);
  if (!ran.ok()) return command_failed(ran.error());
  return output_text(std::move(ran.value().out));
}

Result<std::string, ToolError> ps_run(std::string_view script) {
  std::string full_script(kEncodingPrefix);
  full_script += script;
  ChildCommand command{"powershell", {"-NoProfile", "-Command", std::move(full_script)}};
  auto ran = run_to_end(command);
  if (!ran.ok()) return command_failed(ran.error());
  ChildOutput& output = ran.value();
  std::string text = output_text(std::move(output.out));
  // A non-zero exit with non-blank output still returns the text; only a non-zero exit whose
  // output is empty or all white space fails, with standard error as the reason.
  if (output.exit_code == 0 || !trim_white_space(text).empty()) return text;
  return ToolError("COMMAND_FAILED", "powershell failed: " + output_text(std::move(output.err)),
                   false);
}

}  // namespace kestrix
