// The two-level dispatch of a checked request, and the one way operations read parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "envelope.h"
#include "json.h"

namespace kestrix {

/// Runs the operation op of group with params; its data, or its ToolError unchanged
/// ("UNKNOWN_GROUP" for a group that is not fs, sys, proc or exec).
Result<Value> execute(std::string_view group, std::string_view op, const Value& params);

/// The value under key when params is an object holding it; null otherwise.
const Value& param(const Value& params, std::string_view key);

/// The parameter key as text when it is a JSON string; none otherwise.
std::optional<std::string_view> read_string(const Value& params, std::string_view key);

/// The parameter key when the reader held it as an unsigned 64-bit integer; none otherwise.
std::optional<uint64_t> read_uint(const Value& params, std::string_view key);

/// The parameter key when it is true or false; none otherwise.
std::optional<bool> read_bool(const Value& params, std::string_view key);

}  // namespace kestrix
