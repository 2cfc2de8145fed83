/*
 * Lower-cases UTF-8 text code point by code point. The input is first made well-formed by
 * utf8_lossy and then decoded into a vector, so that capital sigma can look at its neighbours on
 * both sides. ASCII letters are shifted directly, capital sigma becomes the final or the ordinary
 * small sigma, and every other code point takes its table mapping, which may be several code
 * points, or stays unchanged. The tables are searched by binary search, so each must be sorted.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "text.h"
#include "unicode_lower_table.h"

namespace kestrix {

namespace {

constexpr uint32_t kCapitalSigma = 0x03A3;
constexpr uint32_t kSmallSigma = 0x03C3;
constexpr uint32_t kFinalSigma = 0x03C2;

bool in_ranges(const unicode::CodeRange* ranges, size_t count, uint32_t cp) {
  const unicode::CodeRange* end = ranges + count;
  const unicode::CodeRange* it = std::upper_bound(
      ranges, end, cp, [](uint32_t c, const unicode::CodeRange& r) { return c < r.first; });
  // upper_bound finds the first range starting above cp, so only the range before it can hold cp;
  // this requires sorted ranges that do not overlap.
  return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(uint32_t cp) {
  return in_ranges(unicode::kCasedRanges, unicode::kCasedRangeCount, cp);
}

bool is_case_ignorable(uint32_t cp) {
  return in_ranges(unicode::kCaseIgnorableRanges, unicode::kCaseIgnorableRangeCount, cp);
}

const unicode::LowerMapping* mapping_of(uint32_t cp) {
  const unicode::LowerMapping* begin = unicode::kLowerMappings;
  const unicode::LowerMapping* end = begin + unicode::kLowerMappingCount;
  const unicode::LowerMapping* it = std::lower_bound(
      begin, end, cp, [](const unicode::LowerMapping& m, uint32_t c) { return m.from < c; });
  // A code point without an entry returns null and is copied unchanged by lower_case.
  return it != end && it->from == cp ? it : nullptr;
}

// Decodes well-formed UTF-8.
std::vector<uint32_t> code_points(std::string_view text) {
  std::vector<uint32_t> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

// Whether the first character that is not case-ignorable, walking from cps[i] in steps of
// step, is cased. A character that is both counts as case-ignorable and is skipped, as
// ICU's root locale does.
bool cased_beyond_ignorables(const std::vector<uint32_t>& cps, size_t i, int step) {
  for (;;) {
    // Reaching either end of the text counts as no cased character.
    if (step < 0 ? i == 0 : i + 1 >= cps.size()) return false;
    i = step < 0 ? i - 1 : i + 1;
    if (is_case_ignorable(cps[i])) continue;
    return is_cased(cps[i]);
  }
}

bool is_final_sigma(const std::vector<uint32_t>& cps, size_t i) {
  // Example: in "ΟΔΟΣ" the last Σ has a cased letter before it and none after, so it becomes ς; a
  // lone "Σ" becomes σ.
  return cased_beyond_ignorables(cps, i, -1) && !cased_beyond_ignorables(cps, i, +1);
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::vector<uint32_t> cps = code_points(utf8_lossy(text));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t cp = cps[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (cp == kCapitalSigma) {
      append_utf8(is_final_sigma(cps, i) ? kFinalSigma : kSmallSigma, out);
    } else if (const unicode::LowerMapping* m = mapping_of(cp)) {
      for (uint32_t to : m->to) {
        // Zero entries pad mappings that are shorter than the array and are skipped.
        if (to != 0) append_utf8(to, out);
      }
    } else {
      append_utf8(cp, out);
    }
  }
  return out;
}

}  // namespace kestrix
