// Text rules shared by the command line, child output, file names and name filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix {

/// bytes read as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Appends the UTF-8 form of the code point cp to out.
void append_utf8(uint32_t cp, std::string& out);

/// Whether bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// text without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

/// Unicode default full lower-casing of UTF-8 text (locale-independent, final sigma
/// included); ill-formed input is read as utf8_lossy reads it.
std::string lower_case(std::string_view text);

}  // namespace kestrix
