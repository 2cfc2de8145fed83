/*
 * Converts text between UTF-16 and UTF-8 under three treatments of unpaired surrogates: replace
 * with U+FFFD, refuse the text, or keep them as three-byte sequences. The kept form, called exact
 * here, lets a wide name that is not valid UTF-16 reach bytes and return unchanged, since
 * wide_from_exact undoes exact_from_wide; utf8_from_exact makes well-formed UTF-8 of it. api_path
 * readies paths for the wide file calls.
 */
#include "win32-text.h"

#include <windows.h>

#include <cstdint>

#include "utf8.h"

namespace kestrix {

namespace {

// How convert treats a surrogate without its partner: replace writes U+FFFD, refuse stops, keep
// encodes the unit itself.
enum class Unpaired { replace, refuse, keep };

// Converts; returns false at the first unpaired surrogate when refusing them.
bool convert(std::wstring_view w, std::string& out, Unpaired unpaired) {
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t u = static_cast<uint16_t>(w[i]);
    // A high unit then a low one form one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A high unit last in the text, or before anything else, falls through as
    // unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      uint32_t low = static_cast<uint16_t>(w[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (unpaired == Unpaired::refuse) return false;
      if (unpaired == Unpaired::replace) u = 0xFFFD;
    }
    // Under keep, D800 comes out as ED A0 80, which well-formed UTF-8 excludes but next_code_point
    // reads back.
    append_utf8(u, out);
  }
  return true;
}

// Reads the next scalar value or encoded surrogate at i, advancing i; none for an
// ill-formed part, past which i has moved by one byte.
std::optional<uint32_t> next_code_point(std::string_view s, size_t& i) {
  // i must be below s.size(). Unlike a strict decoder this accepts encoded surrogates (ED A0..BF)
  // but rejects overlong forms through min and values above 0x10FFFF.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string utf8_from_wide(std::wstring_view wide) {
  std::string out;
  convert(wide, out, Unpaired::replace);
  return out;
}

std::optional<std::string> utf8_from_wide_strict(std::wstring_view wide) {
  std::string out;
  if (!convert(wide, out, Unpaired::refuse)) return std::nullopt;
  return out;
}

std::wstring wide_from_utf8(std::string_view utf8) {
  // Valid UTF-8 holds no surrogates and utf8_lossy's output is valid, so wide_from_exact meets
  // neither an encoded surrogate nor an ill-formed byte here.
  std::string clean = is_valid_utf8(utf8) ? std::string(utf8) : utf8_lossy(utf8);
  return wide_from_exact(clean);
}

std::string exact_from_wide(std::wstring_view wide) {
  std::string out;
  convert(wide, out, Unpaired::keep);
  return out;
}

std::wstring wide_from_exact(std::string_view exact) {
  std::wstring out;
  out.reserve(exact.size());
  for (size_t i = 0; i < exact.size();) {
    // Each byte that starts no decodable sequence becomes one U+FFFD; an encoded surrogate becomes
    // the lone unit it stands for.
    uint32_t cp = next_code_point(exact, i).value_or(0xFFFD);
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

std::string utf8_from_exact(std::string_view exact) {
  if (is_valid_utf8(exact)) return std::string(exact);
  std::string out;
  out.reserve(exact.size());
  for (size_t i = 0; i < exact.size();) {
    size_t start = i;
    std::optional<uint32_t> cp = next_code_point(exact, i);
    if (!cp) {
      // Ill-formed bytes keep the shared rule: one U+FFFD per maximal subpart.
      size_t end = i;
      while (end < exact.size()) {
        size_t probe = end;
        // The ill-formed run ends at the first byte from which a sequence decodes, an encoded
        // surrogate included, which then gets its own U+FFFD.
        if (next_code_point(exact, probe)) break;
        end = probe;
      }
      out += utf8_lossy(exact.substr(start, end - start));
      i = end;
    } else if (*cp >= 0xD800 && *cp <= 0xDFFF) {
      append_utf8(0xFFFD, out);
    } else {
      out.append(exact.substr(start, i - start));
    }
  }
  return out;
}

std::wstring api_path(std::wstring_view path) {
  // CreateDirectoryW stops at 248 units (room for an 8.3 name), the other calls at 260.
  constexpr size_t kShortLimit = 248;
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) return std::wstring(path);
  std::wstring given(path);
  // Without a buffer the call returns the size needed, terminator included; the second returns the
  // length written without it, so a result not below size means the path grew between calls and
  // the given one is kept.
  DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (size == 0) return given;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return given;
  full.resize(length);
  // A short path goes back as given, even when relative; only long ones are made absolute and
  // prefixed.
  if (full.size() < kShortLimit) return given;
  if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) return full;
  // A UNC path \\server\share\x becomes \\?\UNC\server\share\x.
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace kestrix
