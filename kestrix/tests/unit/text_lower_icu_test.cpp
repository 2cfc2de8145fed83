// lower_case against ICU's u_strToLower in the root locale, for every code point alone and
// in the contexts that decide final sigma.
#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <vector>

#include "text.h"

namespace kestrix {
namespace {

// Encodes the code points as UTF-16, lowers them with ICU in the root locale and converts the
// result to UTF-8. Any ICU failure returns a marker text, so it shows up as a mismatch.
std::string icu_lower(const std::vector<UChar32>& cps) {
  std::u16string src;
  for (UChar32 cp : cps) {
    if (cp > 0xFFFF) {
      src += static_cast<char16_t>(U16_LEAD(cp));
      src += static_cast<char16_t>(U16_TRAIL(cp));
    } else {
      src += static_cast<char16_t>(cp);
    }
  }
  // No context holds more than four code points, so 64 units leave room for mappings that lengthen
  // the text.
  UChar lowered[64];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered, 64, reinterpret_cast<const UChar*>(src.data()),
                           static_cast<int32_t>(src.size()), "", &status);
  if (U_FAILURE(status)) return "<icu error>";
  char utf8[256];
  int32_t len = 0;
  u_strToUTF8(utf8, sizeof utf8, &len, lowered, n, &status);
  if (U_FAILURE(status)) return "<icu error>";
  return std::string(utf8, static_cast<size_t>(len));
}

std::string utf8_of(const std::vector<UChar32>& cps) {
  std::string out;
  for (UChar32 cp : cps) {
    char buf[4];
    int32_t i = 0;
    UBool error = false;
    U8_APPEND(buf, i, 4, cp, error);
    if (error) return "<bad code point>";
    out.append(buf, static_cast<size_t>(i));
  }
  return out;
}

std::string hex_of(const std::vector<UChar32>& cps) {
  std::string out;
  char buf[16];
  for (UChar32 cp : cps) {
    snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

// Each code point is tried alone, before a capital sigma, between capital alpha and sigma, and
// after alpha and sigma, both at the end and before a small alpha. These surroundings decide
// whether sigma lowers to its final form.
TEST(LowerCaseAgainstIcu, EveryCodePointInEveryFinalSigmaContext) {
  constexpr UChar32 kSigma = 0x03A3;
  constexpr UChar32 kAlpha = 0x0391;
  size_t mismatches = 0;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    const std::vector<UChar32> contexts[] = {
        {cp},
        {cp, kSigma},
        {kAlpha, cp, kSigma},
        {kAlpha, kSigma, cp},
        {kAlpha, kSigma, cp, 0x03B1},
    };
    for (const auto& text : contexts) {
      std::string expected = icu_lower(text);
      std::string actual = lower_case(utf8_of(text));
      // Every mismatch is counted, but only the first 20 are printed, since the loop covers over a
      // million code points.
      if (actual != expected && ++mismatches <= 20) {
        ADD_FAILURE() << "U+" << hex_of(text) << ": ICU gives " << expected << ", we give "
                      << actual;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace kestrix
