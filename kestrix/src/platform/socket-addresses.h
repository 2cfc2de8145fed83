// The addresses of a resolver's answer, for the two host target files: both systems lay
// the answer out as RFC 3493 describes, under their own names for the list. Each file
// includes its socket headers before this one.
#pragma once

#include <vector>

#include "host.h"

namespace kestrix::platform {

/// Hints that ask the resolver for stream-socket addresses of any family.
template <class AddressInfo>
AddressInfo stream_socket_hints() {
  AddressInfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

/// The IPv4 and IPv6 addresses of the answer list, in its order, after which the list is
/// given back with release; entries of another family or too short for theirs are left out.
template <class AddressInfo, class Release>
std::vector<IpAddress> take_addresses(AddressInfo* list, Release release) {
  std::vector<IpAddress> addresses;
  for (const AddressInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      auto* v4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addresses.push_back(ip_address(IpAddress::Family::v4, &v4->sin_addr));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      auto* v6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      addresses.push_back(ip_address(IpAddress::Family::v6, &v6->sin6_addr));
    }
  }
  release(list);
  return addresses;
}

}  // namespace kestrix::platform
