// Facts about the host that the system operations report: the platform the program was
// built for, the process environment block and the host-name resolver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

/// The name of the platform this binary was built for, as the system operations report it.
#if defined(_WIN32)
inline constexpr std::string_view kPlatformName = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kPlatformName = "linux";
#else
#error "kestrix is built for Windows and Linux only"
#endif

/// One variable of the process environment, both texts UTF-8.
struct EnvVar {
  std::string name;
  std::string value;
};

/// The value of the environment variable name (its first entry); none when the
/// environment holds no such variable, when name cannot name one (empty, holding U+0000,
/// or "=" after its first character), or when its name or value is not valid Unicode.
std::optional<std::string> env_var(std::string_view name);

/// Every environment variable whose name and value are valid Unicode, in the order the
/// environment holds them; the others, and entries without a name, are left out.
std::vector<EnvVar> env_vars();

/// An IP address without port or zone; an IPv4 address uses the first four bytes.
struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<uint8_t, 16> bytes{};
};

/// The addresses that text of the form host ":" port stands for, in the resolver's order:
/// the address itself when text is already an IP address with a port ("a.b.c.d:p" or
/// "[v6]:p", a numeric zone dropped), else the stream-socket addresses of any family that the
/// system's resolver finds for the part before the last ":". Empty when the port is not a number
/// from 0 to 65535, the host holds U+0000, or nothing resolves. Never fails otherwise.
std::vector<IpAddress> resolve_socket_addresses(std::string_view text);

/// An address of family from its bytes in network order (4 for IPv4, 16 for IPv6).
IpAddress ip_address(IpAddress::Family family, const void* bytes);

/// What each target supplies to the shared host unit; operations use the functions above.
namespace target {

/// The value of the first entry of the environment named name, which is a valid name;
/// none when there is no such entry or its text is not valid Unicode.
std::optional<std::string> env_value(std::string_view name);

/// Each entry of the environment block, in order, as UTF-8; none for an entry that is not
/// valid Unicode.
std::vector<std::optional<std::string>> env_entries();

/// Whether text (without U+0000) spells an address in the strict numeric form of family,
/// whose bytes it then writes to bytes (room for 16).
bool parse_numeric(IpAddress::Family family, const std::string& text, uint8_t* bytes);

/// The stream-socket addresses of any family that the system's resolver finds for host
/// (without U+0000), in its order; empty when nothing resolves.
std::vector<IpAddress> lookup_host(const std::string& host, uint16_t port);

}  // namespace target

}  // namespace kestrix::platform
