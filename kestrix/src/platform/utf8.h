// UTF-8 validation, lossy decoding and encoding: what the platform layer needs of the
// text rules to turn the system's names and messages into text.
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

}  // namespace kestrix
