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
