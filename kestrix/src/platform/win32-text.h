// UTF-8 inside, UTF-16 at each Windows call: the conversions every Win32 file uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

/// UTF-16 text as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

/// UTF-16 text as UTF-8; none when it holds an unpaired surrogate.
std::optional<std::string> utf8_from_wide_strict(std::wstring_view wide);

/// UTF-8 text as UTF-16 (ill-formed input read as U+FFFD).
std::wstring wide_from_utf8(std::string_view utf8);

}  // namespace kestrix
