#include "dispatch.h"

#include <cstdint>
#include <optional>
#include <string>

#include "exec.h"
#include "fs.h"
#include "params.h"
#include "proc.h"
#include "sys.h"
#include "walk.h"

namespace kestrix {

namespace {

// The sys and proc arms: each reads what its operation takes from the parameters, in the
// order the operation names them, and calls it.
Result<Value, ToolError> sys_uptime_of(const Value&) {
  return sys_uptime();
}

Result<Value, ToolError> sys_cpu_of(const Value&) {
  return sys_cpu();
}

Result<Value, ToolError> sys_mem_of(const Value&) {
  return sys_mem();
}

Result<Value, ToolError> sys_net_of(const Value&) {
  return sys_net();
}

Result<Value, ToolError> sys_all_of(const Value&) {
  return sys_all();
}

Result<Value, ToolError> sys_disk_of(const Value& params) {
  return sys_disk(read_string(params, "path").value_or(""));
}

Result<Value, ToolError> sys_env_of(const Value& params) {
  return sys_env(read_string(params, "key"));
}

Result<Value, ToolError> proc_list_of(const Value& params) {
  return proc_list(read_string(params, "pattern"));
}

// search filters with the empty text, which every name contains, when pattern is no text.
Result<Value, ToolError> proc_search_of(const Value& params) {
  return proc_list(read_string(params, "pattern").value_or(""));
}

Result<Value, ToolError> proc_tree_of(const Value&) {
  return proc_list(std::nullopt);
}

Result<Value, ToolError> proc_stats_of(const Value&) {
  return proc_stats();
}

// pid read as an unsigned integer, then the process operation on it; nothing is started
// for a pid that does not read.
template <Result<Value, ToolError> (*Perform)(uint64_t)>
Result<Value, ToolError> with_pid(const Value& params) {
  std::optional<uint64_t> pid = read_uint(params, "pid");
  if (!pid) return ToolError("INVALID_PARAMS", "pid must be integer", false);
  return Perform(*pid);
}

// Every operation, with the keys the front end requires and what performs it. Adding an
// operation means adding its line here and its function to its group.
constexpr Operation kOperations[] = {
    {"fs", "read", {"path"}, fs_read},
    {"fs", "write", {"path", "content"}, fs_write},
    {"fs", "list", {"path"}, fs_list},
    {"fs", "stat", {"path"}, fs_stat},
    {"fs", "mkdir", {"path"}, fs_mkdir},
    {"fs", "delete", {"path"}, fs_delete},
    {"fs", "copy", {"src", "dst"}, fs_copy},
    {"fs", "move", {"src", "dst"}, fs_move},
    {"fs", "search", {"path", "pattern"}, fs_search},
    {"sys", "uptime", {}, sys_uptime_of},
    {"sys", "cpu", {}, sys_cpu_of},
    {"sys", "mem", {}, sys_mem_of},
    {"sys", "disk", {}, sys_disk_of},
    {"sys", "net", {}, sys_net_of},
    {"sys", "env", {}, sys_env_of},
    {"sys", "all", {}, sys_all_of},
    {"proc", "list", {}, proc_list_of},
    {"proc", "search", {"pattern"}, proc_search_of},
    {"proc", "tree", {}, proc_tree_of},
    {"proc", "stats", {}, proc_stats_of},
    {"proc", "detail", {"pid"}, with_pid<proc_detail>},
    {"proc", "kill", {"pid"}, with_pid<proc_kill>},
    {"exec", "run", {"command"}, run},
};

}  // namespace

bool is_group(std::string_view group) {
  for (const Operation& operation : kOperations) {
    if (operation.group == group) return true;
  }
  return false;
}

const Operation* find_operation(std::string_view group, std::string_view op) {
  for (const Operation& operation : kOperations) {
    if (operation.group == group && operation.op == op) return &operation;
  }
  return nullptr;
}

Result<Value, ToolError> execute(std::string_view group, std::string_view op, const Value& params) {
  if (!is_group(group)) {
    return ToolError("UNKNOWN_GROUP", "unknown group: " + std::string(group), false);
  }
  const Operation* operation = find_operation(group, op);
  if (!operation) {
    return ToolError("EXECUTION_ERROR",
                     "unimplemented " + std::string(group) + " op: " + std::string(op), true);
  }
  return operation->perform(params);
}

Result<Value, ToolError> op_fs(std::string_view op, const Value& params) {
  return execute("fs", op, params);
}

Result<Value, ToolError> op_sys(std::string_view op, const Value& params) {
  return execute("sys", op, params);
}

Result<Value, ToolError> op_proc(std::string_view op, const Value& params) {
  return execute("proc", op, params);
}

Result<Value, ToolError> op_exec(std::string_view op, const Value& params) {
  return execute("exec", op, params);
}

}  // namespace kestrix
