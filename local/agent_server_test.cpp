// The real agent program against the real server program, each in a machine root of
// its own (simulated computers on loopback addresses that share one pipe network
// port), and against an older server (a helper run of this test program) that does not
// answer ConnectClientUnique.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "local/agent_settings.h"
#include "local/agent_test_support.h"
#include "platform/pipe_network.h"
#include "platform/process.h"
#include "server/server_test_support.h"

namespace orv::local {
namespace {

using orv::testing::Exchange;
using orv::testing::RawHead;
using orv::testing::SimulatedComputer;
using testing::LocalHead;
using testing::ReplyCodes;

constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";
constexpr char kLmhosts[] =
    "127.0.0.2 SRV\n127.0.0.2 OTHER\n127.0.0.3 WS1\n127.0.0.4 WS1B\n127.0.0.5 OLDSRV\n"
    "127.0.0.6 SRV2\n127.0.0.9 STOPPED\n";
constexpr char kOldServerStamp[] = "2001/02/03 04:05:06";

// One workstation: a machine root with the agent installed, and its agent process.
class Workstation {
 public:
  Workstation(std::string computer_name, std::string address, uint16_t port,
              std::string server_name)
      : computer_name_(std::move(computer_name)) {
    char pattern[] = "/tmp/orv-agent-test-XXXXXX";
    root_ = mkdtemp(pattern);
    Use();
    testing::InstallAgentRegistry(computer_name_, root_ + "/data");
    platform::RegistrySetDword(orv::testing::kPipeNetworkKey, "Port", port);
    platform::RegistrySetText(orv::testing::kPipeNetworkKey, "BindAddress", address);
    platform::RegistryCreateKey(
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvallineLocalServic"
        "e");
    WriteFile("etc/lmhosts", kLmhosts);
    WriteFile("data/Settings/Settings.ini", "SERVERNAME=" + server_name + "\n");
    // One application system whose version the agent reports.
    WriteFile("apps/palvex", "program");
    WriteFile("data/Settings/AppsysInfo.ini",
              "$START$\nNAME=PALVEX\nVERREGKEY=SOFTWARE\\Palvex\nVERREGVAL=Version\n"
              "EXEREGKEY=SOFTWARE\\Palvex\nEXEREGVAL=Program\n$END$\n");
    platform::RegistrySetText("SOFTWARE\\Palvex", "Version", "3.4.0.7");
    platform::RegistrySetText("SOFTWARE\\Palvex", "Program", root_ + "/apps/palvex");
  }

  ~Workstation() {
    Use();
    if (agent_ && !agent_->HasEnded()) {
      agent_->Terminate();
      agent_->Wait(10000);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("ORVALLINE_ROOT");
  }

  void Use() const { setenv("ORVALLINE_ROOT", root_.c_str(), 1); }
  const std::string& root() const { return root_; }

  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::path file = root_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  std::string ReadFile(const std::string& relative) const {
    return orv::testing::ReadWholeFile(root_ + "/" + relative);
  }

  // Starts the agent without a display; its questions are answered by `script`.
  platform::Process* StartAgent(const std::string& script = {}) {
    Use();
    WriteFile("prompt.txt", script);
    setenv("ORVALLINE_PROMPT_SCRIPT", (root_ + "/prompt.txt").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    agent_ = platform::StartProgram(kAgentProgram, {{}, {"/S"}, {}});
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    EXPECT_NE(agent_, nullptr);
    EXPECT_TRUE(orv::testing::WaitUntil([&] {
      Use();
      return testing::AgentAnswers();
    }));
    return agent_.get();
  }

  // One local request; the reply's result and extended code.
  ErrorPair Request(uint32_t code, const std::string& body = {}) const {
    Use();
    std::optional<std::string> reply = testing::LocalExchange(LocalHead(code) + body);
    EXPECT_TRUE(reply.has_value()) << code;
    return reply ? ReplyCodes(*reply) : ErrorPair{0xFFFFFFFFu, 0xFFFFFFFFu};
  }

  // The name field of GetInformation.
  std::string ConnectionName() const {
    Use();
    std::optional<std::string> reply =
        testing::LocalExchange(LocalHead(kLocalGetInformation));
    if (!reply || reply->size() != 48) return "<no reply>";
    return reply->substr(16, reply->find('\0', 16) - 16);
  }

  std::optional<uint32_t> WaitExit() {
    if (!agent_ || agent_->Wait(20000) != platform::WaitResult::kEnded)
      return std::nullopt;
    uint32_t code = 0;
    if (!agent_->ExitCode(&code)) return std::nullopt;
    return code;
  }

  platform::Process* agent() { return agent_.get(); }

 private:
  std::string computer_name_;
  std::string root_;
  std::unique_ptr<platform::Process> agent_;
};

// The workstations the server lists, and the application systems of one of them.
std::vector<std::string> ClientList(const SimulatedComputer& server) {
  std::vector<std::string> names;
  std::optional<orv::testing::Reply> reply = server.Request(RawHead(2117, "probe", ""));
  if (!reply || reply->payload.size() < 12) return {"<no reply>"};
  uint32_t count = reply->U32At(8);
  for (uint32_t i = 0; i < count; ++i) names.push_back(reply->TextAt(12 + 32 * i, 32));
  return names;
}

std::vector<std::string> ClientApsys(const SimulatedComputer& server,
                                     const std::string& name) {
  std::vector<std::string> systems;
  std::optional<orv::testing::Reply> reply =
      server.Request(RawHead(2118, "probe", "") + testing::Field(name, 32));
  if (!reply || reply->payload.size() < 12) return {"<no reply>"};
  uint32_t count = reply->U32At(8);
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 12 + 76 * i;
    systems.push_back(reply->TextAt(at, 64) + " " +
                      std::to_string(reply->U32At(at + 64) >> 16) + "." +
                      std::to_string(reply->U32At(at + 64) & 0xFFFF) + "." +
                      std::to_string(reply->U32At(at + 68) >> 16) + "." +
                      std::to_string(reply->U32At(at + 68) & 0xFFFF));
  }
  return systems;
}

// Waits until the local clock is past the second in which `since` lies, so that a
// server started now gets a stamp of its own.
void WaitForNextSecond(std::time_t since) {
  orv::testing::WaitUntil([&] { return std::time(nullptr) > since; });
}

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("ORVALLINE_PROMPT_SCRIPT"); }

  const uint16_t port_ = orv::testing::PickFreePort();
  SimulatedComputer server_{"SRV", "127.0.0.2", port_, kLmhosts};
};

TEST_F(AgentServerTest, ConnectsLazilyUnderAUniqueNameAndReportsVersions) {
  server_.StartServer();
  Workstation ws1("WS1", "127.0.0.3", port_, "SRV");
  ws1.StartAgent();

  // No server contact at start-up.
  EXPECT_EQ(ws1.ConnectionName(), "WS1");
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{});
  // SyncToServer while not connected: the agent connects and reports its versions.
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{"WS1"});
  EXPECT_EQ(ClientApsys(server_, "WS1"), std::vector<std::string>{"PALVEX 3.4.0.7"});
  EXPECT_EQ(ws1.ConnectionName(), "WS1");
  // Connected: SyncToServer checks the connection only.
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));

  // Another workstation with the same computer name gets "WS1 2".
  Workstation twin("WS1", "127.0.0.4", port_, "SRV");
  twin.StartAgent();
  EXPECT_EQ(twin.Request(kLocalNotifyApsysVerToServer), (ErrorPair{0, 0}));
  EXPECT_EQ(twin.ConnectionName(), "WS1 2");
  EXPECT_EQ(ClientList(server_), (std::vector<std::string>{"WS1", "WS1 2"}));

  // A new version is reported on request.
  twin.Use();
  platform::RegistrySetText("SOFTWARE\\Palvex", "Version", "3.5");
  EXPECT_EQ(twin.Request(kLocalNotifyApsysVerToServer), (ErrorPair{0, 0}));
  EXPECT_EQ(ClientApsys(server_, "WS1 2"), std::vector<std::string>{"PALVEX 3.5.0.0"});

  // DisconnectFromServer: the server forgets the workstation; the name is back.
  EXPECT_EQ(twin.Request(kLocalDisconnectFromServer), (ErrorPair{0, 0}));
  EXPECT_EQ(twin.ConnectionName(), "WS1");
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{"WS1"});

  // A second agent on the same computer ends with 2003; the first keeps serving.
  Workstation& same = ws1;
  same.Use();
  std::unique_ptr<platform::Process> second = platform::StartProgram(kAgentProgram);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Wait(20000), platform::WaitResult::kEnded);
  uint32_t code = 0;
  ASSERT_TRUE(second->ExitCode(&code));
  EXPECT_EQ(code, kErrLocalAlreadyRunning);
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{"WS1"});

  // SIGTERM: the agent disconnects from the server and ends with 0.
  ASSERT_TRUE(ws1.agent()->RequestClose());
  EXPECT_EQ(ws1.WaitExit(), 0u);
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{});
}

TEST_F(AgentServerTest, ReconnectsAfterTheServerRestarted) {
  const std::time_t first_start = std::time(nullptr);
  server_.StartServer();
  Workstation ws1("WS1", "127.0.0.3", port_, "SRV");
  ws1.StartAgent();
  ASSERT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));

  auto restart = [&] {
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(server_.Request(RawHead(2001, "SRV", ""))->result(), 0u);
    EXPECT_EQ(server_.WaitExit(), 0u);
    WaitForNextSecond(std::max(before, first_start));
    server_.StartServer();
    EXPECT_EQ(ClientList(server_), std::vector<std::string>{});
  };

  // The version report is refused with 6001 by the new run: the agent reconnects.
  restart();
  EXPECT_EQ(ws1.Request(kLocalNotifyApsysVerToServer), (ErrorPair{0, 0}));
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{"WS1"});
  EXPECT_EQ(ClientApsys(server_, "WS1"), std::vector<std::string>{"PALVEX 3.4.0.7"});

  // The connection check is refused with 6002 (stale stamp): the agent reconnects.
  restart();
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{"WS1"});
  // The new connection carries the new stamp: the check now passes as it is.
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));
}

TEST_F(AgentServerTest, UnreachableServerAsksTheUserThroughThePromptScript) {
  server_.StartServer();
  struct Case {
    const char* server_name;
    uint32_t extended;
    const char* script;
    int questions;
    const char* message;
  } cases[] = {
      {"DEADSRV", 53, "retry\nno\n", 2,
       "[prompt] text: Orvallineサーバーコンピュータ　DEADSRV　が見つかりません。"},
      {"OTHER", 2, "No\n", 1, "[prompt] text: Orvallineサーバーが起動していません。"},
      // A computer that is up but whose server is stopped refuses the connection.
      {"STOPPED", 2, "No\n", 1,
       "[prompt] text: Orvallineサーバーが起動していません。\n"
       "[prompt] text: Orvallineサーバーコンピュータ STOPPED "
       "を再起動後に確認してください。"},
      // Without a script the answer is No.
      {"DEADSRV", 53, "", 1, "[prompt] answer: no (default)"},
      // "yes" has no computer chooser without a display: the question comes again.
      {"OTHER", 2, "yes\nno\n", 2, "[prompt] no computer chooser without a display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server_name) + " " + c.script);
    Workstation ws1("WS1", "127.0.0.3", port_, c.server_name);
    ws1.StartAgent(c.script);
    EXPECT_EQ(ws1.Request(kLocalSyncToServer),
              (ErrorPair{kErrServerUnreachable, c.extended}));
    const std::string log = ws1.ReadFile("log/debug.log");
    size_t questions = 0;
    for (size_t at = log.find("[prompt] caption: OrvallineLocal");
         at != std::string::npos;
         at = log.find("[prompt] caption: OrvallineLocal", at + 1))
      ++questions;
    EXPECT_EQ(questions, static_cast<size_t>(c.questions)) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("[prompt] text: "
                       "Orvallineサーバコンピュータを別のコンピュータに変更しますか？"),
              std::string::npos);
    EXPECT_NE(log.find("[prompt] buttons: yes no retry"), std::string::npos);
    EXPECT_EQ(ClientList(server_), std::vector<std::string>{});
  }
}

TEST_F(AgentServerTest, ChangeServerProbesTheNewServerFirst) {
  server_.StartServer();
  SimulatedComputer server2("SRV2", "127.0.0.6", port_, kLmhosts);
  server2.StartServer();
  Workstation ws1("WS1", "127.0.0.3", port_, "SRV");
  ws1.StartAgent();
  ASSERT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));

  // A name where no server answers: 9004 with the system error; nothing changes.
  EXPECT_EQ(ws1.Request(kLocalChangeServer, testing::Field("DEADSRV", 32)),
            (ErrorPair{kErrServerConnect, 53}));
  EXPECT_EQ(ws1.ReadFile("data/Settings/Settings.ini"), "SERVERNAME=SRV\n");
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{"WS1"});
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));

  // A live server: the old one forgets the workstation, the new one knows it.
  EXPECT_EQ(ws1.Request(kLocalChangeServer, testing::Field("SRV2", 32)),
            (ErrorPair{0, 0}));
  EXPECT_EQ(ws1.ReadFile("data/Settings/Settings.ini"),
            "SERVERNAME=SRV2\nDOWNLOADFINISHED=0\n");
  EXPECT_EQ(ClientList(server_), std::vector<std::string>{});
  EXPECT_EQ(ClientList(server2), std::vector<std::string>{"WS1"});
  EXPECT_EQ(ClientApsys(server2, "WS1"), std::vector<std::string>{"PALVEX 3.4.0.7"});
}

// --- an older server, run as a helper process of this test program -----------------

// Serves "\\.\PIPE\ZUNQ_SERVER_OLDSRV" of the current root and its pipe network: no
// reply to 2124, the older connect 2002, and success for the rest. Writes the codes it
// receives (with the client names) to old-server.log in the root.
[[noreturn]] void RunOldServer() {
  std::unique_ptr<RequestServer> server =
      RequestServer::Create("\\\\.\\PIPE\\ZUNQ_SERVER_OLDSRV");
  std::unique_ptr<platform::PipeNetworkListener> network =
      platform::PipeNetworkListener::Start(platform::ReadPipeNetworkSettings());
  if (!server || !network) _exit(3);
  const std::string log = std::string(std::getenv("ORVALLINE_ROOT")) + "/old-server.log";
  server->Serve([&](FrameBuffer& buffer, const platform::PipePeer&) {
    RequestHead head;
    if (!head.TakeFrom(&buffer)) return false;
    std::ofstream(log, std::ios::app) << head.code << " " << head.client_name << "\n";
    buffer.Rewind();
    std::string reply;
    switch (head.code) {
      case 2124:
        return false;
      case 2002:
        reply = testing::ConnectReply(kOldServerStamp);
        break;
      case 2101:
        reply = testing::ReplyOf(0, 0, std::string(88, '\0'));
        break;
      default:
        reply = testing::ReplyOf(0);
    }
    return buffer.Append(reply.data(), static_cast<uint32_t>(reply.size()));
  });
  _exit(0);
}

// The older server, when this program is started as the helper.
TEST(OldServerHelper, Serve) {
  if (std::getenv("ORV_AGENT_TEST_OLD_SERVER") == nullptr) GTEST_SKIP() << "helper only";
  RunOldServer();
}

TEST_F(AgentServerTest, ServerWithoutUniqueConnectIsReachedWithTheOlderConnect) {
  SimulatedComputer old_server("OLDSRV", "127.0.0.5", port_, kLmhosts);
  old_server.Use();
  setenv("ORV_AGENT_TEST_OLD_SERVER", "1", 1);
  std::unique_ptr<platform::Process> helper =
      platform::StartProgram(platform::ProgramPathOfProcess(platform::CurrentProcessId()),
                             {{}, {"--gtest_filter=OldServerHelper.Serve"}, {}});
  unsetenv("ORV_AGENT_TEST_OLD_SERVER");
  ASSERT_TRUE(helper);

  Workstation ws1("WS1", "127.0.0.3", port_, "OLDSRV");
  ws1.StartAgent();
  // The helper may still be starting: the first attempt may find nothing (no
  // prompt script, so the dialog answers No at once); retry until it serves.
  EXPECT_TRUE(orv::testing::WaitUntil([&] {
    return ws1.Request(kLocalSyncToServer) == ErrorPair{0, 0};
  }));
  EXPECT_EQ(ws1.ConnectionName(), "WS1");
  EXPECT_EQ(ws1.Request(kLocalSyncToServer), (ErrorPair{0, 0}));
  ASSERT_TRUE(ws1.agent()->RequestClose());
  EXPECT_EQ(ws1.WaitExit(), 0u);

  std::string log = orv::testing::ReadWholeFile(old_server.root() + "/old-server.log");
  // Connect with 2124, fall back to 2002, report, check, disconnect at shutdown.
  EXPECT_NE(log.find("2124 WS1\n2002 WS1\n2010 WS1\n2011 WS1\n2003 WS1\n"),
            std::string::npos)
      << log;
  helper->Terminate();
  helper->Wait(10000);
}

}  // namespace
}  // namespace orv::local
