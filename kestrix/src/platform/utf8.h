// UTF-8 validation, lossy decoding and encoding: what the platform layer needs of the
// text rules to turn the system's names and messages into text.
#pragma once

#include <cstddef>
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

}  // namespace kestrix
