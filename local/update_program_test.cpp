// The main road with the real programs, each computer in a machine root of its own:
// the sample application starts, learns that an update runs, the agent downloads it,
// the updater applies it and the application runs at the new version; the agent's own
// update; two workstations that ask for a download at the same moment.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/settings.h"
#include "local/jp_text.h"
#include "local/update_test_support.h"
#include "platform/named_mutex.h"
#include "platform/process.h"

namespace orv::local {
namespace {

using orv::testing::RawHead;
using orv::testing::WaitUntil;
using testing::Field;
using testing::LocalHead;
using testing::WorkstationRoot;

// Built programs run as separate processes, so each agent here is a real process in its
// workstation's root.
constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";
constexpr char kSampleApp[] = ORV_BUILD_DIR "/bin/orvalline-sample-app";

// One simulated server and two workstation roots share a port. Use() selects the root that later
// calls act on, so it is repeated before each step and inside each poll.
class UpdateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVALLINE_PROMPT_SCRIPT");  // every question takes its default answer
    // With no display, the programs cannot show windows. The first test expects the progress in
    // the debug log instead.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    server_.StartServer();
  }
  void TearDown() override {
    // Both roots are checked, so an agent that an updater restarted does not outlive the test
    // either.
    for (WorkstationRoot* ws : {&ws1_, &ws2_}) StopAgent(*ws);
  }

  std::unique_ptr<platform::Process> StartAgent(const WorkstationRoot& ws) {
    ws.Use();
    std::unique_ptr<platform::Process> agent =
        platform::StartProgram(kAgentProgram, {{}, {"/S"}, {}});
    EXPECT_NE(agent, nullptr);
    EXPECT_TRUE(WaitUntil([&] {
      ws.Use();
      return testing::AgentAnswers();
    }));
    return agent;
  }

  // Stops whatever agent runs in `ws` (also one that an updater started).
  void StopAgent(const WorkstationRoot& ws) {
    ws.Use();
    // The named mutex is the sign that an agent runs in this root. Without it there is nothing to
    // stop, and its disappearance below marks the end of the agent.
    if (!platform::NamedMutexExists("OrvallineLocal")) return;
    PipeChannel channel;
    if (OpenPipe(kLocalRequestPipeName, &channel)) {
      channel.SetTimeouts(10000, 10000);
      FrameBuffer buffer(kFrameCapacity);
      std::string head = LocalHead(kLocalTerminate);
      buffer.Append(head.data(), static_cast<uint32_t>(head.size()));
      // The reply is read only so the request completes; its result is ignored, and the wait on
      // the mutex decides.
      buffer.Send(&channel) && buffer.Receive(&channel);
    }
    EXPECT_TRUE(WaitUntil([&] {
      ws.Use();
      return !platform::NamedMutexExists("OrvallineLocal");
    }));
  }

  // Runs the sample application of CAD in `ws` and returns what it printed.
  std::string RunSampleApp(const WorkstationRoot& ws) {
    ws.Use();
    const std::string out = ws.root() + "/app.out";
    std::filesystem::remove(out);
    // The app runs through sh so its standard output goes to a file that is read once it ends. The
    // old file is removed first, so a run that prints nothing cannot return an earlier output.
    std::unique_ptr<platform::Process> app = platform::StartProgram(
        "/bin/sh", {{},
                    {"-c", std::string("exec '") + kSampleApp + "' CAD --version-key '" +
                               testing::kCadKey + "' > '" + out + "'"},
                    {}});
    EXPECT_NE(app, nullptr);
    if (!app) return {};
    EXPECT_EQ(app->Wait(60000), platform::WaitResult::kEnded);
    return orv::testing::ReadWholeFile(out);
  }

  // The version the running agent reports (GetInformation); nothing while no agent
  // answers.
  static std::optional<VersionNumber> AgentVersion() {
    PipeChannel channel;
    if (!OpenPipe(kLocalRequestPipeName, &channel)) return std::nullopt;
    channel.SetTimeouts(10000, 10000);
    FrameBuffer buffer(kFrameCapacity);
    std::string head = LocalHead(kLocalGetInformation);
    if (!buffer.Append(head.data(), static_cast<uint32_t>(head.size())) ||
        !buffer.Send(&channel) || !buffer.Receive(&channel) ||
        buffer.payload_length() != 48)
      return std::nullopt;
    return VersionNumber{GetU32(buffer.payload() + 8), GetU32(buffer.payload() + 12)};
  }

  // The versions the server lists for a workstation.
  std::vector<std::string> ServerView(const std::string& workstation) {
    // Reply layout: a count at offset 8, then records of 76 bytes from offset 12, each a 64-byte
    // name followed by the high and low version at +64 and +68. The second record starts at 88, so
    // its version sits at 152 and 156.
    std::optional<orv::testing::Reply> reply =
        server_.Request(RawHead(2118, "probe", "") + Field(workstation, 32));
    std::vector<std::string> systems;
    // A missing or short reply gives one placeholder item, so the comparison with the expected
    // list fails visibly.
    if (!reply || reply->payload.size() < 12) return {"<no reply>"};
    for (uint32_t i = 0; i < reply->U32At(8); ++i) {
      size_t at = 12 + 76 * i;
      VersionNumber version{reply->U32At(at + 64), reply->U32At(at + 68)};
      systems.push_back(reply->TextAt(at, 64) + " " + FormatVersion(version, 3, 4));
    }
    return systems;
  }

  const uint16_t port_ = orv::testing::PickFreePort();
  orv::testing::SimulatedComputer server_{"SRV", "127.0.0.2", port_,
                                          testing::kUpdateLmhosts};
  WorkstationRoot ws1_{"WS1", "127.0.0.3", port_};
  WorkstationRoot ws2_{"WS2", "127.0.0.4", port_};
};

TEST_F(UpdateProgramTest, ApplicationStartLeadsThroughDownloadAndUpdaterToTheNewVersion) {
  const std::string log = ws1_.root() + "/modules.log";
  ASSERT_EQ(testing::RegisterModule(server_, "CAD", MakeVersion(1, 0, 0, 0),
                                    MakeVersion(1, 1, 0, 0), "CAD_1.0.0.0_1.1.0.0.sh",
                                    testing::ModuleScript("first", log)),
            0u);
  ASSERT_EQ(testing::RegisterModule(server_, "CAD", MakeVersion(1, 1, 0, 0),
                                    MakeVersion(1, 2, 0, 0), "CAD_1.1.0.0_1.2.0.0.sh",
                                    testing::ModuleScript("second", log)),
            0u);
  StartAgent(ws1_);

  // The app only learns that an update runs and ends. The download and the updater go on in the
  // agent, so the new version is polled for.
  EXPECT_EQ(RunSampleApp(ws1_), "CAD: an update is running; the application ends\n");
  ASSERT_TRUE(WaitUntil([&] {
    ws1_.Use();
    return ws1_.CadVersion() == "1.2.0.0" && !ws1_.CadDownloadFinished();
  })) << ws1_.ReadFile("log/debug.log");
  // Both modules ran in chain order, each logging its from and to version.
  EXPECT_EQ(ws1_.ReadFile("modules.log"),
            "first CAD 1.0.0.0 1.1.0.0\nsecond CAD 1.1.0.0 1.2.0.0\n");
  // Progress went to the debug output, ending at 100 %.
  EXPECT_NE(ws1_.ReadFile("log/debug.log").find("[CAD] 100%"), std::string::npos);

  // The server learns the new version only after the update, so its view is polled as well.
  EXPECT_TRUE(WaitUntil([&] {
    return ServerView("WS1") == std::vector<std::string>{"CAD 1.2.0.0"};
  })) << ServerView("WS1")[0];
  EXPECT_EQ(RunSampleApp(ws1_), "CAD: started, version 1.2.0.0\nCAD: ended\n");
}

TEST_F(UpdateProgramTest, AgentUpdatesItselfEndsWithZeroAndComesBackAtTheNewVersion) {
  const std::string log = ws1_.root() + "/modules.log";
  ASSERT_EQ(testing::RegisterModule(server_, "OrvallineLocal", MakeVersion(2, 1, 0, 0),
                                    MakeVersion(2, 2, 0, 0),
                                    "OrvallineLocal_2.1.0.0_2.2.0.0.sh",
                                    testing::ModuleScript("agent", log)),
            0u);
  std::unique_ptr<platform::Process> agent = StartAgent(ws1_);
  const uint32_t first_pid = agent->pid();

  // The sample run only triggers the agent's own update, and its output is not checked.
  RunSampleApp(ws1_);
  ASSERT_EQ(agent->Wait(30000), platform::WaitResult::kEnded);
  uint32_t code = 99;
  ASSERT_TRUE(agent->ExitCode(&code));
  EXPECT_EQ(code, 0u);

  // The updater applies the module and starts the agent again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        ws1_.Use();
        return AgentVersion() == MakeVersion(2, 2, 0, 0);
      },
      std::chrono::milliseconds(30000)))
      << ws1_.ReadFile("log/debug.log");
  ws1_.Use();
  // A different pid shows that the updater started a new agent process.
  EXPECT_NE(platform::FindProcessByProgram(kAgentProgram), first_pid);
  EXPECT_EQ(ws1_.ReadFile("modules.log"), "agent OrvallineLocal 2.1.0.3 2.2.0.0\n");
  EXPECT_EQ(platform::RegistryGetText(kLocalRegistryKey, "Version"), "2.2.0.0");
  EXPECT_FALSE(ws1_.SettingsDownloadFinished());
  EXPECT_NE(
      ws1_.ReadFile("data/Update/OrvallineLocal/UpdateList.ini")
          .find("/OrvallineLocal_2.1.0.0_2.2.0.0.sh\t131073-0\t131074-0\t131073-3\n"),
      std::string::npos);
}

TEST_F(UpdateProgramTest, SecondWorkstationWaitsWhileTheFirstDownloadsThenGetsItsOwn) {
  ASSERT_EQ(testing::RegisterModule(server_, "CAD", MakeVersion(1, 0, 0, 0),
                                    MakeVersion(1, 1, 0, 0), "CAD_1.0.0.0_1.1.0.0.sh",
                                    testing::ModuleScript("cad", ws2_.root() + "/m.log")),
            0u);
  // Workstation A (spoken for by this test) begins a download and holds it open.
  std::optional<orv::testing::Reply> connected =
      server_.Request(RawHead(2124, "WSA", ""));
  // The name and the stamp come from fixed text fields of the reply, 24 bytes at offset 8 and 32
  // bytes at offset 32, and head the next request.
  ASSERT_TRUE(connected && connected->result() == 0);
  const std::string stamp = connected->TextAt(8, 24);
  const std::string name = connected->TextAt(32, 32);
  // The base version is passed as two words; 0x10000 and 0 encode 1.0.0.0.
  std::optional<orv::testing::Reply> begun =
      server_.Request(RawHead(2116, name, stamp) + Field("CAD", 64) +
                      testing::U32(0x10000) + testing::U32(0));
  ASSERT_TRUE(begun && begun->result() == 0);

  // Workstation B asks meanwhile and is told to wait (7007) until A is done.
  StartAgent(ws2_);
  EXPECT_EQ(RunSampleApp(ws2_), "CAD: an update is running; the application ends\n");
  const std::string waiting_with_dots =
      cp932::ToUtf8(Sjis("アップデートの取得待機中です。しばらくお待ちください。。"));
  // The debug log shows that B is waiting, and its CAD stays at 1.0.0.0.
  ASSERT_TRUE(WaitUntil([&] {
    return ws2_.ReadFile("log/debug.log").find(waiting_with_dots) != std::string::npos;
  }));
  ws2_.Use();
  EXPECT_EQ(ws2_.CadVersion(), "1.0.0.0");

  // A takes its files; then B's next attempt succeeds.
  server_.Use();
  // Acting as A in the server's root, the test reads a 16-byte head and a 280-byte block from the
  // transfer pipe. The word at offset 4 counts that block plus the content, so a value of 1280
  // leaves 1000 content bytes.
  PipeChannel transfer;
  ASSERT_TRUE(OpenPipe("\\\\.\\PIPE\\ZUNQ_FILETRANS", &transfer));
  transfer.SetTimeouts(10000, 10000);
  std::string stream(16 + 280, '\0');
  uint32_t got = 0;
  ASSERT_TRUE(transfer.Read(stream.data(), static_cast<uint32_t>(stream.size()), &got));
  std::string content(GetU32(reinterpret_cast<const uint8_t*>(stream.data()) + 4) - 280,
                      '\0');
  ASSERT_TRUE(transfer.Read(content.data(), static_cast<uint32_t>(content.size()), &got));
  // With A's transfer closed, B's next attempt is expected to succeed.
  transfer.Close();

  ASSERT_TRUE(WaitUntil([&] {
    ws2_.Use();
    return ws2_.CadVersion() == "1.1.0.0";
  })) << ws2_.ReadFile("log/debug.log");
  // B received the same module bytes that A read.
  EXPECT_EQ(ws2_.ReadFile("data/Update/CAD/CAD_1.0.0.0_1.1.0.0.sh"), content);
}

}  // namespace
}  // namespace orv::local
