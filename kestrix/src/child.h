// Starting Windows-style child programs by name and collecting what they print.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.h"
#include "platform/io_error.h"
#include "platform/process.h"

namespace kestrix {

/// A program named without directory or extension, and its arguments in order.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
};

/// The statement ps_run puts in front of every script.
inline constexpr std::string_view kEncodingPrefix =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ";

/// A child's output bytes as text by the output text rule (utf8_lossy); output that is
/// well-formed already, the usual case, becomes the text without being copied.
std::string output_text(std::string&& bytes);

/// Runs command to its end with standard input from the null device; its standard output
/// as text (exit code and standard error dropped), or "COMMAND_FAILED" when it cannot be
/// started or read.
Result<std::string, ToolError> run_capture(const ChildCommand& command);

/// Runs one PowerShell script with UTF-8 output; its standard output as text, or
/// "COMMAND_FAILED" when it cannot be started, or exits non-zero with blank output.
Result<std::string, ToolError> ps_run(std::string_view script);

/// The full path of program's file in the first directory of the program lookup that
/// holds it; "program not found" when none does.
Result<std::string, IoError> find_program(std::string_view program);

/// Starts program, found by the program lookup, with args and an optional working
/// directory, standard input from the null device and both outputs on new pipes; rule
/// says how a Windows command line carries args. Fails with "program not found", "nul
/// byte found in provided data" (U+0000 in an argument or the working directory) or the
/// system's error.
Result<platform::ChildProcess, IoError> start_child(
    std::string_view program, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd = std::nullopt,
    platform::ArgumentRule rule = platform::ArgumentRule::standard);

}  // namespace kestrix
