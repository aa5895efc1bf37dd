// Helpers for tests that start real programs: a free TCP port for a pipe network and
// polling with a deadline instead of fixed sleeps. See also
// platform/scoped_machine_root.h for a fresh machine root.
//
// Thread safety: the functions keep no state; any thread.
#ifndef ORVALLINE_PLATFORM_TEST_SUPPORT_H_
#define ORVALLINE_PLATFORM_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace orv::testing {

// A TCP port that was free a moment ago on every address; 0 when no socket could be
// made. Picked below the kernel's range of ephemeral ports (32768 and up by default),
// where no outgoing connection of a test running meanwhile can take it before the
// program under test binds it; the kernel's own pick only when that range is full.
inline uint16_t PickFreePort() {
  constexpr uint32_t kFirst = 20000;
  constexpr uint32_t kCount = 12000;
  const uint32_t seed =
      static_cast<uint32_t>(getpid()) * 2654435761u ^
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  auto bindable = [](uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
  };
  for (uint32_t attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(kFirst + (seed + attempt * 7919u) % kCount);
    if (bindable(port)) return port;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Polls `condition` every 10 ms until it holds (true) or `timeout` passes (false).
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orv::testing

#endif  // ORVALLINE_PLATFORM_TEST_SUPPORT_H_
