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

/// Checks a text that arrives in pieces for well-formed UTF-8, each piece soon after it
/// came, as is_valid_utf8 checks it whole.
class Utf8Check {
 public:
  /// Checks what has arrived of held (all of the text so far) but the last few bytes,
  /// which may begin a character that the next piece finishes.
  void arrived(std::string_view held);

  /// Whether held, the whole text, is well-formed UTF-8.
  bool valid(std::string_view held);

 private:
  size_t checked_ = 0;
  bool valid_ = true;
};

/// text without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

/// Unicode default full lower-casing of UTF-8 text (locale-independent, final sigma
/// included); ill-formed input is read as utf8_lossy reads it.
std::string lower_case(std::string_view text);

}  // namespace kestrix
