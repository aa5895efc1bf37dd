// The IPv4 addresses of this computer's network interfaces (the design's interface
// list of a datagram socket).
//
// Thread safety: any thread. Failure: an empty list with the thread's last system
// error set.
#ifndef ORVALLINE_PLATFORM_NETWORK_INTERFACES_H_
#define ORVALLINE_PLATFORM_NETWORK_INTERFACES_H_

#include <string>
#include <vector>

namespace orv::platform {

struct Ipv4InterfaceAddress {
  std::string address;  // dotted text, "192.168.1.10"
  bool loopback = false;
};

// One entry per IPv4 address of an interface that is up, in the system's order.
std::vector<Ipv4InterfaceAddress> ListIpv4Interfaces();

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_NETWORK_INTERFACES_H_
