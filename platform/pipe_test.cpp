/*
 * Tests the pipe layer, which maps backslash pipe paths onto Unix-domain socket files under
 * run/pipe of the machine root named by ORVALLINE_ROOT. ParsePipePath is checked on its own. The
 * PipeTest fixture gives each test a fresh root. The tests then drive PipeListener::Create,
 * Accept, OpenPipeStream and the PipeStream read, write, hold and file-range calls, often across
 * two threads so one side can block. Failures are judged through LastSystemError, read right after
 * the failing call and before another call can overwrite it. Remote connections come in through
 * DeliverRemoteConnection or through a loopback TCP pair built by TcpPair.
 */
#include "platform/pipe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/computer_name.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// Each case gives the expected host (empty for the dot form), the name after the PIPE segment in
// its own letter case, and whether the path names this computer. The PIPE word matches in any
// case, this computer's upper-cased name counts as local, and everything after the third
// separator, backslashes included, belongs to the name.
TEST(ParsePipePathTest, AcceptsLocalAndRemoteForms) {
  struct Case {
    std::string path;
    std::string host;
    std::string name;
    bool local;
  };
  // An empty computer name would make the own-host case an empty host, which the rejection test
  // expects to fail.
  const std::string own = ComputerName();
  ASSERT_FALSE(own.empty());
  const Case cases[] = {
      {"\\\\.\\PIPE\\ZUNQ_LOCAL", "", "ZUNQ_LOCAL", true},
      {"\\\\.\\pipe\\zunq_local", "", "zunq_local", true},
      {"\\\\SRV01\\Pipe\\ZUNQ_SERVER_SRV01", "SRV01", "ZUNQ_SERVER_SRV01", false},
      {"\\\\" + cp932::ToUpperAscii(own) + "\\PIPE\\X", cp932::ToUpperAscii(own), "X",
       true},
      // Host whose second byte is a backslash: not a separator.
      {"\\\\\x95\x5C\\PIPE\\X", "\x95\x5C", "X", false},
      {"\\\\.\\PIPE\\A\\B", "", "A\\B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PipeName parsed;
    ASSERT_TRUE(ParsePipePath(c.path, &parsed));
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.name, c.name);
    EXPECT_EQ(parsed.local, c.local);
  }
}

// Covers empty input, an empty or missing name, an empty host, a wrong segment word, a single
// leading backslash, forward slashes and an embedded NUL.
TEST(ParsePipePathTest, RejectsMalformedPaths) {
  // The last case is built with an explicit length of 12 so the NUL stays inside the string
  // instead of ending the literal.
  const std::string cases[] = {
      "",
      "\\\\.\\PIPE\\",
      "\\\\.\\PIPE",
      "\\\\\\PIPE\\X",
      "\\\\.\\PIPX\\X",
      "\\.\\PIPE\\X",
      "//./PIPE/X",
      std::string("\\\\.\\PIPE\\A\0B", 12),
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    PipeName parsed;
    // Clearing the error first shows that ParsePipePath itself sets kErrorInvalidName, not an
    // earlier case.
    SetLastSystemError(0);
    EXPECT_FALSE(ParsePipePath(path, &parsed));
    EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorInvalidName));
  }
}

// Each test gets a machine root named after the process id and the test name, so leftover sockets
// from another test or run cannot collide; the pipe layer finds that root through ORVALLINE_ROOT.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orv_pipe_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears a folder left by an earlier crashed run with the same pid and test
    // name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // The overwrite flag 1 replaces any ORVALLINE_ROOT inherited from the environment.
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVALLINE_ROOT");
    std::filesystem::remove_all(root_);
  }
  // The socket file the listener is expected to create: the pipe name upper-cased, under run/pipe
  // of the root.
  std::string SocketPath() const { return (root_ / "run/pipe/ZUNQ_TEST").string(); }

  std::filesystem::path root_;
  // Lower case on purpose; other tests reach the same pipe as ZUNQ_TEST or Zunq_Test, so names
  // must match regardless of letter case.
  const std::string pipe_ = "\\\\.\\PIPE\\zunq_test";
};

TEST_F(PipeTest, ClientAndServerExchangeBytesAndKnowTheirPeer) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr) << LastSystemError();
  struct stat st;
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode bits 0666 let any local user connect, not only the owner.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Same pipe under another letter case and through this computer's name.
  auto client = OpenPipeStream("\\\\.\\PIPE\\ZUNQ_TEST");
  ASSERT_NE(client, nullptr) << LastSystemError();
  auto served = listener->Accept();
  ASSERT_NE(served, nullptr);
  // Both ends live in this process, so the served side must report this uid and pid once local
  // peer credentials are asked for.
  EXPECT_FALSE(served->peer().remote);
  EXPECT_EQ(served->peer().uid, static_cast<uint32_t>(getuid()));
  EXPECT_EQ(served->peer().pid, static_cast<uint32_t>(getpid()));
  {
    // Without the question a local peer is unknown, and never passes for root.
    listener->SetLocalPeerCredentials(false);
    auto unasked = OpenPipeStream(pipe_);
    ASSERT_NE(unasked, nullptr);
    auto served_unasked = listener->Accept();
    ASSERT_NE(served_unasked, nullptr);
    EXPECT_FALSE(served_unasked->peer().remote);
    // An unknown uid is all ones and an unknown pid is zero.
    EXPECT_EQ(served_unasked->peer().uid, 0xffffffffu);
    EXPECT_EQ(served_unasked->peer().pid, 0u);
    listener->SetLocalPeerCredentials(true);
  }

  size_t n = 0;
  // served is still the first connection, so bytes written on client arrive there and not on the
  // unasked one.
  ASSERT_TRUE(client->Write("hello", 5, &n));
  EXPECT_EQ(n, 5u);
  char in[5];
  ASSERT_TRUE(served->Read(in, 5, &n));
  EXPECT_EQ(std::string(in, 5), "hello");

  // Unlike the parse test, the computer name is used as returned, not upper-cased.
  auto by_name = OpenPipeStream("\\\\" + ComputerName() + "\\PIPE\\ZUNQ_TEST");
  EXPECT_NE(by_name, nullptr) << LastSystemError();
}

// A single Read must keep going until all 200000 bytes have come, although they arrive as two
// writes. The writer has its own thread so a write that fills the socket buffer can block without
// stalling the reader.
TEST_F(PipeTest, ReadReturnsExactlyNBytesAcrossSeveralWrites) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  auto client = OpenPipeStream(pipe_);
  ASSERT_NE(client, nullptr);
  auto served = listener->Accept();
  ASSERT_NE(served, nullptr);
  const std::string big(200000, 'q');
  std::thread writer([&] {
    size_t n = 0;
    client->Write(big.data(), 100000, &n);
    client->Write(big.data() + 100000, 100000, &n);
  });
  std::string in(200000, '\0');
  size_t got = 0;
  EXPECT_TRUE(served->Read(in.data(), in.size(), &got));
  EXPECT_EQ(got, in.size());
  // Joined only after Read returned, so in already holds what both writes sent.
  writer.join();
  EXPECT_EQ(in, big);
}

TEST_F(PipeTest, PeerGoneFailsReadsAndWritesWithPipeErrors) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  auto client = OpenPipeStream(pipe_);
  ASSERT_NE(client, nullptr);
  auto served = listener->Accept();
  ASSERT_NE(served, nullptr);
  ASSERT_TRUE(client->Write("ab", 2, nullptr));
  // Destroying the client closes its end, so the served side sees the two bytes and then end of
  // stream.
  client.reset();

  char in[4];
  // Seeded with 9 so the check proves that a failing Read still reports the 2 bytes it delivered.
  size_t got = 9;
  EXPECT_FALSE(served->Read(in, 4, &got));  // 2 bytes, then end of stream
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorBrokenPipe));

  // Writes to a gone peer can first succeed into the socket buffer, so up to 64 blocks of 65536
  // bytes (4194304 in all) are tried until one fails.
  const std::string block(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i)
    failed = !served->Write(block.data(), block.size(), nullptr);
  ASSERT_TRUE(failed);  // never SIGPIPE: the test would die instead
  // Either code counts as a pipe error here.
  EXPECT_TRUE(LastSystemError() == kErrorNoData || LastSystemError() == kErrorBrokenPipe)
      << LastSystemError();
}

TEST_F(PipeTest, BusyPipeQueuesTheClientUntilTheInstanceListensAgain) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  auto first = OpenPipeStream(pipe_);
  ASSERT_NE(first, nullptr);
  auto served_first = listener->Accept();
  ASSERT_NE(served_first, nullptr);

  // Set only after the second client has written and read its reply, which needs a served stream
  // that does not exist until the second Accept.
  std::atomic<bool> second_done{false};
  std::string second_reply;
  std::thread second([&] {
    auto client = OpenPipeStream(pipe_);  // the instance is busy with the first client
    if (client == nullptr) return;
    char reply[2];
    if (client->Write("2", 1, nullptr) && client->Read(reply, 2, nullptr)) {
      second_reply.assign(reply, 2);
    }
    second_done = true;
  });

  // The first exchange completes while the second client waits.
  char in = 0;
  ASSERT_TRUE(first->Write("1", 1, nullptr));
  ASSERT_TRUE(served_first->Read(&in, 1, nullptr));
  EXPECT_EQ(in, '1');
  // The second client cannot have finished, because nothing has accepted it yet.
  EXPECT_FALSE(second_done);
  // Closing the first served stream frees the instance; the next Accept takes the queued second
  // client.
  served_first.reset();

  auto served_second = listener->Accept();
  ASSERT_NE(served_second, nullptr);
  ASSERT_TRUE(served_second->Read(&in, 1, nullptr));
  EXPECT_EQ(in, '2');
  ASSERT_TRUE(served_second->Write("ok", 2, nullptr));
  second.join();
  EXPECT_EQ(second_reply, "ok");
}

TEST_F(PipeTest, SecondLiveInstanceIsRefusedAndFreedNameIsReusable) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  // Another letter case is the same name, so a second listener is refused with kErrorPipeBusy
  // while the first lives.
  EXPECT_EQ(PipeListener::Create("\\\\.\\PIPE\\ZUNQ_TEST"), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorPipeBusy));
  // The refused creator must not have removed the live socket.
  EXPECT_NE(OpenPipeStream(pipe_), nullptr);

  listener.reset();
  // Destroying the listener removes its socket file, so a client now gets kErrorFileNotFound and a
  // new listener can take the name.
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(OpenPipeStream(pipe_), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorFileNotFound));
  EXPECT_NE(PipeListener::Create(pipe_), nullptr);
}

TEST_F(PipeTest, StaleSocketMeansNoPipeAndIsReplaced) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  listener.reset();
  // Leave a socket file behind as a crashed server would.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
  // bind creates the socket file; closing without unlink leaves the file with no listener behind
  // it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);

  // A socket file nobody listens on must look like a missing pipe, not a busy one.
  EXPECT_EQ(OpenPipeStream(pipe_), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorFileNotFound));

  // Create must replace the leftover file instead of refusing the name.
  listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr) << LastSystemError();
  EXPECT_NE(OpenPipeStream(pipe_), nullptr);
}

TEST_F(PipeTest, BadNamesFailWithTheirCodes) {
  struct Case {
    std::string path;
    uint32_t error;
  };
  // A 200-byte name is longer than the 108-byte sun_path of a Linux sockaddr_un.
  const Case cases[] = {
      {"\\\\.\\PIPE\\" + std::string(200, 'N'), kErrorFilenameTooLong},
      {"\\\\.\\PIPE\\A/B", kErrorInvalidName},
      {"\\\\.\\PIPE\\..", kErrorInvalidName},
      {"\\\\OTHERHOST\\PIPE\\X", kErrorInvalidName},  // instances are only local
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PipeListener::Create(c.path), nullptr);
    EXPECT_EQ(LastSystemError(), c.error);
  }
  // OpenPipeStream applies the same length rule with the same code.
  EXPECT_EQ(OpenPipeStream("\\\\.\\PIPE\\" + std::string(200, 'N')), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorFilenameTooLong));
}

TEST_F(PipeTest, StopWakesAWaitingAcceptAndEveryLaterOne) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  uint32_t error = 0;
  std::thread waiter([&] {
    auto stream = listener->Accept();
    error = stream == nullptr ? LastSystemError() : 0;
  });
  // Stop from this thread must wake the Accept blocked on the waiter thread, which then fails with
  // kErrorOperationAborted.
  listener->Stop();
  waiter.join();
  EXPECT_EQ(error, static_cast<uint32_t>(kErrorOperationAborted));
  auto client = OpenPipeStream(pipe_);  // queued, but never accepted
  // Stop stays in force: a later Accept fails at once even with a connection queued.
  EXPECT_EQ(listener->Accept(), nullptr);
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorOperationAborted));
}

// DeliverRemoteConnection hands an already connected stream to the listener whose name matches, in
// any letter case; Accept returns it with the peer given at delivery, not taken from socket
// credentials.
TEST_F(PipeTest, DeliveredConnectionIsAcceptedWithItsRemotePeer) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PipePeer peer;
  peer.remote = true;
  peer.address = "192.0.2.7";
  // far_end keeps the other socket of the pair so the test can write into the delivered stream.
  PipeStream far_end(fds[1], PipePeer{});

  std::unique_ptr<PipeStream> accepted;
  std::thread waiter([&] { accepted = listener->Accept(); });
  // Zero is the success result of a delivery.
  EXPECT_EQ(
      DeliverRemoteConnection("Zunq_Test", std::make_unique<PipeStream>(fds[0], peer)),
      0u);
  waiter.join();
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->peer().remote);
  EXPECT_EQ(accepted->peer().address, "192.0.2.7");
  ASSERT_TRUE(far_end.Write("x", 1, nullptr));
  char in = 0;
  ASSERT_TRUE(accepted->Read(&in, 1, nullptr));
  EXPECT_EQ(in, 'x');

  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  // The far end is closed at once; only the delivery result matters here.
  close(other[1]);
  // A name with no listener is refused with kErrorFileNotFound.
  EXPECT_EQ(
      DeliverRemoteConnection("ZUNQ_NONE", std::make_unique<PipeStream>(other[0], peer)),
      static_cast<uint32_t>(kErrorFileNotFound));

  listener.reset();  // a freed name takes no more connections
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  close(other[1]);
  EXPECT_EQ(
      DeliverRemoteConnection("ZUNQ_TEST", std::make_unique<PipeStream>(other[0], peer)),
      static_cast<uint32_t>(kErrorFileNotFound));
}

TEST_F(PipeTest, ReadTimeOutAndShutdownEndBlockedReads) {
  auto listener = PipeListener::Create(pipe_);
  ASSERT_NE(listener, nullptr);
  auto client = OpenPipeStream(pipe_);
  ASSERT_NE(client, nullptr);
  auto served = listener->Accept();
  ASSERT_NE(served, nullptr);

  // The first argument is the read time-out in milliseconds; with no data, a 30 ms read fails with
  // kErrorTimeout.
  served->SetTimeouts(30, 0);
  char in = 0;
  EXPECT_FALSE(served->Read(&in, 1, nullptr));
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorTimeout));

  // With a zero read time-out the read below blocks until Shutdown from this thread ends it.
  served->SetTimeouts(0, 0);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    served->Read(&in, 1, nullptr);
    returned = true;
  });
  served->Shutdown();
  reader.join();
  EXPECT_TRUE(returned);
}

// A connected pair of streams over loopback TCP (the remote-pipe transport).
std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> TcpPair() {
  // Port 0 in address lets bind choose a free port; getsockname then reads it back so connect can
  // reach it.
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd, 1) != 0 ||
      getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listen_fd);
    // An empty pair makes the caller's null checks fail the case.
    return {};
  }
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    close(listen_fd);
    return {};
  }
  // connect already succeeded against a backlog of one, so accept returns that connection without
  // waiting.
  int served = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  close(listen_fd);
  // The served side comes first, and callers use it as the writer.
  return {std::make_unique<PipeStream>(served, PipePeer{}),
          std::make_unique<PipeStream>(client, PipePeer{})};
}

// Sending straight from a file, on both transports: the bytes of the range arrive
// behind held bytes, whether the kernel moves them or (with a write time-out) they
// are copied; a range beyond the end fails with 38 after what the file had; a peer
// that is gone fails the write without SIGPIPE and leaves none pending.
TEST_F(PipeTest, WriteFileRangeSendsTheRangeBehindHeldBytes) {
  const std::string path = (root_ / "module.bin").string();
  // Three full 64 KiB blocks plus 123 bytes, so the size is not a multiple of 64 KiB.
  std::string content(3 * 65536 + 123, '\0');
  // The pattern i * 7 + i / 251 differs from offset to offset, so bytes sent from a wrong offset
  // show up as a mismatch, unlike a constant fill.
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << content;
  File file;
  ASSERT_TRUE(file.Open(path, File::Mode::kRead));

  struct Case {
    const char* name;
    bool tcp;
    uint32_t write_timeout_ms;
    uint64_t offset;
    size_t n;
    bool ok;
  };
  const Case cases[] = {
      {"unix, whole file", false, 0, 0, content.size(), true},
      {"unix, inner range", false, 0, 5, 100000, true},
      {"unix, copied with a time-out", false, 5000, 77, 150000, true},
      {"unix, beyond the end", false, 0, content.size() - 100, 200, false},
      {"tcp, whole file", true, 0, 0, content.size(), true},
      {"tcp, copied with a time-out", true, 5000, 1, content.size() - 1, true},
      {"tcp, beyond the end", true, 5000, content.size() - 10, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PipeStream> writer, reader;
    std::unique_ptr<PipeListener> listener;
    if (c.tcp) {
      std::tie(writer, reader) = TcpPair();
    } else {
      listener = PipeListener::Create(pipe_);
      ASSERT_NE(listener, nullptr);
      reader = OpenPipeStream(pipe_);
      writer = listener->Accept();
    }
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    std::string received;
    std::thread reading([&] {
      char buffer[8192];
      size_t got = 0;
      for (;;) {
        // The bytes of the final, failing Read are appended before leaving, since Read reports
        // what it got even when it stops at end of stream.
        const bool ok = reader->Read(buffer, sizeof buffer, &got);
        received.append(buffer, got);
        if (!ok) break;
      }
    });
    writer->SetTimeouts(0, c.write_timeout_ms);
    // HEAD is held and must reach the reader ahead of the file range.
    ASSERT_TRUE(writer->Hold("HEAD", 4));
    size_t written = 0;
    // Cleared so kErrorHandleEof below is known to come from this call.
    SetLastSystemError(0);
    EXPECT_EQ(writer->WriteFileRange(file, c.offset, c.n, &written), c.ok);
    // The bytes the file really has from the offset; for the unix beyond-the-end case, offset size
    // - 100 and n = 200 give 100, and for the tcp one, size - 10 and 11 give 10.
    const size_t available = std::min<size_t>(c.n, content.size() - c.offset);
    EXPECT_EQ(written, available);
    if (!c.ok) {
      EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(kErrorHandleEof));
    }
    writer.reset();  // the end of the stream for the reader
    reading.join();
    EXPECT_EQ(received, "HEAD" + content.substr(c.offset, available));
  }

  // The reader is gone: the write fails with a pipe error, and the process lives on.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp, peer gone" : "unix, peer gone");
    std::unique_ptr<PipeStream> writer, reader;
    std::unique_ptr<PipeListener> listener;
    if (tcp) {
      std::tie(writer, reader) = TcpPair();
    } else {
      listener = PipeListener::Create(pipe_);
      ASSERT_NE(listener, nullptr);
      reader = OpenPipeStream(pipe_);
      writer = listener->Accept();
    }
    ASSERT_NE(writer, nullptr);
    // The reader is destroyed before any write, so the file range goes to a gone peer.
    reader.reset();
    bool failed = false;
    // Up to 64 whole-file sends (about 12.6 MB) are tried because early ones may still fit in the
    // socket buffer.
    for (int i = 0; i < 64 && !failed; ++i)
      failed = !writer->WriteFileRange(file, 0, content.size(), nullptr);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(LastSystemError() == kErrorNoData ||
                LastSystemError() == kErrorBrokenPipe)
        << LastSystemError();
    // sigpending also catches a SIGPIPE that was raised while blocked, which would not have killed
    // the test.
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
}

}  // namespace
}  // namespace orv::platform
