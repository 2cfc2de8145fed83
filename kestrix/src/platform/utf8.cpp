#include "utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace kestrix {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The end of the run of ASCII bytes from s[i], found eight bytes at a time: texts are
// mostly ASCII, and the byte-wise check costs several times as much.
size_t ascii_run_end(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Length of the well-formed prefix of a UTF-8 sequence starting at s[i]: the full
// sequence length when it is complete, else how many bytes form its longest valid start
// (at least 1), which is one maximal subpart to replace.
size_t sequence_at(std::string_view s, size_t i, bool& complete) {
  unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) {
    complete = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 1;
  }
  size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
  }
  complete = k == need;
  return k;
}

bool valid_utf8_scalar(std::string_view bytes) {
  // ASCII is passed over eight bytes at a time, a run of other characters checked in one
  // tight loop.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      uint64_t high = word & 0x8080808080808080u;
      if (high == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p += std::countr_zero(high) / 8;
      } else {
        p += std::countl_zero(high) / 8;
      }
    } else if (*p < 0x80) {
      ++p;
      continue;
    }
    while (p < end) {
      unsigned char c = *p;
      if (c < 0x80) break;
      size_t left = static_cast<size_t>(end - p);
      if (c < 0xC2) return false;
      if (c < 0xE0) {
        if (left < 2 || !continuation(p[1])) return false;
        p += 2;
      } else if (c < 0xF0) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return false;
        p += 3;
      } else if (c < 0xF5) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) {
          return false;
        }
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return false;
        p += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

#if defined(__x86_64__)

// The check of sixteen bytes at a time by table lookups (after Keiser and Lemire,
// "Validating UTF-8 in less than one instruction per byte"): each pair of adjacent bytes
// is classified by three 16-entry tables, so a whole block is checked without branches.
// SSSE3 (for the byte shuffle) is on every x86-64 processor made since about 2006, but
// not in the baseline the program is built for, so it is asked for at run time.
constexpr uint8_t kTooShort = 1 << 0;      // a lead byte or ASCII followed by a lead or ASCII
constexpr uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 followed by 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 followed by 90..BF, or F5..FF
constexpr uint8_t kSurrogate = 1 << 4;     // ED followed by A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0 or C1 followed by a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF followed by 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 followed by 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // two continuations in a row
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i nibble_lookup(const uint8_t (&table)[16],
                                                              __m128i nibbles) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), nibbles);
}

struct BlockCheck {
  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i incomplete = _mm_setzero_si128();
};

__attribute__((target("ssse3"))) inline void check_block(BlockCheck& c, __m128i input) {
  // clang-format off
  static constexpr uint8_t kByte1High[16] = {
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      kCarry | kOverlong2,
      kCarry,
      kCarry,
      kCarry | kTooLarge,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000};
  static constexpr uint8_t kByte2High[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort};
  // The largest byte that may stand in each of the last three places without a
  // continuation being due in the next block.
  static constexpr uint8_t kLastMax[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1,
                                           0xC0 - 1};
  // clang-format on
  if (_mm_movemask_epi8(input) == 0) {
    // All ASCII: wrong only when the block before left a sequence unfinished.
    c.error = _mm_or_si128(c.error, c.incomplete);
    c.previous = input;
    c.incomplete = _mm_setzero_si128();
    return;
  }
  const __m128i low = _mm_set1_epi8(0x0F);
  __m128i prev1 = _mm_alignr_epi8(input, c.previous, 15);
  __m128i byte_1_high = nibble_lookup(kByte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), low));
  __m128i byte_1_low = nibble_lookup(kByte1Low, _mm_and_si128(prev1, low));
  __m128i byte_2_high = nibble_lookup(kByte2High, _mm_and_si128(_mm_srli_epi16(input, 4), low));
  __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
  // Third and fourth bytes of a sequence: two continuations in a row are right exactly
  // where a three- or four-byte lead stands two or three places before.
  __m128i prev2 = _mm_alignr_epi8(input, c.previous, 14);
  __m128i prev3 = _mm_alignr_epi8(input, c.previous, 13);
  __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  c.error = _mm_or_si128(c.error, _mm_xor_si128(must_continue, special));
  c.incomplete = _mm_subs_epu8(input, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastMax)));
  c.previous = input;
}

__attribute__((target("ssse3"))) bool valid_utf8_blocks(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  BlockCheck c;
  auto clean = [](const BlockCheck& check) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(check.error, _mm_setzero_si128())) == 0xFFFF;
  };
  size_t i = 0;
  // A file that is not text shows it early: the error is looked at every 64 KiB. The
  // prefetch matters: without it the check waited on memory three times as long as it
  // computed on some machines.
  for (; i + 16 <= n; i += 16) {
    __builtin_prefetch(p + i + 1024);
    check_block(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if ((i & 0xFFFF) == 0 && !clean(c)) return false;
  }
  if (i < n) {
    // The rest, padded with NUL bytes: a sequence cut short by the end meets ASCII.
    alignas(16) char last[16] = {};
    std::memcpy(last, p + i, n - i);
    check_block(c, _mm_load_si128(reinterpret_cast<const __m128i*>(last)));
  }
  c.error = _mm_or_si128(c.error, c.incomplete);
  return clean(c);
}

bool has_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

#endif

}  // namespace

void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t run = i;
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        i = ascii_run_end(bytes, i);
        continue;
      }
      bool complete;
      size_t len = sequence_at(bytes, i, complete);
      if (!complete) break;
      i += len;
    }
    out.append(bytes.data() + run, i - run);
    if (i < bytes.size()) {
      bool complete;
      i += sequence_at(bytes, i, complete);
      out += kReplacement;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
#if defined(__x86_64__)
  // Below a few blocks the plain loop is as fast.
  if (bytes.size() >= 64 && has_ssse3()) return valid_utf8_blocks(bytes);
#endif
  return valid_utf8_scalar(bytes);
}

void Utf8Check::arrived(std::string_view held) {
  if (!valid_ || held.size() < checked_ + 4) return;
  // Well-formed text splits into well-formed parts at any byte that is no continuation,
  // and one such byte is among any four of a well-formed text; where none is, the text is
  // ill-formed and stays so wherever it is cut.
  size_t end = held.size() - 1;
  while (end > held.size() - 4 && (static_cast<unsigned char>(held[end]) & 0xC0) == 0x80) --end;
  valid_ = is_valid_utf8(held.substr(checked_, end - checked_));
  checked_ = end;
}

bool Utf8Check::valid(std::string_view held) {
  return valid_ && is_valid_utf8(held.substr(checked_));
}

}  // namespace kestrix
