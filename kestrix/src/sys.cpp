#include "sys.h"

#include <string>

namespace kestrix {

Result<Value> op_sys(std::string_view op, const Value& /*params*/) {
  return ToolError("EXECUTION_ERROR", "unimplemented sys op: " + std::string(op), true);
}

}  // namespace kestrix
