/*
 * Tests the JSON reader and writer. parse_json returns either a Value or an error text that names
 * the line and column. It allows 127 levels of nesting, keeps the last of repeated keys, and picks
 * uint, sint or real from a number's form and range. to_json writes compact text with object keys
 * in byte order, shortest round-trip doubles and minimal escapes, and escape_chunk and JsonLine
 * must give the same bytes as to_json when the output is produced in pieces.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kestrix {
namespace {

struct ReadErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, ErrorTextsAndPositions) {
  // The column is the count of characters read on the current line, so "" fails at column 0 and
  // "{} x" fails at column 4, where the x sits. Each LF starts a new line at column 0. 128 '['
  // fail at column 128, while after the five bytes of {"a": only 127 more are needed to fail at
  // column 132, because the object is a level too. "1." fails as end of input, but "1.x" is an
  // invalid number.
  const ReadErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\n  x", "key must be a string at line 2 column 3"},
      {"{,", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1 \"b\"", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals e", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
      {"\r\n\r\nx", "expected value at line 3 column 1"},
  };
  for (const auto& c : cases) {
    JsonRead read = parse_json(c.text);
    EXPECT_FALSE(read.value.has_value()) << c.text;
    EXPECT_EQ(read.error, c.error) << c.text;
  }
}

TEST(JsonReader, Values) {
  // A repeated key keeps its last value.
  EXPECT_EQ(*parse_json("{\"a\":1,\"a\":2}").value, Value(Object{{"a", Value(2u)}}));
  // Integers up to UINT64_MAX read as uint and down to INT64_MIN as sint; one step past either
  // bound falls back to a real instead of failing.
  EXPECT_EQ(parse_json("18446744073709551615").value->type(), Value::Type::uint);
  EXPECT_EQ(parse_json("18446744073709551616").value->type(), Value::Type::real);
  EXPECT_EQ(*parse_json("-9223372036854775808").value->as_int(), INT64_MIN);
  EXPECT_EQ(parse_json("-9223372036854775809").value->type(), Value::Type::real);
  EXPECT_EQ(parse_json("-5").value->type(), Value::Type::sint);
  EXPECT_EQ(parse_json("1.0").value->type(), Value::Type::real);
  EXPECT_EQ(parse_json("1e2").value->type(), Value::Type::real);
  // "-0" has no integer form that keeps its sign, so it reads as a real with the sign bit set.
  Value neg_zero = *parse_json("-0").value;
  ASSERT_NE(neg_zero.as_double(), nullptr);
  EXPECT_TRUE(std::signbit(*neg_zero.as_double()));
  // Underflow reads as 0.0, while 1e400 is refused above as out of range.
  EXPECT_EQ(*parse_json("1e-400").value->as_double(), 0.0);
  EXPECT_EQ(*parse_json(" \"\\ud83d\\ude00\\u00e9\\/\" \n").value,
            Value("\xF0\x9F\x98\x80\xC3\xA9/"));
  // 127 nested arrays is the deepest document the reader accepts.
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')).value.has_value());
  EXPECT_EQ(*parse_json("[true,false,null]").value, Value(Array{true, false, nullptr}));
}

// The deepest documents the reader takes, arrays and objects mixed, with siblings before
// and after each nested container: read, then written, they give their own text again.
TEST(JsonReader, DeepestDocumentsReadAndWriteBack) {
  for (int pattern = 0; pattern < 3; ++pattern) {
    std::string open;
    std::string close;
    for (int level = 0; level < 127; ++level) {
      // Pattern 0 nests only arrays and pattern 1 only objects. Pattern 2 puts an object on every
      // third level, starting at level 0, with arrays in between.
      bool object = pattern == 1 || (pattern == 2 && level % 3 == 0);
      if (object) {
        // Keys a, b and c are already in byte order and no spaces are used, so to_json can
        // reproduce the text exactly.
        open += "{\"a\":1,\"b\":";
        close = ",\"c\":0}" + close;
      } else {
        open += "[null,";
        close = ",\"x\"]" + close;
      }
    }
    std::string text = open + "{}" + close;
    // The innermost {} is the 128th level: one level fewer is the limit.
    JsonRead refused = parse_json(text);
    EXPECT_NE(refused.error.find("recursion limit exceeded"), std::string::npos) << pattern;
    text = open + "true" + close;
    JsonRead read = parse_json(text);
    ASSERT_TRUE(read.value.has_value()) << read.error;
    EXPECT_EQ(to_json(*read.value), text);
  }
}

struct WriteCase {
  double value;
  std::string text;
};

TEST(JsonWriter, Doubles) {
  // Integral values in fixed notation keep a ".0", as in 1234.0. From 1e-6 down and from 1e16 up
  // the form switches to an exponent, with a "+" on positive exponents. The digits are the
  // shortest that read back to the same double, so 0.1 stays "0.1".
  const WriteCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {12.5, "12.5"},
      {1234.0, "1234.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1.2346, "1.2346"},
      {0.002, "0.002"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(Value(c.value)), c.text) << c.text;
  // NaN and the infinities have no JSON form and are written as null.
  EXPECT_EQ(to_json(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_json(Value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, StringsAndOrder) {
  EXPECT_EQ(to_json(Value("q\"b\\n\n\x1f\b\f\r\t\x7f/\xC3\xA9")),
            "\"q\\\"b\\\\n\\n\\u001f\\b\\f\\r\\t\x7f/\xC3\xA9\"");
  // Keys set in any order come out sorted by bytes: "B" before "a", "a" before "ab", and in the
  // nested object "Z" before "z".
  Value v{Object{}};
  v.set("b", Value(1u));
  v.set("a", Value(Array{true, nullptr}));
  v.set("B", Value(-2));
  v.set("ab", Value(Object{{"z", Value(1.5)}, {"Z", Value("")}}));
  EXPECT_EQ(to_json(v), "{\"B\":-2,\"a\":[true,null],\"ab\":{\"Z\":\"\",\"z\":1.5},\"b\":1}");
  // The sort uses raw bytes, so the key that starts with byte 0xC3 comes after "z".
  Value high{Object{{"\xC3\xA9", Value(1u)}, {"z", Value(2u)}}};
  EXPECT_EQ(to_json(high), "{\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, WrittenTextStandsAsItIs) {
  Value v{Object{{"b", Value(WrittenJson{"[{\"x\":1},\"\\u0041\"]"})}, {"a", Value(true)}}};
  EXPECT_EQ(to_json(v), "{\"a\":true,\"b\":[{\"x\":1},\"\\u0041\"]}");
  std::string out;
  // write_json_string appends one quoted, escaped string to out.
  write_json_string("q\"\n", out);
  EXPECT_EQ(out, "\"q\\\"\\n\"");
}

// Every escape and a multibyte character at every offset of the eight-byte words.
std::string every_escape() {
  // Each unit is five bytes, one byte from 0 to 0x7F followed by four fixed bytes. Five and eight
  // share no factor, so over eight units the varying byte lands on every offset of a word; the
  // whole string is 640 bytes.
  std::string s;
  for (int c = 0; c < 0x80; ++c) {
    s += static_cast<char>(c);
    s += "ab\xC3\xA9";
  }
  return s;
}

TEST(JsonWriter, EscapeChunksJoinToTheWholeText) {
  const std::string texts[] = {"",
                               "x",
                               every_escape(),
                               every_escape().substr(5) + every_escape(),
                               std::string(1000, '\n'),
                               std::string(1000, 'z'),
                               std::string(77, 'a') + "\"" + std::string(9, 'b')};
  // Small rooms cut the text at every place; large ones let it go in blocks, with the
  // last block of a chunk or of the text left to the smaller steps.
  std::vector<size_t> rooms;
  // Rooms run from kEscapeRoom up one at a time to 24 past it, then from 400 to 1200 in steps of
  // 37.
  for (size_t room = kEscapeRoom; room <= kEscapeRoom + 24; ++room) rooms.push_back(room);
  for (size_t room = 400; room <= 1200; room += 37) rooms.push_back(room);
  for (const std::string& s : texts) {
    std::string whole = to_json(Value(s));
    for (size_t room : rooms) {
      std::string joined;
      std::string chunk(room, '\0');
      for (size_t pos = 0; pos < s.size();) {
        // escape_chunk writes the escaped form of s from pos into chunk and advances pos itself,
        // since the loop has no step of its own. It returns the number of bytes written, which
        // must be above zero and at most room.
        size_t n = escape_chunk(s, pos, chunk.data(), room);
        ASSERT_LE(n, room);
        ASSERT_GT(n, 0u);
        joined.append(chunk, 0, n);
      }
      // Once quoted, the joined chunks must equal to_json's single-pass output at every room size.
      EXPECT_EQ("\"" + joined + "\"", whole) << "room " << room;
    }
  }
}

TEST(JsonWriter, LineInPiecesEqualsTheWholeText) {
  std::string long_text = every_escape();
  while (long_text.size() < 300 * 1024) long_text += long_text;
  std::string long_written = "[" + to_json(Value(long_text)) + "]";
  // The members are a long string, an empty TextBlock with a null pointer, pre-written JSON that
  // holds a long string, and an array that ends in the long string.
  Value v{Object{{"a", Value(long_text)},
                 {"b", Value(TextBlock{std::shared_ptr<const char[]>(), 0})},
                 {"c", Value(WrittenJson{long_written})},
                 {"d", Value(Array{Value("short"), Value(long_text)})}}};
  JsonLine line;
  line.append(v);
  line.append_raw("\n");
  std::string sent;
  size_t pieces = 0;
  // send gives the callback each piece in order. Joined, the pieces must equal to_json plus the
  // appended newline, and the long members must force the line into several pieces.
  EXPECT_TRUE(line.send([&](std::string_view piece) {
    sent += piece;
    ++pieces;
    return true;
  }));
  EXPECT_EQ(sent, to_json(v) + "\n");
  EXPECT_GT(pieces, 4u);
  size_t calls = 0;
  // A callback that returns false stops the send. The first call returns true and the second
  // false, so there are exactly two calls and send reports failure.
  EXPECT_FALSE(line.send([&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace kestrix
