#include "dispatch.h"

#include <string>

#include "exec.h"
#include "fs.h"
#include "proc.h"
#include "sys.h"

namespace kestrix {

Result<Value> execute(std::string_view group, std::string_view op, const Value& params) {
  if (group == "fs") return op_fs(op, params);
  if (group == "sys") return op_sys(op, params);
  if (group == "proc") return op_proc(op, params);
  if (group == "exec") return op_exec(op, params);
  return ToolError("UNKNOWN_GROUP", "unknown group: " + std::string(group), false);
}

const Value& param(const Value& params, std::string_view key) {
  static const Value null_value;
  const Object* object = params.as_object();
  if (!object) return null_value;
  auto it = object->find(key);
  return it == object->end() ? null_value : it->second;
}

std::optional<std::string_view> read_string(const Value& params, std::string_view key) {
  if (const std::string* s = param(params, key).as_string()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<uint64_t> read_uint(const Value& params, std::string_view key) {
  if (const uint64_t* n = param(params, key).as_uint()) return *n;
  return std::nullopt;
}

std::optional<bool> read_bool(const Value& params, std::string_view key) {
  if (const bool* b = param(params, key).as_bool()) return *b;
  return std::nullopt;
}

}  // namespace kestrix
