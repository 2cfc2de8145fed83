#include "child.h"

namespace kestrix {

// Interim: children cannot be started until the process layer lands.
Result<std::string> run_capture(const ChildCommand&) {
  return ToolError("COMMAND_FAILED", "program not found", false);
}

Result<std::string> ps_run(std::string_view) {
  return ToolError("COMMAND_FAILED", "program not found", false);
}

}  // namespace kestrix
