// winsock2.h must come before windows.h, which would bring in the older winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <charconv>
#include <cstring>

#include "host.h"
#include "win32-text.h"

namespace kestrix::platform {

namespace {

// An entry's name ends at the first "=" after its first character: the system keeps the
// per-drive current directories under names such as "=C:".
bool split_entry(std::wstring_view entry, std::wstring_view& name, std::wstring_view& value) {
  if (entry.empty()) return false;
  size_t eq = entry.find(L'=', 1);
  if (eq == std::wstring_view::npos) return false;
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
  std::memcpy(ip.bytes.data(), &a, 4);
  return ip;
}

IpAddress from_v6(const in6_addr& a) {
  IpAddress ip;
  ip.family = IpAddress::Family::v6;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

// "a.b.c.d:p", "[v6]:p" or "[v6%zone]:p" read without a lookup; InetPtonW takes only the strict numeric
// forms (no octal, no shortened IPv4).
std::optional<IpAddress> literal_socket_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !read_port(text.substr(colon + 1))) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::optional<std::string_view> address = without_zone(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    std::wstring inner = wide_from_utf8(*address);
    in6_addr a6;
    if (InetPtonW(AF_INET6, inner.c_str(), &a6) == 1) return from_v6(a6);
    return std::nullopt;
  }
  std::wstring plain = wide_from_utf8(host);
  in_addr a4;
  if (InetPtonW(AF_INET, plain.c_str(), &a4) == 1) return from_v4(a4);
  return std::nullopt;
}

// Winsock must be started once before its resolver answers; it stays up until the
// process ends.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=', 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also returns 0, so only a fresh last error tells absence apart.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
      value.clear();
      break;
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.assign(n, L'\0');
  }
  return utf8_from_wide_strict(value);
}

std::vector<EnvVar> env_vars() {
  std::vector<EnvVar> vars;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return vars;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view name, value;
    if (!split_entry(entry, name, value)) continue;
    std::optional<std::string> name_text = utf8_from_wide_strict(name);
    std::optional<std::string> value_text = utf8_from_wide_strict(value);
    if (!name_text || !value_text) continue;
    vars.push_back({std::move(*name_text), std::move(*value_text)});
  }
  FreeEnvironmentStringsW(block);
  return vars;
}

std::vector<IpAddress> resolve_socket_addresses(std::string_view text) {
  if (auto literal = literal_socket_address(text)) return {*literal};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::optional<uint16_t> port = read_port(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port || host.find('\0') != std::string_view::npos || !winsock_ready()) return {};

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  std::wstring wide_host = wide_from_utf8(host);
  std::wstring service = std::to_wstring(*port);
  if (GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &list) != 0) return {};
  std::vector<IpAddress> addresses;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      addresses.push_back(from_v4(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      addresses.push_back(from_v6(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr));
    }
  }
  FreeAddrInfoW(list);
  return addresses;
}

}  // namespace kestrix::platform
