// Text rules shared by the command line, child output, file names and name filters.
#pragma once

#include <string>
#include <string_view>

// The decoding and validation themselves live in the platform layer, which needs them too.
#include "platform/utf8.h"

namespace kestrix {

/// text without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

/// Unicode default full lower-casing of UTF-8 text (locale-independent, final sigma
/// included); ill-formed input is read as utf8_lossy reads it.
std::string lower_case(std::string_view text);

}  // namespace kestrix
