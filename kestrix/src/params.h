// The one way operations read their parameters: a lookup by key and three readers that
// never convert between JSON types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json.h"

namespace kestrix {

/// The value under key when params is an object holding it; null otherwise.
const Value& param(const Value& params, std::string_view key);

/// The parameter key as text when it is a JSON string; none otherwise.
std::optional<std::string_view> read_string(const Value& params, std::string_view key);

/// The parameter key when the reader held it as an unsigned 64-bit integer; none otherwise.
std::optional<uint64_t> read_uint(const Value& params, std::string_view key);

/// The parameter key when it is true or false; none otherwise.
std::optional<bool> read_bool(const Value& params, std::string_view key);

}  // namespace kestrix
