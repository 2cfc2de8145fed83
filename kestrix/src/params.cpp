/*
 * Finds a parameter by key in a params object and reads it only if it already has the asked-for
 * JSON type; a missing key, or params that are not an object, read as null, and a value of any
 * other type reads as none.
 */
#include "params.h"

#include <string>

namespace kestrix {

const Value& param(const Value& params, std::string_view key) {
  // The returned reference must stay valid after the call, so "not found" refers to this one
  // static null rather than to a temporary.
  static const Value null_value;
  const Object* object = params.as_object();
  if (!object) return null_value;
  auto it = object->find(key);
  return it == object->end() ? null_value : it->second;
}

// The view points into the string that params holds, so params must outlive it.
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
