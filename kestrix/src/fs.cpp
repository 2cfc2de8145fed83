#include "fs.h"

#include <string>

namespace kestrix {

Result<Value> op_fs(std::string_view op, const Value& /*params*/) {
  return ToolError("EXECUTION_ERROR", "unimplemented fs op: " + std::string(op), true);
}

}  // namespace kestrix
