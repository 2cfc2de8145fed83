// The one table of operations, asked by the front end and by the two-level dispatch of a
// checked request.
#pragma once

#include <array>
#include <string_view>

#include "envelope.h"
#include "json.h"

namespace kestrix {

/// One operation of a group: its names, the parameter keys that must be present (in the
/// order in which a missing-keys message names them; unused places empty), and the
/// function that reads what it needs from the parameters and performs it.
struct Operation {
  std::string_view group;
  std::string_view op;
  std::array<std::string_view, 2> required;
  Result<Value, ToolError> (*perform)(const Value& params);
};

/// Whether group names one of the groups, fs, sys, proc or exec, exactly.
bool is_group(std::string_view group);

/// The operation op of group, names matched exactly; null when there is none.
const Operation* find_operation(std::string_view group, std::string_view op);

/// Runs the operation op of group with params; its data, or its ToolError unchanged
/// ("UNKNOWN_GROUP" for a group that is not fs, sys, proc or exec, else as the group
/// handler below).
Result<Value, ToolError> execute(std::string_view group, std::string_view op, const Value& params);

/// The group handlers: each runs op of its own group with params, its data or its
/// ToolError ("EXECUTION_ERROR" "unimplemented <group> op: <op>", retryable, for an op
/// the group does not have).
Result<Value, ToolError> op_fs(std::string_view op, const Value& params);
Result<Value, ToolError> op_sys(std::string_view op, const Value& params);
Result<Value, ToolError> op_proc(std::string_view op, const Value& params);
Result<Value, ToolError> op_exec(std::string_view op, const Value& params);

}  // namespace kestrix
