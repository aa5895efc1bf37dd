/*
 * Lists the IPv4 addresses of interfaces that are up, walking the getifaddrs list in its order and
 * marking loopback ones. Entries without an address or of another family are skipped. When
 * getifaddrs fails, the list is empty and the last error is set.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "platform/system_error.h"

namespace orv::platform {

std::vector<Ipv4InterfaceAddress> ListIpv4Interfaces() {
  std::vector<Ipv4InterfaceAddress> list;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return list;
  }
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    // An address inet_ntop cannot format is skipped, not reported as a failure.
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    list.push_back({text, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(interfaces);
  return list;
}

}  // namespace orv::platform
