#include <gtest/gtest.h>

#include "text.h"

namespace kestrix {
namespace {

TEST(LowerCase, DefaultFullMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"SHUTDOWN /S", "shutdown /s"},
      {"MixedCase 123 -_|", "mixedcase 123 -_|"},
      {"M\u212AFS", "mkfs"},                // the Kelvin sign is a k
      {"\u0130stanbul", "i\u0307stanbul"},  // one character becomes two
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"STRASSE \u1E9E", "strasse \u00DF"},
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},
      {"\u13A0", "\uAB70"},  // Cherokee capitals map outside their block
      {"\uAB70", "\uAB70"},
      {"\U00010400", "\U00010428"},  // outside the Basic Multilingual Plane
      {"\u2160", "\u2170"},          // Roman numerals are cased too
      {"A\xFFz", "a\uFFFDz"},        // ill-formed input reads as U+FFFD
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_case(in), out) << in;
}

TEST(LowerCase, FinalSigma) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u03A3", "\u03C3"},                            // alone: not final
      {"\u0391\u03A3", "\u03B1\u03C2"},                // after a letter, at the end
      {"\u03A3\u0391", "\u03C3\u03B1"},                // at the start
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},    // inside a word
      {"\u0391\u03A3 \u0391", "\u03B1\u03C2 \u03B1"},  // before a space
      {"\u0391\u03A3.", "\u03B1\u03C2."},
      // Case-ignorable characters are looked through on both sides.
      {"\u0391'\u03A3", "\u03B1'\u03C2"},
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
      {"\u0391\u0301\u03A3\u0301", "\u03B1\u0301\u03C2\u0301"},
      {"1\u03A3", "1\u03C3"},
      {"\u03A3\u03A3", "\u03C3\u03C2"},
      {"\u0391\u03A3\u03A3\u0391", "\u03B1\u03C3\u03C3\u03B1"},
      // U+02B0 is cased and case-ignorable; it is looked through, not taken as a letter.
      {"\u02B0\u03A3", "\u02B0\u03C3"},
      {"\u0391\u03A3\u02B0", "\u03B1\u03C2\u02B0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_case(in), out) << in;
}

}  // namespace
}  // namespace kestrix
