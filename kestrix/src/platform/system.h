// Process-wide facilities of the host: arguments, standard output, identity, environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

/// Readies the process before anything else runs: a closed standard handle is backed by
/// the null device, a broken pipe raises no signal and threads get small stacks.
void prepare_process();

/// The program's arguments after its own name, as UTF-8 with U+FFFD for invalid sequences.
std::vector<std::string> command_line_arguments(int argc, char** argv);

enum class WriteOutcome { written, no_output, failed };

/// Writes all of text to standard output.
WriteOutcome write_stdout(std::string_view text);

/// The id of this process.
uint32_t process_id();

/// What each target supplies to the shared system unit.
namespace target {

/// The system's own text for the error code, as the system gives it (a line end included
/// where it writes one); system_message trims it.
std::string os_message(int32_t code);

}  // namespace target

}  // namespace kestrix::platform
