// winsock2.h must come before windows.h, which would bring in the older winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include "host.h"
#include "socket-addresses.h"
#include "win32-text.h"

namespace kestrix::platform::target {

namespace {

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

std::optional<std::string> env_value(std::string_view name) {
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

std::vector<std::optional<std::string>> env_entries() {
  std::vector<std::optional<std::string>> entries;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    entries.push_back(utf8_from_wide_strict(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

bool parse_numeric(IpAddress::Family family, const std::string& text, uint8_t* bytes) {
  std::wstring wide = wide_from_utf8(text);
  return InetPtonW(family == IpAddress::Family::v6 ? AF_INET6 : AF_INET, wide.c_str(), bytes) == 1;
}

std::vector<IpAddress> lookup_host(const std::string& host, uint16_t port) {
  if (!winsock_ready()) return {};
  std::wstring wide_host = wide_from_utf8(host);
  std::wstring service = std::to_wstring(port);
  ADDRINFOW hints = stream_socket_hints<ADDRINFOW>();
  ADDRINFOW* list = nullptr;
  if (GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &list) != 0) return {};
  return take_addresses(list, FreeAddrInfoW);
}

}  // namespace kestrix::platform::target
