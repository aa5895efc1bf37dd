// The real server program in fresh machine roots, spoken to with raw frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/error_codes.h"
#include "platform/cp932.h"
#include "platform/named_mutex.h"
#include "platform/pipe.h"
#include "platform/system_error.h"
#include "server/server_test_support.h"

namespace orv {
namespace {

using testing::Exchange;
using testing::RawHead;
using testing::Reply;
using testing::SimulatedComputer;
using testing::U32Bytes;
using testing::WaitUntil;

constexpr char kPlaceholder[] = "--------_------";

std::string ApsysRecord(std::string_view name, uint32_t high, uint32_t low,
                        uint8_t notation = 3, uint8_t division = 4) {
  std::string record(76, '\0');
  std::memcpy(record.data(), name.data(), std::min<size_t>(name.size(), 64));
  PutU32(reinterpret_cast<uint8_t*>(record.data()) + 64, high);
  PutU32(reinterpret_cast<uint8_t*>(record.data()) + 68, low);
  record[72] = static_cast<char>(notation);
  record[73] = static_cast<char>(division);
  return record;
}

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<SimulatedComputer>("HOSTA", "127.0.0.2",
                                                    testing::PickFreePort());
  }
  void TearDown() override { computer_.reset(); }

  Reply Send(const std::string& payload) {
    auto reply = computer_->Request(payload);
    EXPECT_TRUE(reply.has_value()) << "pipe did not open";
    return reply.value_or(Reply{});
  }
  // ConnectClientUnique; returns the registered name and the stamp.
  std::pair<std::string, std::string> Connect(std::string_view computer_name) {
    Reply reply = Send(RawHead(2124, computer_name, ""));
    EXPECT_EQ(reply.payload.size(), 64u);
    if (reply.payload.size() != 64) return {};
    EXPECT_EQ(reply.result(), 0u);
    return {reply.TextAt(32, 32), reply.TextAt(8, 24)};
  }
  std::vector<std::string> ClientList() {
    Reply reply = Send(RawHead(2117, "tool", kPlaceholder));
    std::vector<std::string> names;
    if (reply.payload.size() < 12) return names;
    for (uint32_t i = 0; i < reply.U32At(8); ++i)
      names.push_back(reply.TextAt(12 + 32 * i, 32));
    return names;
  }
  std::string ApsysList(std::string_view client) {
    std::string field(32, '\0');
    std::memcpy(field.data(), client.data(), client.size());
    Reply reply = Send(RawHead(2118, "tool", kPlaceholder) + field);
    std::string listing;
    if (reply.payload.size() < 12) return "no reply";
    for (uint32_t i = 0; i < reply.U32At(8); ++i) {
      size_t at = 12 + 76 * i;
      listing += reply.TextAt(at, 64) + "=" + std::to_string(reply.U32At(at + 64)) + "." +
                 std::to_string(reply.U32At(at + 68)) + ";";
    }
    return listing;
  }
  bool Serving() {
    Reply reply = Send(RawHead(2011, "probe", kPlaceholder));
    return reply.payload.size() == 8 && reply.result() == 0;
  }

  std::unique_ptr<SimulatedComputer> computer_;
};

TEST_F(ServerProgramTest, MalformedHeadsGetNoReplyAndTheServerGoesOnServing) {
  computer_->StartServer();
  std::string unterminated_name(32, 'A');
  std::string dbcs_cut_name(31, 'A');
  dbcs_cut_name += '\x82';  // lead byte in the last place swallows the following NUL
  std::string unterminated_stamp(24, '9');
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"head version 2", RawHead(2011, "PC1", kPlaceholder, 2)},
      {"unterminated client name", RawHead(2011, unterminated_name, kPlaceholder)},
      {"name cut inside a double-byte character", RawHead(2011, dbcs_cut_name, "")},
      {"unterminated stamp", RawHead(2011, "PC1", unterminated_stamp)},
      {"head too short", RawHead(2011, "PC1", kPlaceholder).substr(0, 60)},
      {"code outside the catalogue", RawHead(2050, "PC1", kPlaceholder)},
      {"code 0", RawHead(0, "PC1", kPlaceholder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.payload).payload, "");
    EXPECT_TRUE(Serving());
  }
  // A double-byte name that is terminated is served, and its trail byte 0x41 ("A")
  // is not folded: "ア" (83 41) and "ャ" (83 61) are different clients.
  Connect("\x83\x41");
  Connect("\x83\x61");
  EXPECT_EQ(ClientList(), (std::vector<std::string>{"\x83\x41", "\x83\x61"}));
}

TEST_F(ServerProgramTest, UniqueNamesAndSuffixLimits) {
  computer_->StartServer();
  auto [first, stamp] = Connect("pc-one");
  EXPECT_EQ(first, "pc-one");
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(Connect("PC-ONE").first, "PC-ONE 2");  // names compare without case
  EXPECT_EQ(Connect("pc-one").first, "pc-one 3");
  // Disconnect of the plain name frees it for the next workstation.
  EXPECT_EQ(Send(RawHead(2003, "pc-one", stamp)).result(), 0u);
  EXPECT_EQ(Connect("pc-one").first, "pc-one");
  EXPECT_EQ(ClientList(), (std::vector<std::string>{"PC-ONE 2", "pc-one 3", "pc-one"}));

  // A long name is shortened so that its suffix fits the 32-byte field: a
  // workstation whose agent died without disconnecting never locks its name out.
  const std::string long_name(31, 'L');
  EXPECT_EQ(Connect(long_name).first, long_name);
  EXPECT_EQ(Connect(long_name).first, std::string(29, 'L') + " 2");
  EXPECT_EQ(Connect(long_name).first, std::string(29, 'L') + " 3");
  // An empty computer name is refused, with both text fields zero.
  Reply refused = Send(RawHead(2124, "", ""));
  ASSERT_EQ(refused.payload.size(), 64u);
  EXPECT_EQ(refused.result(), kErrConnectionLimit);
  EXPECT_EQ(refused.payload.substr(8), std::string(56, '\0'));
}

TEST_F(ServerProgramTest, StampsTellRunsApart) {
  computer_->StartServer();
  auto [name, stamp] = Connect("pc");
  const std::string stale = "2001/01/01 00:00:00";
  struct Case {
    std::string stamp;
    uint32_t check_result;
  } cases[] = {{stamp, 0},
               {kPlaceholder, 0},
               {std::string(kPlaceholder) + "x", 0},
               {stale, kErrReconnectRequired},
               {"", kErrReconnectRequired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(Send(RawHead(2011, name, c.stamp)).result(), c.check_result);
  }
  // DisconnectClient from an earlier run answers 0 and removes nothing.
  EXPECT_EQ(Send(RawHead(2003, name, stale)).result(), 0u);
  EXPECT_EQ(ClientList(), std::vector<std::string>{"pc"});
  EXPECT_EQ(Send(RawHead(2003, name, kPlaceholder)).result(), 0u);
  EXPECT_TRUE(ClientList().empty());

  // ConnectClient replies 32 bytes with the stamp of this run.
  Reply connect = Send(RawHead(2002, "pc2", ""));
  ASSERT_EQ(connect.payload.size(), 32u);
  EXPECT_EQ(connect.TextAt(8, 24), stamp);
}

TEST_F(ServerProgramTest, ApplicationSystemLists) {
  computer_->StartServer();
  // Not registered: 6001, records not read.
  EXPECT_EQ(
      Send(RawHead(2010, "pc", "") + U32Bytes(1) + ApsysRecord("CAD", 1, 2)).result(),
      kErrClientNotConnected);
  Connect("pc");
  // Duplicate names keep the first record's version.
  EXPECT_EQ(Send(RawHead(2010, "pc", "") + U32Bytes(3) + ApsysRecord("CAD", 1, 2) +
                 ApsysRecord("cam", 3, 4) + ApsysRecord("cad", 9, 9))
                .result(),
            0u);
  EXPECT_EQ(ApsysList("PC"), "CAD=1.2;cam=3.4;");
  // ConnectClient under the existing name keeps the list.
  EXPECT_EQ(Send(RawHead(2002, "pc", "")).result(), 0u);
  EXPECT_EQ(ApsysList("pc"), "CAD=1.2;cam=3.4;");
  // A list cut short gets no reply and keeps the records processed so far.
  EXPECT_EQ(Send(RawHead(2010, "pc", "") + U32Bytes(3) + ApsysRecord("A", 1, 1) +
                 ApsysRecord("B", 2, 2))
                .payload,
            "");
  EXPECT_EQ(ApsysList("pc"), "A=1.1;B=2.2;");
  // An unterminated application-system name stops without a reply as well.
  EXPECT_EQ(Send(RawHead(2010, "pc", "") + U32Bytes(2) + ApsysRecord("C", 1, 1) +
                 ApsysRecord(std::string(64, 'Z'), 2, 2))
                .payload,
            "");
  EXPECT_EQ(ApsysList("pc"), "C=1.1;");
  // Count 0 empties the list; a missing count gets no reply.
  EXPECT_EQ(Send(RawHead(2010, "pc", "") + U32Bytes(0)).result(), 0u);
  EXPECT_EQ(ApsysList("pc"), "");
  EXPECT_EQ(Send(RawHead(2010, "pc", "")).payload, "");
  // Unregistered names list nothing; an unterminated name gets no reply.
  EXPECT_EQ(ApsysList("nobody"), "");
  EXPECT_EQ(Send(RawHead(2118, "tool", "") + std::string(32, 'N')).payload, "");
}

TEST_F(ServerProgramTest, InformationAndPipeNameMode) {
  computer_->StartServer();
  Reply info = Send(RawHead(2101, "tool", ""));
  ASSERT_EQ(info.payload.size(), 96u);
  EXPECT_EQ(info.U32At(8), 0x00030004u);
  EXPECT_EQ(info.U32At(12), 0x00000001u);
  // The version is read anew for every request; unparsable reads as 0.0.
  platform::RegistrySetText(kServerRegistryKey, "Version", "bad version");
  info = Send(RawHead(2101, "tool", ""));
  EXPECT_EQ(info.U32At(8), 0u);
  EXPECT_EQ(info.U32At(12), 0u);

  std::string name_part(32, '\0');
  std::memcpy(name_part.data(), "192.168.0.10", 12);
  EXPECT_EQ(Send(RawHead(2122, "tool", "") + U32Bytes(1) + name_part).result(), 0u);
  EXPECT_EQ(ServerIndicatePipeName(), "192.168.0.10");
  EXPECT_EQ(ServerPipeNameMode().value_or(0), 1u);
  // The running server keeps its pipes until restarted.
  uint32_t open_error = 0;
  EXPECT_FALSE(Exchange("\\\\.\\PIPE\\ZUNQ_SERVER_192.168.0.10", RawHead(2101, "t", ""),
                        &open_error));
  EXPECT_EQ(open_error, platform::kErrorFileNotFound);
  EXPECT_EQ(Send(RawHead(2122, "tool", "") + U32Bytes(0) + std::string(32, 'x')).payload,
            "");
  EXPECT_EQ(ServerPipeNameMode().value_or(0), 1u);
}

TEST_F(ServerProgramTest, SecondaryPipeServesAndItsTerminateEndsTheServer) {
  SetServerPipeNameMode(1);
  SetServerIndicatePipeName("192.168.0.10");
  computer_->StartServer();
  const std::string secondary = "\\\\.\\PIPE\\ZUNQ_SERVER_192.168.0.10";
  auto connected = Exchange(secondary, RawHead(2124, "pc", ""));
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->TextAt(32, 32), "pc");
  // Both pipes share one registry.
  EXPECT_EQ(ClientList(), std::vector<std::string>{"pc"});
  auto terminated = Exchange(secondary, RawHead(2001, "tool", ""));
  ASSERT_TRUE(terminated.has_value());
  EXPECT_EQ(terminated->payload, std::string(8, '\0'));
  EXPECT_EQ(computer_->WaitExit(), 0u);
}

TEST_F(ServerProgramTest, EmptyIndicateNameServesTheMainPipeOnlyAndStopsCleanly) {
  SetServerPipeNameMode(1);
  computer_->StartServer();
  EXPECT_TRUE(Serving());
  EXPECT_EQ(Send(RawHead(2001, "tool", "")).result(), 0u);
  EXPECT_EQ(computer_->WaitExit(), 0u);
}

TEST_F(ServerProgramTest, MainTerminateReleasesTheSecondaryListenerWithoutBlocking) {
  SetServerPipeNameMode(1);
  SetServerIndicatePipeName("ALIAS");
  computer_->StartServer();
  EXPECT_EQ(Send(RawHead(2001, "tool", "")).result(), 0u);
  EXPECT_EQ(computer_->WaitExit(), 0u);
}

TEST_F(ServerProgramTest, SimultaneousTerminatesOnBothPipesAlwaysEndTheServer) {
  SetServerPipeNameMode(1);
  SetServerIndicatePipeName("ALIAS");
  const std::string secondary = "\\\\.\\PIPE\\ZUNQ_SERVER_ALIAS";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    computer_->StartServer();
    // Both requests leave together, one on each pipe.
    std::atomic<int> ready{0};
    std::optional<Reply> replies[2];
    std::thread senders[2];
    const std::string pipes[2] = {computer_->PipePath(), secondary};
    for (int i = 0; i < 2; ++i) {
      senders[i] = std::thread([&, i] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        replies[i] = Exchange(pipes[i], RawHead(2001, "tool", ""));
      });
    }
    for (auto& sender : senders) sender.join();
    // At least one of them was answered; the server ends either way and a new one
    // can start at once (no pipe or mutex left behind).
    EXPECT_TRUE((replies[0] && replies[0]->payload == std::string(8, '\0')) ||
                (replies[1] && replies[1]->payload == std::string(8, '\0')));
    ASSERT_EQ(computer_->WaitExit(), 0u) << "the server hung in its shutdown";
  }
}

TEST_F(ServerProgramTest, SecondCopyIsRefusedAndTheFirstKeepsServing) {
  computer_->StartServer();
  auto first = computer_->TakeServer();
  for (uint32_t service_mode : {0u, 1u}) {
    SetServerServiceMode(service_mode);
    computer_->StartServer(false);
    EXPECT_EQ(computer_->WaitExit(), kErrServerAlreadyRunning);
  }
  EXPECT_NE(computer_->EventLog().find("\t2002\t"), std::string::npos);
  EXPECT_TRUE(Serving());
  EXPECT_EQ(Send(RawHead(2001, "tool", "")).result(), 0u);
  EXPECT_EQ(first->Wait(15000), platform::WaitResult::kEnded);
}

TEST_F(ServerProgramTest, StartUpFailures) {
  // Without a data folder the run ends at once with 2005 and creates no pipe.
  platform::RegistryDeleteValue(kServerRegistryKey, "DataDir");
  computer_->StartServer(false);
  EXPECT_EQ(computer_->WaitExit(), kErrBadEnvironment);
  EXPECT_NE(computer_->EventLog().find("\terror\t2005\t"), std::string::npos);
  EXPECT_FALSE(
      std::filesystem::exists(computer_->root() + "/run/pipe/ZUNQ_SERVER_HOSTA"));
  // The debug output names the missing value and where it was looked for.
  EXPECT_NE(computer_->DebugLog().find(
                "OrvallineServer: cannot start: the registry value DataDir (REG_SZ, the "
                "data folder) of HKLM\\SOFTWARE\\Tarsel-Brouck\\OrvallineServer is "
                "missing or empty in " +
                computer_->root() + "/registry/hklm.reg"),
            std::string::npos)
      << computer_->DebugLog();

  // ServiceMode 1 outside the service manager ends at once with 0.
  platform::RegistrySetText(kServerRegistryKey, "DataDir", computer_->root() + "/data");
  SetServerServiceMode(1);
  computer_->StartServer(false);
  EXPECT_EQ(computer_->WaitExit(), 0u);

  // Any other ServiceMode runs as a plain process.
  SetServerServiceMode(2);
  computer_->StartServer();
  EXPECT_EQ(Send(RawHead(2001, "tool", "")).result(), 0u);
  EXPECT_EQ(computer_->WaitExit(), 0u);
}

// A mistyped machine root: 2005 (exit status 213), a line naming the root, and the
// root is not created.
TEST_F(ServerProgramTest, AMissingMachineRootIsNamedAndNotCreated) {
  const std::string missing = computer_->root() + "/mistyped";
  const std::string command = "ORVALLINE_ROOT=" + missing +
                              " " ORV_BUILD_DIR
                              "/bin/OrvallineServer 2>&1; echo \"exit $?\"";
  FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char line[512];
  while (fgets(line, sizeof line, run) != nullptr) output += line;
  pclose(run);
  EXPECT_NE(output.find("OrvallineServer: cannot start: machine root " + missing +
                        " (ORVALLINE_ROOT) does not exist"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("exit 213"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ServerProgramTest, DebugModeDumpsTheStateOnceBeforeServing) {
  platform::RegistrySetDword(kServerRegistryKey, "DebugMode", 1);
  computer_->StartServer();
  Connect("pc");
  const std::string log = computer_->DebugLog();
  const std::string settings_title = cp932::ToUtf8(cp932::FromUtf8("サーバ設定情報"));
  size_t first = log.find("サーバ設定情報");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("サーバ設定情報", first + 1), std::string::npos);
  EXPECT_NE(log.find("　├ 要求受信パイプパス：\\\\.\\PIPE\\ZUNQ_SERVER_HOSTA"),
            std::string::npos);
  EXPECT_NE(log.find("クライアント数：0"), std::string::npos);
  EXPECT_LT(log.find("クライアント管理情報"), log.find("アップデートモジュール管理情報"));
  EXPECT_EQ(Send(RawHead(2001, "tool", "")).result(), 0u);
  EXPECT_EQ(computer_->WaitExit(), 0u);
}

TEST_F(ServerProgramTest, FloodOfMalformedFramesAndSilentClientsLeavesTheServerServing) {
  computer_->StartServer();
  // A client that connects and never sends holds the pipe for the read time-out only.
  auto silent = platform::OpenPipeStream(computer_->PipePath());
  ASSERT_NE(silent, nullptr);
  std::vector<std::string> garbage = {
      "XXXX", std::string(16, '\xff'),
      std::string("ZUNQ") + U32Bytes(70000) + U32Bytes(0) + U32Bytes(0x243EFFD5),
      std::string("ZUNQ") + U32Bytes(68) + U32Bytes(0) + U32Bytes(1),
      std::string("ZUNQ") + U32Bytes(100) + U32Bytes(0) + U32Bytes(0x243EFFD5) + "short"};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      computer_->Use();
      for (int i = 0; i < 25; ++i) {
        auto stream = platform::OpenPipeStream(computer_->PipePath());
        if (!stream) continue;
        stream->SetTimeouts(20000, 20000);
        const std::string& bytes = garbage[(i + t) % garbage.size()];
        size_t written = 0;
        stream->Write(bytes.data(), bytes.size(), &written);
        stream->Shutdown();
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(Serving());
  EXPECT_EQ(Connect("pc").first, "pc");
}

// A TCP connection from `source` to the server's network listener that has opened
// `pipe_name` and then says nothing; -1 when the open failed.
int OpenSilentRemotePipe(const char* source, const char* server_address, uint16_t port,
                         const std::string& pipe_name) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, server_address, &to.sin_addr);
  std::string handshake = "ZPIP" + U32Bytes(static_cast<uint32_t>(pipe_name.size()));
  handshake += pipe_name;
  timeval timeout{};
  timeout.tv_sec = 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char status[4] = {1, 1, 1, 1};
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(handshake.size()) ||
      recv(fd, status, 4, MSG_WAITALL) != 4 || std::string(status, 4) != U32Bytes(0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True while the server has neither closed `fd` nor written to it.
bool StillWaiting(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(ServerNetworkTest, SilentRemoteConnectionsHoldUpNobodyAndRefusalsAreSummed) {
  const uint16_t port = testing::PickFreePort();
  const std::string lmhosts = "127.0.0.2 HOSTA\n127.0.0.3 HOSTB\n127.0.0.4 HOSTC\n";
  SimulatedComputer server("HOSTA", "127.0.0.2", port, lmhosts);
  SimulatedComputer other("HOSTC", "127.0.0.4", port, lmhosts);
  server.StartServer();

  // HOSTB opens the request pipe twice and stays silent (the read time-out of the
  // request loop is 5 s each).
  int silent[2];
  for (int& fd : silent) {
    fd = OpenSilentRemotePipe("127.0.0.3", "127.0.0.2", port, "ZUNQ_SERVER_HOSTA");
    ASSERT_GE(fd, 0);
  }
  // A local client and another computer are served while both still wait.
  auto local = server.Request(RawHead(2011, "HOSTA", ""));
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->payload.empty());
  other.Use();
  auto remote = Exchange(server.RemotePipePath(), RawHead(2101, "HOSTC", ""));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->payload.size(), 96u);
  for (int fd : silent) EXPECT_TRUE(StillWaiting(fd));
  for (int fd : silent) close(fd);

  // A flood of refused administrative requests from HOSTC writes one warning; the
  // rest are counted in one summary (written at the latest when the server stops).
  constexpr int kRefused = 12;
  for (int i = 0; i < kRefused; ++i) {
    other.Use();
    auto refused = Exchange(server.RemotePipePath(),
                            RawHead(2114, "HOSTC", "") + std::string(400, '\0'));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->payload, "");
  }
  server.Use();
  EXPECT_EQ(server.Request(RawHead(2001, "HOSTA", ""))->result(), 0u);
  EXPECT_EQ(server.WaitExit(), 0u);
  const std::string log = server.EventLog();
  size_t warnings = 0;
  for (size_t at = log.find("\twarning\t5\t"); at != std::string::npos;
       at = log.find("\twarning\t5\t", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;  // the first refusal and the summary
  // The event log keeps its texts in UTF-8.
  EXPECT_NE(log.find("同じ警告が繰り返されたため、" + std::to_string(kRefused - 1)),
            std::string::npos)
      << log;
}

TEST(ServerNetworkTest, TwoComputersOverTcp) {
  const uint16_t port = testing::PickFreePort();
  const std::string lmhosts =
      "127.0.0.2 HOSTA  # the server\n127.0.0.3 HOSTB\n127.0.0.9 HOSTC\n";
  SimulatedComputer server("HOSTA", "127.0.0.2", port, lmhosts);
  SimulatedComputer agent("HOSTB", "127.0.0.3", port, lmhosts);
  server.StartServer();

  agent.Use();
  auto info = Exchange(server.RemotePipePath(), RawHead(2101, "HOSTB", ""));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->payload.size(), 96u);
  auto connected = Exchange(server.RemotePipePath(), RawHead(2124, "hostb", ""));
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->TextAt(32, 32), "hostb");

  // Administrative requests from another computer get no reply and a warning event.
  for (uint32_t code : {2001u, 2114u, 2115u, 2122u}) {
    SCOPED_TRACE(code);
    agent.Use();
    auto refused = Exchange(server.RemotePipePath(),
                            RawHead(code, "HOSTB", "") + std::string(400, '\0'));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->payload, "");
  }
  EXPECT_NE(server.EventLog().find("\twarning\t5\t"), std::string::npos);
  EXPECT_NE(server.EventLog().find("127.0.0.3"), std::string::npos);

  // A name that does not resolve: 53.
  agent.Use();
  uint32_t open_error = 0;
  EXPECT_FALSE(Exchange("\\\\NOSUCHHOST\\PIPE\\ZUNQ_SERVER_NOSUCHHOST",
                        RawHead(2101, "HOSTB", ""), &open_error));
  EXPECT_EQ(open_error, platform::kErrorBadNetPath);
  // A computer that answers but where no server listens, and a pipe the server does
  // not serve: 2.
  for (const char* path :
       {"\\\\HOSTC\\PIPE\\ZUNQ_SERVER_HOSTC", "\\\\HOSTA\\PIPE\\ZUNQ_LOCAL"}) {
    SCOPED_TRACE(path);
    open_error = 0;
    EXPECT_FALSE(Exchange(path, RawHead(2101, "HOSTB", ""), &open_error));
    EXPECT_EQ(open_error, platform::kErrorFileNotFound);
  }

  // A silent TCP client does not keep others out.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  info = Exchange(server.RemotePipePath(), RawHead(2101, "HOSTB", ""));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->payload.size(), 96u);
  close(silent);

  // A restarted server listens again at once on the same port.
  server.Use();
  EXPECT_EQ(server.Request(RawHead(2001, "HOSTA", ""))->result(), 0u);
  EXPECT_EQ(server.WaitExit(), 0u);
  server.StartServer();
  agent.Use();
  EXPECT_TRUE(WaitUntil([&] {
    auto again = Exchange(server.RemotePipePath(), RawHead(2101, "HOSTB", ""));
    return again && again->payload.size() == 96;
  }));
}

}  // namespace
}  // namespace orv
