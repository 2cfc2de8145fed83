#include "json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrix {

Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

namespace {

// Moves the non-empty arrays and objects held directly in value onto pending. One that
// finds no room there (memory is short while a failed run unwinds) stays in place and is
// released the plain way.
void take_nested(Value& value, std::vector<Value>& pending) noexcept {
  auto take = [&pending](Value& item) {
    const Array* items = item.as_array();
    const Object* members = item.as_object();
    if ((items && !items->empty()) || (members && !members->empty())) {
      try {
        pending.push_back(std::move(item));
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    }
  };
  if (Array* items = value.as_array()) {
    for (Value& item : *items) take(item);
  } else if (Object* members = value.as_object()) {
    for (auto& member : *members) take(member.second);
  }
}

}  // namespace

Value::~Value() {
  if (!as_array() && !as_object()) return;
  std::vector<Value> pending;
  take_nested(*this, pending);
  while (!pending.empty()) {
    Value nested = std::move(pending.back());
    pending.pop_back();
    take_nested(nested, pending);
    // nested now holds no non-empty container, so releasing it goes one level deep.
  }
}

void Value::set(std::string key, Value value) {
  if (!as_object()) v_ = Object{};
  (*as_object())[std::move(key)] = std::move(value);
}

namespace {

constexpr int kMaxDepth = 128;

// The writer's escape scan (below), which the reader shares to step over a string's plain
// runs a word at a time.
size_t next_escape(std::string_view s, size_t k);

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reader that stops at the first failure. Containers are kept on a stack of their own
// rather than on the call stack, so that the deepest document it accepts is read in a
// frame of fixed size however small the thread's stack is. An error position is a byte
// index: `fail_at(i)` reports just past a consumed byte, `fail_peek()` just past the byte
// under the cursor (or at the end of the text when there is none).
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  JsonRead run() {
    JsonRead result;
    Value v;
    if (read_value(v)) {
      skip_ws();
      if (i_ < s_.size()) fail_peek("trailing characters");
    }
    if (failed_) {
      result.error = error_;
    } else {
      result.value = std::move(v);
    }
    return result;
  }

 private:
  // An array or object being read, with the key of the member whose value is due.
  struct OpenContainer {
    explicit OpenContainer(bool is_object) : object(is_object) {}
    bool object;
    Array items;
    Object members;
    std::string key;
  };

  bool at_end() const { return i_ >= s_.size(); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool fail_at(const char* description, size_t pos) {
    size_t line_start = 0;
    size_t line = 1;
    for (size_t k = 0; k < pos; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error_ = std::string(description) + " at line " + std::to_string(line) + " column " +
             std::to_string(pos - line_start);
    failed_ = true;
    return false;
  }
  bool fail_here(const char* description) { return fail_at(description, i_); }
  bool fail_peek(const char* description) {
    return fail_at(description, std::min(s_.size(), i_ + 1));
  }

  bool read_value(Value& out) {
    std::vector<OpenContainer> open;
    Value value;
    for (;;) {
      // A value is due here.
      skip_ws();
      if (at_end()) return fail_peek("EOF while parsing a value");
      char c = s_[i_];
      bool opened = c == '[' || c == '{';
      if (opened) {
        if (--depth_ == 0) return fail_peek("recursion limit exceeded");
        ++i_;
        open.emplace_back(c == '{');
      } else if (!read_scalar(value)) {
        return false;
      }
      // Hand the finished value to its container and close every container that ends
      // here, until the next value is due or the outermost one is complete.
      for (;;) {
        if (!opened) {
          if (open.empty()) {
            out = std::move(value);
            return true;
          }
          OpenContainer& top = open.back();
          if (top.object) {
            top.members.insert_or_assign(std::move(top.key), std::move(value));
          } else {
            top.items.push_back(std::move(value));
          }
        }
        bool closed = false;
        if (!step(open.back(), opened, closed)) return false;
        if (!closed) break;
        OpenContainer& done = open.back();
        value = done.object ? Value(std::move(done.members)) : Value(std::move(done.items));
        open.pop_back();
        ++depth_;
        opened = false;
      }
    }
  }

  // Moves on inside the innermost open container, empty when first: past its closing
  // bracket (closed), or to where its next value is due, past the key and ":" in an object.
  bool step(OpenContainer& container, bool first, bool& closed) {
    skip_ws();
    if (at_end()) {
      return fail_peek(container.object ? "EOF while parsing an object"
                                        : "EOF while parsing a list");
    }
    char close = container.object ? '}' : ']';
    char c = s_[i_];
    if (c == close) {
      ++i_;
      closed = true;
      return true;
    }
    if (!first) {
      if (c != ',')
        return fail_peek(container.object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++i_;
      skip_ws();
      if (at_end()) return fail_peek("EOF while parsing a value");
      c = s_[i_];
      if (c == close) return fail_peek("trailing comma");
    }
    if (!container.object) return true;
    if (c != '"') return fail_peek("key must be a string");
    ++i_;
    container.key.clear();
    if (!read_string(container.key)) return false;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (s_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
  }

  // A value that is no container, its first byte under the cursor.
  bool read_scalar(Value& out) {
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!read_ident("ull")) return false;
        out = Value();
        return true;
      case 't':
        ++i_;
        if (!read_ident("rue")) return false;
        out = Value(true);
        return true;
      case 'f':
        ++i_;
        if (!read_ident("alse")) return false;
        out = Value(false);
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return read_number(out);
      case '"': {
        ++i_;
        std::string text;
        if (!read_string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      default:
        return fail_peek("expected value");
    }
  }

  bool read_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
  }

  bool read_number(Value& out) {
    size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return fail_here("EOF while parsing a value");
    char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) return fail_peek("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      return fail_here("invalid number");
    }
    bool is_real = false;
    if (!at_end() && s_[i_] == '.') {
      is_real = true;
      ++i_;
      if (at_end()) return fail_peek("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_peek("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_real = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(s_[i_++])) return fail_here("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_real) {
      std::string_view digits = negative ? text.substr(1) : text;
      uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        if (!negative) {
          out = Value(magnitude);
          return true;
        }
        if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
          out = Value(static_cast<int64_t>(0 - magnitude));
          return true;
        }
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Tell an overflow (refused) from an underflow (read as zero or a subnormal).
      std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail_here("number out of range");
    }
    out = Value(d);
    return true;
  }

  bool read_hex4(uint32_t& code) {
    code = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_here("EOF while parsing a string");
      int h = hex_value(s_[i_++]);
      if (h < 0) return fail_here("invalid escape");
      code = code * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  bool read_string(std::string& out) {
    while (true) {
      size_t run = i_;
      i_ = next_escape(s_, i_);
      out.append(s_.data() + run, i_ - run);
      if (at_end()) return fail_here("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\')
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (at_end()) return fail_here("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code;
          if (!read_hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (at_end()) return fail_here("EOF while parsing a string");
            if (s_[i_++] != '\\') return fail_here("unexpected end of hex escape");
            if (at_end()) return fail_here("EOF while parsing a string");
            if (s_[i_++] != 'u') return fail_here("unexpected end of hex escape");
            uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail_here("lone leading surrogate in hex escape");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(code, out);
          break;
        }
        default:
          return fail_here("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = kMaxDepth;
  bool failed_ = false;
  std::string error_;
};

// Bytes that a string cannot hold as they are: the quote, the backslash and C0 controls.
struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// The bytes of word that need an escape (a byte below 0x20, a quote or a backslash), each
// marked by its high bit. The usual test for a zero byte, applied to word and to its XOR
// with each: it can mark bytes above a marked one wrongly, never below, so the lowest mark
// is always exact.
uint64_t escape_marks(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  auto zero_marks = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return below_space | zero_marks(word ^ (kOnes * '"')) | zero_marks(word ^ (kOnes * '\\'));
}

// The index within word, in memory order, of its first marked byte; 8 when none is.
size_t first_marked(uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(marks)) / 8;
  }
}

#if defined(__SSE2__)
// The bytes of the 64 at p that need an escape, one bit each, in memory order.
uint64_t escape_mask64(const char* p) {
  const __m128i max_control = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, max_control), max_control);
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    uint64_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(control, special)));
    mask |= bits << (16 * k);
  }
  return mask;
}

// Copies length bytes (at most 64), 32 of them always, so that the usual short run costs
// no branch: up to 31 bytes past either end are read or written over, which the caller
// leaves room for.
void copy_run(char* to, const char* from, size_t length) {
  auto copy16 = [](char* t, const char* f) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(f)));
  };
  copy16(to, from);
  copy16(to + 16, from + 16);
  if (length > 32) {
    copy16(to + 32, from + 32);
    copy16(to + 48, from + 48);
  }
}
#endif

// The index of the first byte of s from k on that needs an escape, or s.size().
size_t next_escape(std::string_view s, size_t k) {
  while (k + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + k, 8);
    if (uint64_t marks = escape_marks(word)) return k + first_marked(marks);
    k += 8;
  }
  while (k < s.size() && !kEscape.needs[static_cast<unsigned char>(s[k])]) ++k;
  return k;
}

// The written length of a long string, so that its text is placed in one allocation: the
// envelope line of a large file would otherwise be copied into ever larger buffers.
size_t escaped_length(std::string_view s) {
  size_t length = s.size() + 2;
  for (size_t k = next_escape(s, 0); k < s.size(); k = next_escape(s, k + 1)) {
    switch (s[k]) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        length += 1;
        break;
      default:
        length += 5;
    }
  }
  return length;
}

// The escape of each byte that needs one, padded to eight bytes, and its length; zero
// for the bytes that stand for themselves.
struct EscapeTexts {
  char text[256][8] = {};
  unsigned char length[256] = {};
  constexpr EscapeTexts() {
    const char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      for (int k = 0; k < 6; ++k) text[c][k] = u[k];
      length[c] = 6;
    }
    const char shortened[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                 {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
    for (const auto& [c, letter] : shortened) {
      unsigned char u = static_cast<unsigned char>(c);
      text[u][0] = '\\';
      text[u][1] = letter;
      for (int k = 2; k < 8; ++k) text[u][k] = 0;
      length[u] = 2;
    }
  }
};
constexpr EscapeTexts kEscapeTexts;

// Writes the escape of c (a byte that needs one) at out, which has room for eight bytes.
char* write_escape(unsigned char c, char* out) {
  std::memcpy(out, kEscapeTexts.text[c], 8);
  return out + kEscapeTexts.length[c];
}

constexpr size_t kLongString = 64 * 1024;

void write_string(std::string_view s, std::string& out) {
  // Room for what usually follows too (the rest of the envelope), so that it does not
  // cause one more copy of the whole text.
  constexpr size_t kSlack = 4096;
  if (s.size() >= kLongString) {
    size_t needed = out.size() + escaped_length(s);
    if (needed > out.capacity()) out.reserve(needed + kSlack);
  }
  out += '"';
  char chunk[512];
  for (size_t pos = 0; pos < s.size();)
    out.append(chunk, escape_chunk(s, pos, chunk, sizeof chunk));
  out += '"';
}

// An array or object being written, with the position of its next item.
struct ContainerBeingWritten {
  const Array* items = nullptr;
  size_t index = 0;
  const Object* members = nullptr;
  Object::const_iterator member;
};

// Writes a value that holds no array or object.
template <class Out>
void write_scalar(const Value& value, Out& out) {
  std::string& text = out.text();
  switch (value.type()) {
    case Value::Type::null:
      text += "null";
      break;
    case Value::Type::boolean:
      text += *value.as_bool() ? "true" : "false";
      break;
    case Value::Type::uint:
      text += std::to_string(*value.as_uint());
      break;
    case Value::Type::sint:
      text += std::to_string(*value.as_int());
      break;
    case Value::Type::real:
      write_double(*value.as_double(), text);
      break;
    case Value::Type::string:
      out.string(*value.as_string());
      break;
    case Value::Type::block:
      out.string(value.as_block()->view());
      break;
    case Value::Type::written:
      out.written(value.as_written()->text);
      break;
    case Value::Type::array:
    case Value::Type::object:
      break;
  }
}

// The one walk over a value's tree, for a whole text (StringOut) and for a line in
// pieces (JsonLine::Builder); Out says what becomes of strings and written texts.
// Containers are kept on a stack of their own, as the reader keeps them, so that writing
// takes a frame of fixed size at any depth.
template <class Out>
void write_value(const Value& value, Out& out) {
  std::vector<ContainerBeingWritten> open;
  const Value* next = &value;
  for (;;) {
    if (next) {
      if (const Array* items = next->as_array()) {
        out.text() += '[';
        open.push_back({items, 0, nullptr, {}});
      } else if (const Object* members = next->as_object()) {
        out.text() += '{';
        open.push_back({nullptr, 0, members, members->begin()});
      } else {
        write_scalar(*next, out);
      }
      next = nullptr;
    }
    if (open.empty()) return;
    ContainerBeingWritten& top = open.back();
    if (top.items) {
      if (top.index == top.items->size()) {
        out.text() += ']';
        open.pop_back();
        continue;
      }
      if (top.index > 0) out.text() += ',';
      next = &(*top.items)[top.index++];
    } else {
      if (top.member == top.members->end()) {
        out.text() += '}';
        open.pop_back();
        continue;
      }
      if (top.member != top.members->begin()) out.text() += ',';
      out.string(top.member->first);
      out.text() += ':';
      next = &top.member->second;
      ++top.member;
    }
  }
}

struct StringOut {
  std::string& out;

  std::string& text() { return out; }
  void string(std::string_view s) { write_string(s, out); }
  void written(std::string_view w) {
    constexpr size_t kSlack = 4096;  // for the rest of the envelope, as write_string
    if (out.size() + w.size() > out.capacity()) out.reserve(out.size() + w.size() + kSlack);
    out += w;
  }
};

}  // namespace

JsonRead parse_json(std::string_view text) {
  return Reader(text).run();
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void write_json(const Value& value, std::string& out) {
  StringOut writer{out};
  write_value(value, writer);
}

void write_json_string(std::string_view s, std::string& out) {
  write_string(s, out);
}

std::string to_json(const Value& value) {
  std::string out;
  write_json(value, out);
  return out;
}

size_t escape_chunk(std::string_view s, size_t& pos, char* out, size_t room) {
  const char* in = s.data();
  char* o = out;
  char* end = out + room;
#if defined(__SSE2__)
  // Sixty-four bytes at a time, their escapes found together and then visited in order:
  // unlike the loops below, no step waits for the one before to find where it stands.
  // A block needs room for the case of all escapes plus the overlap of the copies, and
  // the last copy may read up to 31 bytes past the block.
  constexpr size_t kBlockRoom = 64 * 6 + 32;
  while (pos + 64 + 32 <= s.size() && static_cast<size_t>(end - o) >= kBlockRoom) {
    const char* block = in + pos;
    __builtin_prefetch(block + 1024);
    uint64_t marks = escape_mask64(block);
    size_t run = 0;
    while (marks != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(marks));
      marks &= marks - 1;
      copy_run(o, block + run, k - run);
      o += k - run;
      o = write_escape(static_cast<unsigned char>(block[k]), o);
      run = k + 1;
    }
    copy_run(o, block + run, 64 - run);
    o += 64 - run;
    pos += 64;
  }
#endif
  // Eight bytes are copied whole before they are looked at; when one of them needs an
  // escape, the text is cut there and the escape written over what followed it. Without a
  // branch on whether there was one, since in escape-rich text that guess fails half the
  // time: a word without one gives k = 8 and an escape that is not counted. The room left
  // (16) covers the eight copied bytes and an escape's eight after seven; one byte more
  // than the word must be left to read.
  while (pos + 9 <= s.size() && end - o >= 16) {
    uint64_t word;
    std::memcpy(&word, in + pos, 8);
    std::memcpy(o, &word, 8);
    size_t k = first_marked(escape_marks(word));
    o += k;
    pos += k;
    unsigned char c = static_cast<unsigned char>(in[pos]);
    bool escaped = k < 8;
    std::memcpy(o, kEscapeTexts.text[c], 8);
    o += escaped ? kEscapeTexts.length[c] : 0;
    pos += escaped ? 1 : 0;
  }
  while (pos < s.size() && end - o >= 8) {
    unsigned char c = static_cast<unsigned char>(in[pos++]);
    if (kEscape.needs[c]) {
      o = write_escape(c, o);
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  return static_cast<size_t>(o - out);
}

// Builds a line: short texts are written into it, long ones are cut out as pieces of
// their own.
struct JsonLine::Builder {
  JsonLine& line;

  std::string& text() { return line.text_; }
  void string(std::string_view s) {
    if (s.size() < kLongString) {
      write_string(s, line.text_);
      return;
    }
    line.text_ += '"';
    line.refer(s, true);
    line.text_ += '"';
  }
  void written(std::string_view w) {
    if (w.size() < kLongString) {
      line.text_ += w;
      return;
    }
    line.refer(w, false);
  }
};

void JsonLine::append(const Value& value) {
  Builder builder{*this};
  write_value(value, builder);
}

void JsonLine::append_raw(std::string_view text) {
  text_ += text;
}

void JsonLine::refer(std::string_view text, bool escaped) {
  if (escaped && !buffer_) buffer_.reset(new char[kChunk]);
  pieces_.push_back(Piece{text_.size(), text, escaped});
}

bool JsonLine::send(const std::function<bool(std::string_view)>& sink) {
  size_t sent = 0;
  for (const Piece& piece : pieces_) {
    if (piece.text_end > sent &&
        !sink(std::string_view(text_).substr(sent, piece.text_end - sent))) {
      return false;
    }
    sent = piece.text_end;
    if (!piece.escaped) {
      if (!sink(piece.borrowed)) return false;
      continue;
    }
    for (size_t pos = 0; pos < piece.borrowed.size();) {
      size_t n = escape_chunk(piece.borrowed, pos, buffer_.get(), kChunk);
      if (!sink(std::string_view(buffer_.get(), n))) return false;
    }
  }
  return sent == text_.size() || sink(std::string_view(text_).substr(sent));
}

}  // namespace kestrix
