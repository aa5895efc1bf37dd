#include "platform/pipe_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/cp932.h"
#include "platform/little_endian.h"
#include "platform/lmhosts.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

constexpr char kPipeNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";

using Clock = std::chrono::steady_clock;

// One accepted connection whose handshake is still being read.
struct PendingOpen {
  int fd = -1;
  std::string address;
  Clock::time_point deadline;
  std::vector<unsigned char> received;  // bytes of the handshake so far
};

// Answers a refused open; the caller closes the connection next. An opener may have
// sent its first request right behind the handshake. Closing a socket with unread
// bytes resets the connection, and a reset can cost the opener the answer it has not
// read yet, so what has arrived is read away first (at most a frame's worth).
void WriteRefusal(int fd, uint32_t status) {
  unsigned char bytes[4];
  StoreLe32(bytes, status);
  // Best effort: a peer that is gone simply misses the answer.
  (void)!send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
  unsigned char ignored[4096];
  for (int i = 0; i < 17; ++i) {
    if (recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) <= 0) break;
  }
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// The first IPv4 address the LMHOSTS file gives for `cp932_host`.
std::optional<std::string> LookUpLmhosts(std::string_view cp932_host) {
  for (LmhostsEntry& entry : ReadLmhostsEntries()) {
    if (!cp932::EqualsNoCase(entry.name, cp932_host)) continue;
    in_addr parsed{};
    if (inet_pton(AF_INET, entry.address.c_str(), &parsed) != 1) continue;
    return std::move(entry.address);
  }
  return std::nullopt;
}

}  // namespace

PipeNetworkSettings ReadPipeNetworkSettings() {
  return ReadPipeNetworkSettings(RegistrySnapshot::Current());
}

PipeNetworkSettings ReadPipeNetworkSettings(const RegistrySnapshot& registry) {
  PipeNetworkSettings settings;
  if (auto port = registry.GetDword(kPipeNetworkKey, "Port");
      port && *port > 0 && *port <= 65535) {
    settings.port = static_cast<uint16_t>(*port);
  }
  if (auto address = registry.GetText(kPipeNetworkKey, "BindAddress"); address) {
    settings.bind_address = Trim(*address);
  }
  return settings;
}

std::optional<std::string> ResolveComputerAddress(std::string_view cp932_host) {
  if (cp932_host.empty()) {
    SetLastSystemError(kErrorBadNetPath);
    return std::nullopt;
  }
  if (auto found = LookUpLmhosts(cp932_host)) return found;
  std::string utf8_host;
  if (!cp932::ToUtf8(cp932_host, &utf8_host)) {
    SetLastSystemError(kErrorBadNetPath);
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(utf8_host.c_str(), nullptr, &hints, &results) != 0 ||
      results == nullptr) {
    SetLastSystemError(kErrorBadNetPath);
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  freeaddrinfo(results);
  return std::string(text);
}

struct PipeNetworkListener::State {
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  std::thread thread;
  std::vector<PendingOpen> pending;

  ~State() {
    for (auto& open : pending) close(open.fd);
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      // The connection stays blocking, as the pipe stream it becomes wants it; the
      // handshake is read without waiting (MSG_DONTWAIT), so no mode switch is needed.
      int fd =
          accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a transient error: poll again
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      if (pending.size() >= kMaxPendingHandshakes) {
        // No room: the opener hears "busy" at once instead of a silent close.
        WriteRefusal(fd, kErrorPipeBusy);
        close(fd);
        continue;
      }
      MakeRoomFor(text);
      // TCP_NODELAY comes from the listening socket.
      pending.push_back(PendingOpen{
          fd, text, Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs), {}});
      // An opener sends its handshake as soon as it is connected, so it is often here
      // already: taken at once, it costs no further turn of the poll loop.
      if (Advance(pending.back())) pending.pop_back();
    }
  }

  // One address holds at most kMaxPendingHandshakesPerAddress places. Before a new
  // connection from `address` is added, the handshakes of that address that have
  // arrived meanwhile are taken; if it still holds its share, its oldest pending
  // connection is closed. So a burst of real opens is served and a flood of silent
  // ones only costs its own sender.
  void MakeRoomFor(const std::string& address) {
    size_t same_address = 0;
    for (const PendingOpen& open : pending) same_address += open.address == address;
    if (same_address < kMaxPendingHandshakesPerAddress) return;
    std::vector<PendingOpen> kept;
    kept.reserve(pending.size());
    same_address = 0;
    for (PendingOpen& open : pending) {
      if (open.address == address && Advance(open)) continue;
      kept.push_back(std::move(open));
      if (kept.back().address == address) ++same_address;
    }
    pending = std::move(kept);
    if (same_address < kMaxPendingHandshakesPerAddress) return;
    auto oldest =
        std::find_if(pending.begin(), pending.end(),
                     [&](const PendingOpen& open) { return open.address == address; });
    if (oldest != pending.end()) {
      close(oldest->fd);
      pending.erase(oldest);
    }
  }

  // Reads what has arrived; returns true when the connection is finished with (handed
  // over or closed) and must leave the pending list. Bytes behind the handshake (an
  // opener that sends its first request with it) are read in the same call, up to
  // PipeStream::kMaxPreloaded of them, and go with the connection.
  bool Advance(PendingOpen& open) {
    unsigned char chunk[8 + kMaxRemotePipeNameBytes + PipeStream::kMaxPreloaded];
    for (;;) {
      const size_t have = open.received.size();
      const size_t wanted = have < 8 ? 8 : 8 + LoadLe32(open.received.data() + 4);
      if (have >= wanted) break;
      ssize_t got =
          recv(open.fd, chunk, wanted - have + PipeStream::kMaxPreloaded, MSG_DONTWAIT);
      if (got == 0) {
        close(open.fd);
        return true;
      }
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        close(open.fd);
        return true;
      }
      open.received.insert(open.received.end(), chunk, chunk + got);
      if (have < 8 && open.received.size() >= 8) {
        // The fixed part is complete: check it before waiting for the name.
        uint32_t magic = LoadLe32(open.received.data());
        uint32_t length = LoadLe32(open.received.data() + 4);
        if (magic != kPipeOpenMagic) {
          close(open.fd);
          return true;
        }
        if (length == 0 || length > kMaxRemotePipeNameBytes) {
          WriteRefusal(open.fd, kErrorInvalidName);
          close(open.fd);
          return true;
        }
      }
    }
    Deliver(open);
    return true;
  }

  void Deliver(PendingOpen& open) {
    const size_t name_end = 8 + LoadLe32(open.received.data() + 4);
    std::string name(open.received.begin() + 8, open.received.begin() + name_end);
    if (name.find('\0') != std::string::npos) {
      WriteRefusal(open.fd, kErrorInvalidName);
      close(open.fd);
      return;
    }
    // "opened" is written by the hand-over itself, before the listener can see the
    // connection; a refused connection comes back here for its status.
    PipePeer peer;
    peer.remote = true;
    peer.address = open.address;
    auto stream = std::make_unique<PipeStream>(open.fd, peer);
    if (!stream->Preload(open.received.data() + name_end,
                         open.received.size() - name_end)) {
      return;  // closes the connection: its first bytes could not be kept
    }
    std::unique_ptr<PipeStream> refused;
    const uint32_t status = DeliverRemoteConnection(name, std::move(stream), &refused);
    if (status != 0 && refused != nullptr) WriteRefusal(refused->fd(), status);
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      for (auto& open : pending) fds.push_back({open.fd, POLLIN, 0});
      int timeout_ms = -1;
      auto now = Clock::now();
      for (auto& open : pending) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(open.deadline - now)
                .count();
        int left_ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        if (timeout_ms < 0 || left_ms < timeout_ms) timeout_ms = left_ms;
      }
      int ready = poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) return;
      // Handshakes first (their descriptors are in `fds` in `pending` order), then
      // new connections.
      now = Clock::now();
      std::vector<PendingOpen> still_pending;
      still_pending.reserve(pending.size());
      for (size_t i = 0; i < pending.size(); ++i) {
        PendingOpen& open = pending[i];
        bool finished = false;
        if (fds[i + 2].revents != 0) finished = Advance(open);
        if (!finished && now >= open.deadline) {
          close(open.fd);
          finished = true;
        }
        if (!finished) still_pending.push_back(std::move(open));
      }
      pending = std::move(still_pending);
      if (fds[1].revents != 0) AcceptAll();
    }
  }
};

PipeNetworkListener::PipeNetworkListener(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

PipeNetworkListener::~PipeNetworkListener() {
  uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

uint16_t PipeNetworkListener::port() const { return state_->port; }

std::unique_ptr<PipeNetworkListener> PipeNetworkListener::Start(
    const PipeNetworkSettings& settings) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!settings.bind_address.empty() &&
      inet_pton(AF_INET, settings.bind_address.c_str(), &address.sin_addr) != 1) {
    SetLastSystemError(kErrorInvalidParameter);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it: every pipe write leaves at once.
  setsockopt(state->listen_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // An opener always speaks first (the handshake, often with its first request), so
  // a connection is handed to accept only once its first bytes are there: one wake
  // and one receive per open instead of two each. A peer that stays silent comes
  // through after about kDeferAcceptSeconds and meets the handshake time-out as
  // before; until then it holds no place of ours. Best effort: without it, the
  // handshake is simply read when it comes.
  const int defer_seconds = kDeferAcceptSeconds;
  setsockopt(state->listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
             sizeof defer_seconds);
  if (bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(state->listen_fd, SOMAXCONN) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  state->port = ntohs(bound.sin_port);
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] { raw->Run(); });
  } catch (...) {
    SetLastSystemError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return std::unique_ptr<PipeNetworkListener>(new PipeNetworkListener(std::move(state)));
}

}  // namespace orv::platform
