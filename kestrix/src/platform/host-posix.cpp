#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host.h"
#include "socket-addresses.h"
#include "utf8.h"

extern char** environ;

namespace kestrix::platform::target {

std::optional<std::string> env_value(std::string_view name) {
  if (environ == nullptr) return std::nullopt;
  // Walking the block rather than calling getenv: getenv("A=B") would match the variable A.
  // A valid name has no "=" after its first character, so the entry that starts with the
  // name and "=" is the one whose name it is.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.size() <= name.size() || text.substr(0, name.size()) != name ||
        text[name.size()] != '=') {
      continue;
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> env_entries() {
  std::vector<std::optional<std::string>> entries;
  if (environ == nullptr) return entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (is_valid_utf8(text)) {
      entries.emplace_back(text);
    } else {
      entries.emplace_back();
    }
  }
  return entries;
}

bool parse_numeric(IpAddress::Family family, const std::string& text, uint8_t* bytes) {
  return inet_pton(family == IpAddress::Family::v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

std::vector<IpAddress> lookup_host(const std::string& host, uint16_t port) {
  addrinfo hints = stream_socket_hints<addrinfo>();
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
  return take_addresses(list, freeaddrinfo);
}

}  // namespace kestrix::platform::target
