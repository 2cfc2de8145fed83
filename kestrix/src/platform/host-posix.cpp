#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <charconv>

#include "host.h"
#include "utf8.h"

extern char** environ;

namespace kestrix::platform {

namespace {

// An entry's name ends at the first "=" after its first character, so that a name may
// begin with "=" as Windows allows; an entry with no such "=" has no name.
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

IpAddress from_v4(const in_addr& a) {
  IpAddress ip;
  ip.family = IpAddress::Family::v4;
  memcpy(ip.bytes.data(), &a, 4);
  return ip;
}

IpAddress from_v6(const in6_addr& a) {
  IpAddress ip;
  ip.family = IpAddress::Family::v6;
  memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

// "a.b.c.d:p", "[v6]:p" or "[v6%zone]:p" read without a lookup; inet_pton takes only the strict numeric
// forms (no octal, no shortened IPv4).
std::optional<IpAddress> literal_socket_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !read_port(text.substr(colon + 1))) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::optional<std::string_view> address = without_zone(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    std::string inner(*address);
    in6_addr a6;
    if (inner.find('\0') == std::string::npos && inet_pton(AF_INET6, inner.c_str(), &a6) == 1) {
      return from_v6(a6);
    }
    return std::nullopt;
  }
  std::string plain(host);
  in_addr a4;
  if (plain.find('\0') == std::string::npos && inet_pton(AF_INET, plain.c_str(), &a4) == 1) {
    return from_v4(a4);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=', 1) != std::string_view::npos || environ == nullptr) {
    return std::nullopt;
  }
  // Walking the block rather than calling getenv: getenv("A=B") would match the variable A.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view entry_name, value;
    if (!split_entry(*entry, entry_name, value) || entry_name != name) continue;
    if (!is_valid_utf8(entry_name) || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<EnvVar> env_vars() {
  std::vector<EnvVar> vars;
  if (environ == nullptr) return vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view name, value;
    if (!split_entry(*entry, name, value)) continue;
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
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

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(*port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
  std::vector<IpAddress> addresses;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      addresses.push_back(from_v4(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      addresses.push_back(from_v6(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr));
    }
  }
  freeaddrinfo(list);
  return addresses;
}

}  // namespace kestrix::platform
