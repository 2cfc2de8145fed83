// Starting Windows-style child programs by name and collecting what they print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envelope.h"

namespace kestrix {

/// A program named without directory or extension, and its arguments in order.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
};

/// Runs command to its end with standard input from the null device; its standard output
/// as text (exit code and standard error dropped), or "COMMAND_FAILED" when it cannot be
/// started or read.
Result<std::string> run_capture(const ChildCommand& command);

/// Runs one PowerShell script with UTF-8 output; its standard output as text, or
/// "COMMAND_FAILED" when it cannot be started, or exits non-zero with blank output.
Result<std::string> ps_run(std::string_view script);

}  // namespace kestrix
