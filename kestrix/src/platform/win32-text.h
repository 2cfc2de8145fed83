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

/// A system name or path kept exactly: UTF-8, except that an unpaired surrogate is
/// written as the three bytes its code point would take, so that wide_from_exact gives
/// the same UTF-16 back.
std::string exact_from_wide(std::wstring_view wide);

/// The UTF-16 of an exact text (see exact_from_wide); any other ill-formed part reads as
/// U+FFFD.
std::wstring wide_from_exact(std::string_view exact);

/// An exact text as UTF-8, each encoded surrogate and each ill-formed part replaced by
/// U+FFFD.
std::string utf8_from_exact(std::string_view exact);

/// The form of path to hand a wide file-system call: unchanged while its full form stays
/// short of the classic length limits, else the full path behind the extended-length
/// prefix ("\\?\" or "\\?\UNC\"), which lifts them. Texts that carry a "\\?\" or "\\.\"
/// prefix already are kept as they are.
std::wstring api_path(std::wstring_view path);

}  // namespace kestrix
