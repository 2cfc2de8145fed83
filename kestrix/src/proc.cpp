#include "proc.h"

#include <string>

namespace kestrix {

Result<Value> op_proc(std::string_view op, const Value& /*params*/) {
  return ToolError("EXECUTION_ERROR", "unimplemented proc op: " + std::string(op), true);
}

}  // namespace kestrix
