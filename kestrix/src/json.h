// The JSON value that carries parameters, operation data and the envelope, with the
// reader whose error texts reach callers and the writer whose bytes are the output contract.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrix {

class Value;
using Array = std::vector<Value>;
// std::string orders by unsigned bytes, a prefix first: the order in which keys are printed.
using Object = std::map<std::string, Value, std::less<>>;

/// JSON text already in its written form, copied to the output as it stands. For large
/// results whose value tree would cost many times the memory of their text.
struct WrittenJson {
  std::string text;
  bool operator==(const WrittenJson&) const = default;
};

/// A string held in a block of its own (the bytes of a file as read), so that it reaches
/// the output without first being copied into a std::string; written like one.
struct TextBlock {
  std::shared_ptr<const char[]> bytes;
  size_t size = 0;

  std::string_view view() const { return {bytes.get(), size}; }
  bool operator==(const TextBlock& other) const { return view() == other.view(); }
};

class Value {
 public:
  enum class Type { null, boolean, uint, sint, real, string, array, object, written, block };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t n) : v_(n) {}
  Value(int64_t n) : v_(n) {}
  Value(unsigned n) : v_(uint64_t{n}) {}
  Value(int n) : v_(int64_t{n}) {}
  /// A double that is not finite is stored as null.
  Value(double d);
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(WrittenJson w) : v_(std::move(w)) {}
  Value(TextBlock t) : v_(std::move(t)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  /// Takes nested arrays and objects apart level by level, so that the deepest value that
  /// the reader accepts is released in a frame of fixed size.
  ~Value();

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }

  /// The held value of the named alternative, or null when the value holds another type.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const uint64_t* as_uint() const { return std::get_if<uint64_t>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  const WrittenJson* as_written() const { return std::get_if<WrittenJson>(&v_); }
  const TextBlock* as_block() const { return std::get_if<TextBlock>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }

  /// Puts key into an object value, replacing an earlier value of the same key.
  void set(std::string key, Value value);

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object,
               WrittenJson, TextBlock>
      v_;
};

/// Result of reading a JSON text: the value, or the reader's error text
/// ("<description> at line L column C").
struct JsonRead {
  std::optional<Value> value;
  std::string error;
};

/// Reads text as one JSON document (at most 127 nested arrays or objects).
JsonRead parse_json(std::string_view text);

/// Appends the compact text form of value to out.
void write_json(const Value& value, std::string& out);

/// Appends s as a JSON string: quoted, with the writer's escapes.
void write_json_string(std::string_view s, std::string& out);

/// The compact text form of value.
std::string to_json(const Value& value);

/// The least room that escape_chunk needs.
constexpr size_t kEscapeRoom = 16;

/// Writes the escaped form of s (the writer's string escapes, without the quotes) from pos
/// on into out, as much as fits into room bytes (at least kEscapeRoom), never cutting an
/// escape; moves pos past the bytes consumed and returns the number of bytes written.
size_t escape_chunk(std::string_view s, size_t& pos, char* out, size_t room);

/// The compact text of a value as a line in pieces: long strings and long written texts
/// are not copied in but referred to where the value holds them and escaped piece by piece
/// as the line is sent, so that a large result is not held twice. The values appended must
/// outlive the line.
class JsonLine {
 public:
  /// Appends the compact text form of value; may throw std::bad_alloc, and everything
  /// that sending needs is allocated here.
  void append(const Value& value);

  /// Appends text as it stands.
  void append_raw(std::string_view text);

  /// Hands the line to sink piece by piece, in order; stops when sink returns false and
  /// returns whether every piece was accepted.
  bool send(const std::function<bool(std::string_view)>& sink);

  struct Builder;

 private:
  // What the escaped pieces are written into as they are sent: about what a pipe holds.
  static constexpr size_t kChunk = 128 * 1024;

  void refer(std::string_view text, bool escaped);

  // Text up to text_end of text_, then the borrowed text, escaped or as it stands.
  struct Piece {
    size_t text_end;
    std::string_view borrowed;
    bool escaped;
  };
  std::string text_;
  std::vector<Piece> pieces_;
  std::unique_ptr<char[]> buffer_;
};

/// Appends the text form of a double: shortest round-trip digits, plain notation for
/// decimal exponents -5 to 15, otherwise d.ddde±X; null when not finite.
void write_double(double d, std::string& out);

}  // namespace kestrix
