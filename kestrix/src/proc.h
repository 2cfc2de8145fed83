// The proc operation group.
#pragma once

#include <string_view>

#include "envelope.h"
#include "json.h"

namespace kestrix {

/// Performs the proc operation op with params; its data or its ToolError
/// ("EXECUTION_ERROR" "unimplemented proc op: <op>" for an op the group does not have).
Result<Value> op_proc(std::string_view op, const Value& params);

}  // namespace kestrix
