// Remote pipes over TCP loopback inside one process: the network listener hands
// connections to a local pipe listener, the opener reaches it by computer name.
#include "platform/pipe_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/remote_pipe.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

constexpr char kNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";
constexpr char kRootPrefix[] = "orv-pipe-network-";
// Held locked by the run that owns the folder, for as long as it runs.
constexpr char kOwnerLock[] = "owner.lock";

// Removes the machine roots of earlier runs that ended without their clean-up (killed
// or crashed): the lock on the owner file of such a folder is free.
void RemoveAbandonedRoots() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::temp_directory_path(), ignored)) {
    if (entry.path().filename().string().rfind(kRootPrefix, 0) != 0) continue;
    const std::string lock = (entry.path() / kOwnerLock).string();
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // not made by this test
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      std::filesystem::remove_all(entry.path(), ignored);
    close(fd);
  }
}

// A thread that serves the test's pipe listener. Join waits for it; when the test
// body ends early (a failed assertion), the destructor stops the listener first so a
// waiting Accept returns, and the test fails instead of aborting the program (which
// would skip the clean-up) or waiting for ever.
class ServingThread {
 public:
  ServingThread(PipeListener* listener, std::function<void()> serve)
      : listener_(listener), thread_(std::move(serve)) {}
  ~ServingThread() {
    if (!thread_.joinable()) return;
    listener_->Stop();
    thread_.join();
  }
  void Join() { thread_.join(); }

 private:
  PipeListener* listener_;
  std::thread thread_;
};

class PipeNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveAbandonedRoots();
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(kRootPrefix) + "XXXXXX"))
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    // The lock is taken before the owner file gets the name others look for.
    const std::string unnamed = root_ + "/owner.new";
    owner_lock_ = open(unnamed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(owner_lock_, 0);
    ASSERT_EQ(flock(owner_lock_, LOCK_EX), 0);
    ASSERT_EQ(rename(unnamed.c_str(), (root_ + "/" + kOwnerLock).c_str()), 0);

    if (const char* previous = std::getenv("ORVALLINE_ROOT")) previous_root_ = previous;
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/lmhosts") << "# computers of this test\n"
                                             "127.0.0.1   Server-One   # loopback\n"
                                             "not-an-address BROKEN\n"
                                             "127.0.0.1 \x83\x41\x83\x8a\n";
    listener_ = PipeListener::Create("\\\\.\\PIPE\\ZUNQ_REMOTE");
    ASSERT_NE(listener_, nullptr);
    network_ = PipeNetworkListener::Start({0, "127.0.0.1"});
    ASSERT_NE(network_, nullptr) << LastSystemError();
    RegistrySetDword(kNetworkKey, "Port", network_->port());
  }
  void TearDown() override {
    network_.reset();
    listener_.reset();
    if (previous_root_) {
      setenv("ORVALLINE_ROOT", previous_root_->c_str(), 1);
    } else {
      unsetenv("ORVALLINE_ROOT");
    }
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    if (owner_lock_ >= 0) close(owner_lock_);
  }

  // A raw TCP connection to the network listener. Reads from it give up after a few
  // seconds, so a listener that never answers fails the test instead of hanging it.
  // `source` picks the loopback address the connection comes from, so a test can
  // play several computers.
  int RawConnect(const char* source = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{};
    timeout.tv_sec = 10;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(network_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Sends the open handshake for ZUNQ_REMOTE and returns the status read back
  // (0xffffffff when none came).
  static uint32_t RawOpen(int fd) {
    static const char kName[] = "ZUNQ_REMOTE";
    unsigned char handshake[8 + sizeof kName - 1] = {'Z', 'P', 'I', 'P', sizeof kName - 1,
                                                     0,   0,   0};
    std::memcpy(handshake + 8, kName, sizeof kName - 1);
    if (send(fd, handshake, sizeof handshake, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof handshake)) {
      return 0xffffffff;
    }
    return ReadStatus(fd);
  }
  static uint32_t ReadStatus(int fd) {
    unsigned char status[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t rc = recv(fd, status + got, 4 - got, 0);
      if (rc <= 0) return 0xffffffff;
      got += static_cast<size_t>(rc);
    }
    return status[0] | status[1] << 8 | status[2] << 16 |
           static_cast<uint32_t>(status[3]) << 24;
  }

  std::string root_;
  std::optional<std::string> previous_root_;
  int owner_lock_ = -1;
  std::unique_ptr<PipeListener> listener_;
  std::unique_ptr<PipeNetworkListener> network_;
};

TEST_F(PipeNetworkTest, OpenedRemotePipeIsTheServedStream) {
  for (PipeOpenMode mode :
       {PipeOpenMode::kConfirmed, PipeOpenMode::kAnswerWithFirstRead}) {
    SCOPED_TRACE(mode == PipeOpenMode::kConfirmed ? "confirmed"
                                                  : "answer with first read");
    ServingThread server(listener_.get(), [&] {
      auto stream = listener_->Accept();
      ASSERT_NE(stream, nullptr);
      EXPECT_TRUE(stream->peer().remote);
      EXPECT_EQ(stream->peer().address, "127.0.0.1");
      char bytes[5];
      size_t got = 0;
      ASSERT_TRUE(stream->Read(bytes, 5, &got));
      size_t written = 0;
      EXPECT_TRUE(stream->Write(bytes, 5, &written));
    });
    // The computer name resolves through LMHOSTS without regard to case.
    auto client = OpenRemotePipe(PipeName{"SERVER-ONE", "zunq_remote", false}, mode);
    ASSERT_NE(client, nullptr) << LastSystemError();
    EXPECT_TRUE(client->peer().remote);
    size_t done = 0;
    ASSERT_TRUE(client->Write("hello", 5, &done));
    EXPECT_EQ(done, 5u);  // the handshake in front is not the caller's
    char echo[5];
    ASSERT_TRUE(client->Read(echo, 5, &done));
    EXPECT_EQ(std::string(echo, 5), "hello");
    EXPECT_FALSE(client->OpenRefused());
    server.Join();
  }
}

// An opener that writes first learns of a refusal at its first exchange, with the
// open's own error, also when the refusing listener has closed under a long write.
TEST_F(PipeNetworkTest, DeferredOpenReportsTheRefusalAtTheFirstExchange) {
  // A stand-in listener on a port of its own: reads what came, answers `answer`
  // (nothing when empty) and closes.
  auto stand_in = [](std::string answer) {
    int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    RegistrySetDword(kNetworkKey, "Port", ntohs(address.sin_port));
    return std::thread([listen_fd, answer] {
      int fd = accept(listen_fd, nullptr, nullptr);
      char ignored[4096];
      recv(fd, ignored, sizeof ignored, 0);
      if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      while (recv(fd, ignored, sizeof ignored, 0) > 0) {
      }
      close(fd);
      close(listen_fd);
    });
  };
  struct Case {
    const char* what;
    const char* pipe;
    size_t write_bytes;
    std::optional<std::string> stand_in_answer;  // none: the real listener
    uint32_t error;
  } cases[] = {
      {"unknown pipe", "ZUNQ_NOBODY", 5, std::nullopt, kErrorFileNotFound},
      {"unknown pipe under a long write", "ZUNQ_NOBODY", 4 << 20, std::nullopt,
       kErrorFileNotFound},
      {"busy listener", "ZUNQ_REMOTE", 5, std::string("\xe7\0\0\0", 4), kErrorPipeBusy},
      {"listener closes without an answer", "ZUNQ_REMOTE", 5, std::string(),
       kErrorBadNetPath},
  };
  const uint32_t real_port = network_->port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistrySetDword(kNetworkKey, "Port", real_port);
    std::thread stand_in_thread;
    if (c.stand_in_answer) stand_in_thread = stand_in(*c.stand_in_answer);
    auto client = OpenRemotePipe(PipeName{"Server-One", c.pipe, false},
                                 PipeOpenMode::kAnswerWithFirstRead);
    ASSERT_NE(client, nullptr) << LastSystemError();
    client->SetTimeouts(5000, 5000);
    const std::string request(c.write_bytes, 'r');
    size_t done = 0;
    SetLastSystemError(0);
    const bool written = client->Write(request.data(), request.size(), &done);
    char reply[4];
    if (written) {
      EXPECT_FALSE(client->Read(reply, sizeof reply, &done));
    }
    EXPECT_TRUE(client->OpenRefused());
    EXPECT_EQ(LastSystemError(), c.error);
    client.reset();
    if (stand_in_thread.joinable()) stand_in_thread.join();
  }
}

// The opener's connect is limited by a send time-out on the socket. A later write
// without a limit of its own still waits as long as the reader takes, also when the
// socket is full as it starts (where the time-out would end it with nothing sent).
TEST_F(PipeNetworkTest, AWriteWithoutLimitWaitsPastTheConnectTimeOut) {
  const size_t kWrite = 1 << 20;
  std::atomic<size_t> filled{0};
  std::atomic<bool> full{false};
  ServingThread server(listener_.get(), [&] {
    auto stream = listener_->Accept();
    ASSERT_NE(stream, nullptr);
    while (!full) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    std::vector<char> bytes(filled + kWrite);
    size_t got = 0;
    EXPECT_TRUE(stream->Read(bytes.data(), bytes.size(), &got));
    EXPECT_EQ(got, bytes.size());
  });
  auto client = OpenRemotePipe(PipeName{"Server-One", "ZUNQ_REMOTE", false});
  ASSERT_NE(client, nullptr) << LastSystemError();
  // Fill the socket's buffers (and the reader's) without waiting.
  const std::vector<char> request(kWrite, 'w');
  for (;;) {
    ssize_t sent =
        send(client->fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) break;
    filled += static_cast<size_t>(sent);
  }
  full = true;
  size_t done = 0;
  EXPECT_TRUE(client->Write(request.data(), request.size(), &done)) << LastSystemError();
  EXPECT_EQ(done, kWrite);
  client.reset();  // a failed write leaves the reader waiting for the rest
  server.Join();
}

TEST_F(PipeNetworkTest, OpenFailures) {
  struct Case {
    const char* what;
    PipeName name;
    uint32_t error;
  } cases[] = {
      {"unknown pipe", {"Server-One", "ZUNQ_NOBODY", false}, kErrorFileNotFound},
      {"unresolvable name",
       {"no-such-computer.invalid", "ZUNQ_REMOTE", false},
       kErrorBadNetPath},
      {"malformed LMHOSTS address", {"BROKEN", "ZUNQ_REMOTE", false}, kErrorBadNetPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastSystemError(0);
    EXPECT_EQ(OpenRemotePipe(c.name), nullptr);
    EXPECT_EQ(LastSystemError(), c.error);
  }
  // The computer is up but nothing listens on the port (its server is stopped): the
  // refusal is "no such pipe", not "network path not found".
  network_.reset();
  SetLastSystemError(0);
  EXPECT_EQ(OpenRemotePipe(PipeName{"Server-One", "ZUNQ_REMOTE", false}), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorFileNotFound));
}

TEST_F(PipeNetworkTest, BadHandshakesAreDroppedAndSilentPeersDoNotBlockOthers) {
  // Silent peers first: they must not hold up the opens that follow.
  int silent[3];
  for (int& fd : silent) fd = RawConnect();

  // Wrong magic: closed without an answer.
  int bad_magic = RawConnect();
  const char wrong[8] = {'X', 'P', 'I', 'P', 1, 0, 0, 0};
  ASSERT_EQ(write(bad_magic, wrong, 8), 8);
  char answer[4];
  EXPECT_EQ(read(bad_magic, answer, 4), 0);
  close(bad_magic);

  // A name longer than any pipe name: answered 123, then closed.
  int too_long = RawConnect();
  const unsigned char oversize[8] = {'Z', 'P', 'I', 'P', 0xff, 0xff, 0, 0};
  ASSERT_EQ(write(too_long, oversize, 8), 8);
  ASSERT_EQ(read(too_long, answer, 4), 4);
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), kErrorInvalidName);
  close(too_long);

  ServingThread server(listener_.get(), [&] {
    auto stream = listener_->Accept();
    EXPECT_NE(stream, nullptr);
  });
  auto client = OpenRemotePipe(PipeName{"server-one", "ZUNQ_REMOTE", false});
  for (int fd : silent) close(fd);
  ASSERT_NE(client, nullptr) << LastSystemError();
  server.Join();
}

TEST_F(PipeNetworkTest, SettingsAndRestartOnTheSamePort) {
  RegistrySetText(kNetworkKey, "BindAddress", " 127.0.0.1 ");
  PipeNetworkSettings settings = ReadPipeNetworkSettings();
  EXPECT_EQ(settings.port, network_->port());
  EXPECT_EQ(settings.bind_address, "127.0.0.1");
  RegistrySetDword(kNetworkKey, "Port", 70000);
  EXPECT_EQ(ReadPipeNetworkSettings().port, kDefaultPipeNetworkPort);

  EXPECT_EQ(PipeNetworkListener::Start({1, "not an address"}), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorInvalidParameter));

  // A connection in TIME_WAIT on the port does not keep a new listener out.
  const uint16_t port = network_->port();
  int fd = RawConnect();
  close(fd);
  network_.reset();
  network_ = PipeNetworkListener::Start({port, "127.0.0.1"});
  ASSERT_NE(network_, nullptr) << LastSystemError();
  EXPECT_EQ(network_->port(), port);
}

// Closes every descriptor of a test's raw connections when the test ends.
struct RawSockets {
  std::vector<int> fds;
  ~RawSockets() {
    for (int fd : fds) close(fd);
  }
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// A filter for messages of a 16-byte header whose second word is the payload length.
RemoteAcceptFilter MessageFilter(uint32_t wait_ms) {
  RemoteAcceptFilter filter;
  filter.prefix_bytes = 16;
  filter.has_length = true;
  filter.length_offset = 4;
  filter.max_length = 1024;
  filter.wait_ms = wait_ms;
  return filter;
}

TEST_F(PipeNetworkTest, FilteredListenerServesNobodyWhoseMessageHasNotArrived) {
  listener_->SetRemoteAcceptFilter(MessageFilter(60000));
  // A client that is never served fails the test instead of hanging it.
  std::promise<void> finished;
  std::thread watchdog([this, done = finished.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      listener_->Stop();
    }
  });
  struct StopWatchdog {
    std::promise<void>& finished;
    std::thread& watchdog;
    ~StopWatchdog() {
      finished.set_value();
      watchdog.join();
    }
  } stop_watchdog{finished, watchdog};
  RawSockets raw;
  const unsigned char message[20] = {'Z', 'U', 'N', 'Q', 4, 0, 0,   0,   0,   0,
                                     0,   0,   0,   0,   0, 0, 'b', 'o', 'd', 'y'};
  // Two silent remote clients.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RawOpen(raw.Add(RawConnect())), 0u);
  // One whose message trickles in: after the answer to its open, or with its first
  // byte in the handshake's segment (then the listener takes that byte off the socket
  // with the handshake).
  for (bool with_handshake : {false, true}) {
    SCOPED_TRACE(with_handshake ? "first byte with the handshake" : "after the answer");
    const int trickling = raw.Add(RawConnect());
    if (with_handshake) {
      static const char kName[] = "ZUNQ_REMOTE";
      std::string opening("ZPIP\x0b\0\0\0", 8);
      opening += kName;
      opening += static_cast<char>(message[0]);
      ASSERT_EQ(send(trickling, opening.data(), opening.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(opening.size()));
    } else {
      ASSERT_EQ(RawOpen(trickling), 0u);
      ASSERT_EQ(send(trickling, message, 1, MSG_NOSIGNAL), 1);
    }

    // Local clients that come later are served first: while the header is partial,
    // and while the header is complete but its payload is not. (Two of them: a
    // remote client that is ready takes every second turn.)
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step);
      auto local = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_REMOTE");
      auto second_local = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_REMOTE");
      ASSERT_NE(local, nullptr);
      ASSERT_NE(second_local, nullptr);
      for (int turn = 0; turn < 2; ++turn) {
        auto served = listener_->Accept();
        ASSERT_NE(served, nullptr);
        ASSERT_FALSE(served->peer().remote);
      }
      if (step == 0) {
        ASSERT_EQ(send(trickling, message + 1, 17, MSG_NOSIGNAL), 17);
      }
    }

    // Once the payload is complete the remote client is served, with all of it
    // there, in order.
    ASSERT_EQ(send(trickling, message + 18, 2, MSG_NOSIGNAL), 2);
    auto remote = listener_->Accept();
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(remote->peer().remote);
    remote->SetTimeouts(10000, 10000);
    unsigned char got_message[20];
    size_t got = 0;
    ASSERT_TRUE(remote->Read(got_message, 20, &got));
    EXPECT_EQ(std::memcmp(got_message, message, 20), 0);
    if (with_handshake) {
      EXPECT_EQ(ReadStatus(trickling), 0u);
    }
  }
  unsigned char got_message[20];
  size_t got = 0;

  // Handed out at once: a header announcing more than the filter's maximum (for the
  // reader to refuse), and a client that gives up (its reader sees the end).
  const unsigned char oversize[16] = {'Z', 'U', 'N', 'Q', 0, 0, 1, 0};
  const int too_long = raw.Add(RawConnect());
  ASSERT_EQ(RawOpen(too_long), 0u);
  ASSERT_EQ(send(too_long, oversize, 16, MSG_NOSIGNAL), 16);
  auto refused = listener_->Accept();
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->peer().remote);

  const int gone = raw.Add(RawConnect());
  ASSERT_EQ(RawOpen(gone), 0u);
  ASSERT_EQ(send(gone, message, 3, MSG_NOSIGNAL), 3);
  shutdown(gone, SHUT_WR);
  auto ended = listener_->Accept();
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(ended->peer().remote);
  ended->SetTimeouts(10000, 10000);
  EXPECT_FALSE(ended->Read(got_message, 16, &got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorBrokenPipe));
}

TEST_F(PipeNetworkTest, FilteredListenerClosesASilentConnectionAfterItsWait) {
  listener_->SetRemoteAcceptFilter(MessageFilter(200));
  RawSockets raw;
  const int silent = raw.Add(RawConnect());
  ASSERT_EQ(RawOpen(silent), 0u);
  ServingThread server(listener_.get(), [&] {
    auto stream = listener_->Accept();
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->peer().remote);
  });
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed by the listener, not served
  auto local = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_REMOTE");
  ASSERT_NE(local, nullptr);
  server.Join();
}

TEST_F(PipeNetworkTest, OneAddressHoldsOnlyItsShareOfWaitingPlaces) {
  listener_->SetRemoteAcceptFilter(MessageFilter(60000));
  RawSockets raw;
  // Opens whose first message never comes: once 127.0.0.1 holds its share, each new
  // one pushes out its oldest, and another computer is not affected.
  for (size_t i = 0; i < PipeListener::kMaxWaitingRemotePerAddress; ++i) {
    ASSERT_EQ(RawOpen(raw.Add(RawConnect())), 0u) << i;
  }
  EXPECT_EQ(RawOpen(raw.Add(RawConnect())), 0u);
  EXPECT_EQ(RawOpen(raw.Add(RawConnect("127.0.0.2"))), 0u);
  ServingThread server(listener_.get(), [&] {
    auto stream = listener_->Accept();  // closes the pushed-out connection meanwhile
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->peer().remote);
  });
  char byte;
  EXPECT_EQ(recv(raw.fds[0], &byte, 1, 0), 0);  // the oldest, closed unserved
  for (size_t i = 1; i < raw.fds.size(); ++i) {
    EXPECT_LT(recv(raw.fds[i], &byte, 1, MSG_DONTWAIT), 0) << i;  // still waiting
  }
  auto local = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_REMOTE");
  ASSERT_NE(local, nullptr);
  server.Join();

  // The same for connections that never send the handshake. They reach the listener
  // only after the kernel's accept delay, in no set order; once they do, one of the
  // address's goes, closed without a status, and the others and another computer's
  // open are untouched.
  const char* kSilentSource = "127.0.0.3";
  std::vector<pollfd> silent;
  for (size_t i = 0; i <= PipeNetworkListener::kMaxPendingHandshakesPerAddress; ++i) {
    silent.push_back({raw.Add(RawConnect(kSilentSource)), POLLIN, 0});
  }
  // Well before the handshake time-out could close any of them.
  const int wait_ms = PipeNetworkListener::kDeferAcceptSeconds * 1000 +
                      PipeNetworkListener::kHandshakeTimeoutMs / 2;
  ASSERT_EQ(poll(silent.data(), silent.size(), wait_ms), 1);
  size_t closed = 0;
  while (silent[closed].revents == 0) ++closed;
  EXPECT_EQ(ReadStatus(silent[closed].fd), 0xffffffffu);  // closed without a status
  EXPECT_EQ(RawOpen(raw.Add(RawConnect("127.0.0.4"))), 0u);
  for (size_t i = 0; i < silent.size(); ++i) {
    if (i == closed) continue;
    EXPECT_EQ(RawOpen(silent[i].fd), 0u) << i;
  }
}

TEST_F(PipeNetworkTest, LocalAndRemoteClientsTakeTurns) {
  RawSockets raw;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RawOpen(raw.Add(RawConnect())), 0u);
  std::unique_ptr<PipeStream> locals[2];
  for (auto& local : locals) {
    local = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_REMOTE");
    ASSERT_NE(local, nullptr);
  }
  std::string order;
  for (int i = 0; i < 4; ++i) {
    auto stream = listener_->Accept();
    ASSERT_NE(stream, nullptr);
    order += stream->peer().remote ? 'R' : 'L';
  }
  EXPECT_EQ(order, "LRLR");
}

// A stream of remote requests is not made to look for local clients at every turn,
// but a local client that comes meanwhile waits behind a few of them at most.
TEST_F(PipeNetworkTest, ALocalClientWaitsBehindFewRemoteOnes) {
  RawSockets raw;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(RawOpen(raw.Add(RawConnect())), 0u);
  std::string order;
  auto accept_one = [&] {
    auto stream = listener_->Accept();
    ASSERT_NE(stream, nullptr);
    order += stream->peer().remote ? 'R' : 'L';
  };
  accept_one();  // looks for a local client and finds none
  auto local = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_REMOTE");
  ASSERT_NE(local, nullptr);
  for (int i = 0; i < 5; ++i) accept_one();
  const size_t local_at = order.find('L');
  ASSERT_NE(local_at, std::string::npos) << order;
  EXPECT_LE(local_at, 4u) << order;  // behind 3 remote ones at most
  EXPECT_EQ(order.find('L', local_at + 1), std::string::npos) << order;
}

}  // namespace
}  // namespace orv::platform
