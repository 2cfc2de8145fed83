#include "text.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(Utf8Lossy, MaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"a\x81z", "a\xEF\xBF\xBDz"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      // A truncated three-byte sequence is one subpart; a bad lead byte is one each.
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogates and values above U+10FFFF are refused after the lead byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
    // The check reads ASCII eight bytes at a time: each case at every offset of a word,
    // at the end of the text and before more of it.
    for (size_t offset = 1; offset <= 17; ++offset) {
      std::string placed = std::string(offset, 'a') + in;
      EXPECT_EQ(is_valid_utf8(placed), in == out) << offset;
      EXPECT_EQ(is_valid_utf8(placed + "0123456789abcdef"), in == out) << offset;
    }
  }
}

// Well-formed and ill-formed sequences inside texts long enough to be checked sixteen
// bytes at a time, at every offset of a block.
TEST(Utf8Valid, LongTextsAtEveryOffset) {
  const std::pair<std::string, bool> cases[] = {
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\xA9\xA9", false},
      {"\xE2\x82\xAC\x80", false},
  };
  const std::string filler =
      "ab\xC3\xA9"
      "cd\xE2\x82\xAC"
      "ef\xF0\x9F\x98\x80"
      "gh";
  for (const auto& [sequence, valid] : cases) {
    for (size_t offset = 0; offset < 40; ++offset) {
      std::string text = std::string(offset, 'x') + filler + filler + filler + filler + sequence;
      EXPECT_EQ(is_valid_utf8(text), valid) << offset;
      EXPECT_EQ(is_valid_utf8(text + filler + filler), valid) << offset;
      std::string exact_blocks = text + std::string(64 - text.size() % 16, 'y');
      EXPECT_EQ(is_valid_utf8(exact_blocks), valid) << offset;
    }
  }
}

TEST(Utf8Check, PiecesAgreeWithTheWhole) {
  const std::string texts[] = {
      std::string(300, 'a'),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(70, 'b') + "\xF0\x9F\x98\x80",
      std::string(100, 'c') + "\xF0\x9F\x98",
      std::string(90, 'd') + "\x80\x80\x80\x80\x80" + std::string(90, 'e'),
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xED\xA0\x80\xE2\x82\xAC",
  };
  for (const std::string& text : texts) {
    for (size_t step = 1; step <= 9; ++step) {
      Utf8Check check;
      for (size_t held = step; held < text.size(); held += step) {
        check.arrived(std::string_view(text).substr(0, held));
      }
      EXPECT_EQ(check.valid(text), is_valid_utf8(text)) << step;
    }
  }
}

TEST(TrimWhiteSpace, UnicodeProperty) {
  const std::pair<std::string, std::string> cases[] = {
      {"  x  ", "x"},
      {"\r\n42\r\n", "42"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
      {"\xC2\x85\t\v\f", ""},
      {"a b", "a b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace kestrix
