// What both targets share of the host facts: the rules for environment names and entries
// and the reading of "host:port" texts. Each target supplies the environment itself, the
// strict numeric address parse and the resolver.
#include "host.h"

#include <charconv>
#include <cstring>

namespace kestrix::platform {

namespace {

// An entry's name ends at the first "=" after its first character: Windows keeps the
// per-drive current directories under names such as "=C:", and a POSIX name may begin
// with "=" in the same way. An entry with no such "=" has no name.
bool split_entry(std::string_view entry, std::string_view& name, std::string_view& value) {
  if (entry.empty()) return false;
  size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return false;
  name = entry.substr(0, eq);
  value = entry.substr(eq + 1);
  return true;
}

std::optional<uint16_t> read_port(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Drops a numeric zone ("%3") from a bracketed IPv6 text: the address stands without it.
// A zone that is not a decimal number fitting 32 bits leaves the text unread.
std::optional<std::string_view> without_zone(std::string_view inner) {
  size_t percent = inner.find('%');
  if (percent == std::string_view::npos) return inner;
  std::string_view zone = inner.substr(percent + 1);
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
  if (zone.empty() || ec != std::errc() || end != zone.data() + zone.size()) return std::nullopt;
  return inner.substr(0, percent);
}

std::optional<IpAddress> numeric_address(IpAddress::Family family, const std::string& text) {
  IpAddress ip;
  ip.family = family;
  if (!target::parse_numeric(family, text, ip.bytes.data())) return std::nullopt;
  return ip;
}

// "a.b.c.d:p", "[v6]:p" or "[v6%zone]:p" read without a lookup; the targets take only the
// strict numeric forms (no octal, no shortened IPv4).
std::optional<IpAddress> literal_socket_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !read_port(text.substr(colon + 1))) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::optional<std::string_view> address = without_zone(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    return numeric_address(IpAddress::Family::v6, std::string(*address));
  }
  return numeric_address(IpAddress::Family::v4, std::string(host));
}

}  // namespace

IpAddress ip_address(IpAddress::Family family, const void* bytes) {
  IpAddress ip;
  ip.family = family;
  std::memcpy(ip.bytes.data(), bytes, family == IpAddress::Family::v4 ? 4 : 16);
  return ip;
}

std::optional<std::string> env_var(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=', 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return target::env_value(name);
}

std::vector<EnvVar> env_vars() {
  std::vector<EnvVar> vars;
  for (const std::optional<std::string>& entry : target::env_entries()) {
    std::string_view name, value;
    if (!entry || !split_entry(*entry, name, value)) continue;
    vars.push_back({std::string(name), std::string(value)});
  }
  return vars;
}

std::vector<IpAddress> resolve_socket_addresses(std::string_view text) {
  if (auto literal = literal_socket_address(text)) return {*literal};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::optional<uint16_t> port = read_port(text.substr(colon + 1));
  std::string host(text.substr(0, colon));
  if (!port || host.find('\0') != std::string::npos) return {};
  return target::lookup_host(host, *port);
}

}  // namespace kestrix::platform
