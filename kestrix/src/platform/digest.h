// Message digests, through the system's or a system library's implementation.
#pragma once

#include <string>
#include <string_view>

namespace kestrix::platform {

/// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits; throws std::bad_alloc
/// when the implementation cannot get memory.
std::string sha256_hex(std::string_view bytes);

}  // namespace kestrix::platform
