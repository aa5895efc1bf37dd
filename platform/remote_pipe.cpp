#include "platform/remote_pipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/little_endian.h"
#include "platform/pipe_network.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// How long an opener waits for the connection (the answer: PipeStream).
constexpr int kConnectTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
          .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Sends or receives exactly n bytes before the deadline.
bool Transfer(int fd, void* buffer, size_t n, bool sending, Clock::time_point deadline) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t count = sending
                        ? send(fd, bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                        : recv(fd, bytes + done, n - done, MSG_DONTWAIT);
    if (count > 0) {
      done += static_cast<size_t>(count);
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, sending ? POLLOUT : POLLIN, deadline)) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<PipeStream> OpenRemotePipe(const PipeName& name, PipeOpenMode mode,
                                           const RegistrySnapshot* registry) {
  if (name.name.empty() || name.name.size() > kMaxRemotePipeNameBytes) {
    SetLastSystemError(kErrorInvalidName);
    return nullptr;
  }
  std::optional<std::string> address = ResolveComputerAddress(name.host);
  if (!address) {
    SetLastSystemError(kErrorBadNetPath);
    return nullptr;
  }
  const PipeNetworkSettings settings = registry != nullptr
                                           ? ReadPipeNetworkSettings(*registry)
                                           : ReadPipeNetworkSettings();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, address->c_str(), &target.sin_addr) != 1) {
    SetLastSystemError(kErrorBadNetPath);
    return nullptr;
  }

  // Blocking, as the pipe stream wants it; the handshake below never waits in a call.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  auto fail = [fd](uint32_t code) {
    close(fd);
    SetLastSystemError(code);
    return nullptr;
  };
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A computer with a bind address of its own speaks from it, so that the listener
  // sees which computer a connection comes from (several simulated computers share
  // one host).
  if (!settings.bind_address.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, settings.bind_address.c_str(), &source.sin_addr) == 1) {
      // The port is chosen by connect, which may reuse one that an earlier
      // connection to another peer left in TIME_WAIT; a port chosen by bind may not,
      // and with thousands of recent connections bind searches long or fails.
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
  }

  // Connect with a time-out: a blocking connect gives up when the send time-out
  // passes. A refusal proves the computer answered and only the listener is missing,
  // which is "no such pipe" to the opener; a silent or unreachable host is "network
  // path not found".
  auto connect_failure = [](int error) {
    return error == ECONNREFUSED ? kErrorFileNotFound : kErrorBadNetPath;
  };
  const auto connect_deadline =
      Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  timeval limit{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    // Interrupted, the connect goes on by itself: wait for its outcome.
    if (errno != EINTR) return fail(connect_failure(errno));
    if (!WaitReady(fd, POLLOUT, connect_deadline)) return fail(kErrorBadNetPath);
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return fail(kErrorBadNetPath);
    }
    if (error != 0) return fail(connect_failure(error));
  }

  std::string request(8, '\0');
  StoreLe32(reinterpret_cast<unsigned char*>(request.data()), kPipeOpenMagic);
  StoreLe32(reinterpret_cast<unsigned char*>(request.data()) + 4,
            static_cast<uint32_t>(name.name.size()));
  request += name.name;
  PipePeer peer;
  peer.remote = true;
  peer.address = *address;
  if (mode == PipeOpenMode::kAnswerWithFirstRead) {
    auto stream = std::make_unique<PipeStream>(fd, peer);
    // Later writes of the stream wait as long as their caller says.
    stream->ClearSendTimeoutWhenMet();
    stream->DeferOpenAnswer(std::move(request));
    return stream;
  }
  auto answer_deadline =
      Clock::now() + std::chrono::milliseconds(PipeStream::kOpenAnswerTimeoutMs);
  if (!Transfer(fd, request.data(), request.size(), true, answer_deadline)) {
    return fail(kErrorBadNetPath);
  }
  unsigned char answer[4];
  if (!Transfer(fd, answer, sizeof answer, false, answer_deadline)) {
    return fail(kErrorBadNetPath);
  }
  const uint32_t status = LoadLe32(answer);
  if (status != 0) return fail(status);
  auto stream = std::make_unique<PipeStream>(fd, peer);
  stream->ClearSendTimeoutWhenMet();
  return stream;
}

}  // namespace orv::platform
