// The exec operation group: one shell command with a danger screen, a deadline and
// captured output.
#pragma once

#include <string_view>

#include "envelope.h"
#include "json.h"

namespace kestrix {

/// Runs params' command through cmd /C unless the danger screen refuses it; the data
/// (command, returncode, stderr, stdout, timeout) or "INVALID_PARAMS",
/// "DANGEROUS_COMMAND_BLOCKED", "COMMAND_FAILED" or "COMMAND_TIMEOUT". Throws
/// std::bad_alloc when the output does not fit in memory.
Result<Value, ToolError> run(const Value& params);

}  // namespace kestrix
