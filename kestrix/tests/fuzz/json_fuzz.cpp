// libFuzzer target for the JSON reader and writer. Each input is used twice:
// - as a JSON text: the reader must accept it or give an error text of the documented
//   form; an accepted document, written and read again, must give the same value, and
//   writing that value again must give the same bytes;
// - as a recipe for a value (FuzzedDataProvider): the written text of any value, doubles
//   of every bit pattern and strings of any bytes included, must read back as that value,
//   with a double that is not finite stored as null.
// Any failed check aborts, which libFuzzer reports as a crash with the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json.h"

namespace {

using kestrix::Array;
using kestrix::Object;
using kestrix::Value;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Value equality that also tells -0.0 from 0.0, which operator== treats as equal. A
// non-negative signed integer is written as plain digits, which read as the unsigned kind:
// the same number, so it counts as the same.
bool same(const Value& a, const Value& b) {
  if (const int64_t* n = a.as_int(); n && *n >= 0 && b.as_uint()) {
    return static_cast<uint64_t>(*n) == *b.as_uint();
  }
  if (const int64_t* n = b.as_int(); n && *n >= 0 && a.as_uint()) {
    return static_cast<uint64_t>(*n) == *a.as_uint();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::real:
      return std::bit_cast<uint64_t>(*a.as_double()) == std::bit_cast<uint64_t>(*b.as_double());
    case Value::Type::array: {
      const Array& x = *a.as_array();
      const Array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Type::object: {
      const Object& x = *a.as_object();
      const Object& y = *b.as_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

constexpr const char* kDescriptions[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<description> at line L column C", L and C within the text.
void check_error_text(std::string_view text, const std::string& error) {
  bool known = false;
  std::string_view rest;
  for (const char* d : kDescriptions) {
    std::string_view description(d);
    if (error.size() > description.size() && error.compare(0, description.size(), d) == 0 &&
        error.compare(description.size(), 9, " at line ") == 0) {
      known = true;
      rest = std::string_view(error).substr(description.size() + 9);
      break;
    }
  }
  if (!known) fail("unknown error text", error);
  size_t column_at = rest.find(" column ");
  if (column_at == std::string_view::npos) fail("no column", error);
  std::string_view line_text = rest.substr(0, column_at);
  std::string_view column_text = rest.substr(column_at + 8);
  if (!all_digits(line_text) || !all_digits(column_text)) fail("bad position", error);
  size_t lines = 1;
  size_t longest = 0;
  size_t current = 0;
  for (char c : text) {
    if (c == '\n') {
      ++lines;
      current = 0;
    } else {
      longest = std::max(longest, ++current);
    }
  }
  if (std::stoull(std::string(line_text)) > lines) fail("line beyond the text", error);
  if (std::stoull(std::string(column_text)) > longest + 1) fail("column beyond the text", error);
}

void round_trip(const Value& value, const char* what) {
  std::string text = kestrix::to_json(value);
  kestrix::JsonRead again = kestrix::parse_json(text);
  if (!again.value) fail(what, "written text does not read: " + again.error + " in " + text);
  if (!same(*again.value, value)) fail(what, "written text reads as another value: " + text);
  if (kestrix::to_json(*again.value) != text) fail(what, "second writing differs: " + text);
}

void fuzz_text(std::string_view text) {
  kestrix::JsonRead read = kestrix::parse_json(text);
  if (!read.value) {
    check_error_text(text, read.error);
    return;
  }
  if (!read.error.empty()) fail("value and error text at once", read.error);
  round_trip(*read.value, "accepted input");
}

Value make_value(FuzzedDataProvider& data, int depth) {
  uint8_t kind = data.ConsumeIntegralInRange<uint8_t>(0, depth >= 100 ? 5 : 7);
  switch (kind) {
    case 0:
      return Value();
    case 1:
      return Value(data.ConsumeBool());
    case 2:
      return Value(data.ConsumeIntegral<uint64_t>());
    case 3:
      return Value(data.ConsumeIntegral<int64_t>());
    case 4: {
      // Every bit pattern: subnormals, both zeros, the extremes, NaN and infinities.
      uint64_t bits = data.ConsumeIntegral<uint64_t>();
      return Value(std::bit_cast<double>(bits));
    }
    case 5:
      return Value(data.ConsumeRandomLengthString(64));
    case 6: {
      Array items;
      size_t n = data.ConsumeIntegralInRange<size_t>(0, 8);
      for (size_t i = 0; i < n && data.remaining_bytes() > 0; ++i) {
        items.push_back(make_value(data, depth + 1));
      }
      return Value(std::move(items));
    }
    default: {
      Object members;
      size_t n = data.ConsumeIntegralInRange<size_t>(0, 8);
      for (size_t i = 0; i < n && data.remaining_bytes() > 0; ++i) {
        std::string key = data.ConsumeRandomLengthString(16);
        members.insert_or_assign(std::move(key), make_value(data, depth + 1));
      }
      return Value(std::move(members));
    }
  }
}

void fuzz_value(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  Value value = make_value(data, 0);
  round_trip(value, "built value");
  if (const double* d = value.as_double(); d && !std::isfinite(*d)) {
    fail("built value", "a double that is not finite was stored");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
  fuzz_value(bytes, size);
  return 0;
}
