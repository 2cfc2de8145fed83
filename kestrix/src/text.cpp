#include "text.h"

#include <bit>
#include <cstdint>
#include <cstring>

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

// Decodes one code point at s[i] of well-formed UTF-8 and advances i.
uint32_t decode_at(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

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
  // Written for speed, since a large file is checked whole: ASCII is passed over eight
  // bytes at a time, and a run of other characters is checked in one tight loop.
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

std::string_view trim_white_space(std::string_view text) {
  // Trimming may only stop at a character boundary; the text is well-formed UTF-8.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    if (!is_white_space(decode_at(text, next))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kestrix
