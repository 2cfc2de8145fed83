#include "win32-text.h"

#include <cstdint>

#include "../text.h"

namespace kestrix {

namespace {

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

// Converts; returns false at the first unpaired surrogate when strict.
bool convert(std::wstring_view w, std::string& out, bool strict) {
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t u = static_cast<uint16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      uint32_t low = static_cast<uint16_t>(w[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return false;
      u = 0xFFFD;
    }
    append_utf8(u, out);
  }
  return true;
}

}  // namespace

std::string utf8_from_wide(std::wstring_view wide) {
  std::string out;
  convert(wide, out, false);
  return out;
}

std::optional<std::string> utf8_from_wide_strict(std::wstring_view wide) {
  std::string out;
  if (!convert(wide, out, true)) return std::nullopt;
  return out;
}

std::wstring wide_from_utf8(std::string_view utf8) {
  std::string clean = is_valid_utf8(utf8) ? std::string(utf8) : utf8_lossy(utf8);
  std::wstring out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    uint32_t cp;
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

}  // namespace kestrix
