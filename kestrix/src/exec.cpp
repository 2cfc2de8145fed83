#include "exec.h"

#include <string>

namespace kestrix {

Result<Value> op_exec(std::string_view op, const Value& /*params*/) {
  return ToolError("EXECUTION_ERROR", "unimplemented exec op: " + std::string(op), true);
}

}  // namespace kestrix
