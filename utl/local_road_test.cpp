// The agent-road exports as applications see them: the library loaded by path, run
// against a scripted agent pipe, against small stand-in agent programs, and against
// the real agent program, each in a fresh machine root.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "common/settings.h"
#include "gtest/gtest.h"
#include "platform/cp932.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "utl/utl_test_support.h"

namespace orv::utl::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kComputer[] = "LOCALROADPC";
constexpr char kAgentPipe[] = "\\\\.\\PIPE\\ZUNQ_LOCAL";
constexpr char kLocalKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal";

// Builds a framed agent answer: result, then detail, then any payload. These are the two words of
// the ReplyHead that the mapping functions turn into the recorded code and extended code.
std::string Reply(uint32_t result, uint32_t detail, const std::string& rest = "") {
  return Frame(U32(result) + U32(detail) + rest);
}

// The expected request head is the request code, this process's id and a constant 1. The exports
// put the current process id into every head, so the comparison uses getpid().
std::string Head(uint32_t code) {
  return U32(code) + U32(static_cast<uint32_t>(getpid())) + U32(1);
}

// Polls `done` every 10 ms for at most 20 s.
template <typename Done>
bool Eventually(Done done) {
  // The deadline is fixed once, before the loop, so the whole wait stays bounded however long each
  // call of `done` takes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // Time is checked only after `done` has failed, so a condition that becomes true right at the
    // deadline still counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class LocalRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loads the library by path; on failure, dlerror supplies the reason.
    api_ = UtlApi::Load();
    ASSERT_NE(api_, nullptr) << dlerror();
    // `missing` lists the exports that could not be resolved. The streamed `front()` is evaluated
    // only when the assertion fails, so it is never called on an empty list.
    ASSERT_TRUE(api_->missing.empty()) << api_->missing.front();
  }

  // Each export records a pair, so both halves are checked together.
  void ExpectLastError(uint32_t code, uint32_t extended) {
    EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), code);
    EXPECT_EQ(api_->ZUNQ_GetLastExErrorCode(), extended);
  }

  // `root_` is declared before `api_`, so it is built first and destroyed last. Every test runs
  // inside its own machine root named kComputer.
  ScopedMachineRoot root_{kComputer};
  std::unique_ptr<UtlApi> api_;
};

// Maps each agent result/detail pair to the recorded pair. For example, 2006/53 becomes 8010/53
// and keeps its detail, while 7001/9 becomes 8011/0 and drops it. Results without a mapping, such
// as 2008, 1005 and 1017, pass through with their detail.
TEST_F(LocalRoadTest, StartApAnswersAreMapped) {
  FakeServer agent(kAgentPipe);
  struct Case {
    uint32_t result, detail;
    uint32_t code, extended;
  } cases[] = {
      {0, 0, 0, 0},       {2006, 53, 8010, 53}, {7001, 9, 8011, 0},
      {7002, 9, 8012, 0}, {7003, 5, 8013, 5},   {7005, 9, 8014, 0},
      {2008, 0, 2008, 0}, {1005, 24, 1005, 24}, {1017, 3, 1017, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Queues one reply, which the single request of this iteration consumes.
    agent.Script({Reply(c.result, c.detail)});
    EXPECT_EQ(api_->ZUNQ_LocalStartAp("PALVEX"), c.code);
    ExpectLastError(c.code, c.extended);
  }
  // The request: the local head with this process's id, then the 64-byte name.
  std::vector<std::string> requests = agent.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // Only the first request is compared, because every case sends the same one. The name is padded
  // to its 64-byte field.
  EXPECT_EQ(requests[0], Head(1002) + Field("PALVEX", 64));

  // 8012 has no message; 8013 tells the detail.
  agent.Script({Reply(7002, 0), Reply(7003, 5)});
  api_->ZUNQ_LocalStartAp("PALVEX");
  // After 8012, the message query with no buffer yields 0 and the text is empty. After 8013, the
  // text ends with the detail 5.
  EXPECT_EQ(api_->ZUNQ_GetLastErrorMessage(nullptr), 0u);
  EXPECT_EQ(api_->LastMessage(), "");
  api_->ZUNQ_LocalStartAp("PALVEX");
  EXPECT_EQ(api_->LastMessage(),
            cp932::FromUtf8("アプリケーションのアップデートを開始できませんでした。"
                            "（エラーコード：5）"));
}

// Exports without fields send the bare head. For "end", detail 4 is dropped on success. Notify
// shares EndAp's mapping, so 2006 becomes 8010. Sync records the answer as given, so 2006 stays
// 2006.
TEST_F(LocalRoadTest, RequestsWithoutBlockAndTheirAnswers) {
  FakeServer agent(kAgentPipe);
  using Export = uint32_t (*)();
  struct Case {
    const char* what;
    Export call;
    uint32_t code;
    uint32_t result, detail;
    uint32_t recorded, extended;
  } cases[] = {
      {"end", api_->ZUNQ_LocalEndAp, 1003, 0, 4, 0, 0},
      {"end, server unreachable", api_->ZUNQ_LocalEndAp, 1003, 2006, 53, 8010, 53},
      {"end, not registered", api_->ZUNQ_LocalEndAp, 1003, 6003, 0, 6003, 0},
      {"notify", api_->ZUNQ_LocalNotifyApsysVerToServer, 1113, 0, 0, 0, 0},
      {"notify, server unreachable", api_->ZUNQ_LocalNotifyApsysVerToServer, 1113, 2006,
       2, 8010, 2},
      {"notify, server failure", api_->ZUNQ_LocalNotifyApsysVerToServer, 1113, 6001, 7,
       6001, 7},
      {"disconnect", api_->ZUNQ_LocalDisconnectFromServer, 1112, 0, 0, 0, 0},
      {"sync", api_->ZUNQ_LocalSyncToServer, 1116, 2006, 53, 2006, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agent.Script({Reply(c.result, c.detail)});
    // Counting beforehand lets each case check for exactly one new request, independent of the
    // earlier cases.
    size_t before = agent.Requests().size();
    EXPECT_EQ(c.call(), c.recorded);
    ExpectLastError(c.recorded, c.extended);
    std::vector<std::string> requests = agent.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), Head(c.code));
  }
}

TEST_F(LocalRoadTest, RequestBlocksOnTheWire) {
  FakeServer agent(kAgentPipe);
  // The replies are consumed in call order, one per export below.
  agent.Script(
      {Reply(0, 0), Reply(1016, 2), Reply(1004, 2), Reply(0, 0), Reply(9004, 53)});
  EXPECT_EQ(api_->ZUNQ_LocalPutApsysRegistryKey(
                "PALVEX", 1, 3, 4, "SOFTWARE\\Maker\\Palvex", "Version",
                "SOFTWARE\\Maker\\Palvex\\Path", "Program"),
            0u);
  // Empty texts are accepted. The 1016/2 answer is recorded unchanged, because this request keeps
  // the agent's answer as is.
  EXPECT_EQ(api_->ZUNQ_LocalPutApsysRegistryKey("KRN", 0, 1, 2, "", "", "", ""), 1016u);
  ExpectLastError(1016, 2);
  // Null folder and parameters are sent as empty texts, which shows up as zero-filled fields of
  // 260 and 780 bytes in the third request.
  EXPECT_EQ(api_->ZUNQ_LocalExecApplication("/opt/palvex/bin/palvex", nullptr, nullptr),
            1004u);
  ExpectLastError(1004, 2);
  EXPECT_EQ(api_->ZUNQ_LocalExecApplication("/opt/x", "/tmp", "-a \"b c\""), 0u);
  EXPECT_EQ(api_->ZUNQ_LocalChangeServer("SERVERPC"), 9004u);
  ExpectLastError(9004, 53);

  std::vector<std::string> requests = agent.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // Layout after the head: a 64-byte name, the U32 monitor flag, one byte each for notation and
  // division, four 260-byte paths and two zero bytes. That is 64+4+2+1040+2 = 1112 bytes.
  EXPECT_EQ(requests[0], Head(1110) + Field("PALVEX", 64) + U32(1) + "\x03\x04" +
                             Field("SOFTWARE\\Maker\\Palvex", 260) +
                             Field("Version", 260) +
                             Field("SOFTWARE\\Maker\\Palvex\\Path", 260) +
                             Field("Program", 260) + std::string(2, '\0'));
  EXPECT_EQ(requests[0].size(), 12u + 1112u);
  EXPECT_EQ(requests[2], Head(1114) + Field("/opt/palvex/bin/palvex", 260) +
                             std::string(260 + 780, '\0'));
  EXPECT_EQ(requests[3], Head(1114) + Field("/opt/x", 260) + Field("/tmp", 260) +
                             Field("-a \"b c\"", 780));
  // The server name field is 32 bytes wide.
  EXPECT_EQ(requests[4], Head(1109) + Field("SERVERPC", 32));
}

// Every case is evaluated while the array is built, before the loop. Each is refused before
// connecting, so both scripted replies are still waiting for the two calls that fit at the end.
TEST_F(LocalRoadTest, TextsTooLongOrMissingAreRefusedWithoutRequest) {
  FakeServer agent(kAgentPipe);
  agent.Script({Reply(0, 0), Reply(0, 0)});
  const std::string name64(64, 'A');
  const std::string path260(260, 'p');
  // A double-byte character whose trail byte would be the 64th byte does not fit.
  const std::string double_byte_at_end = std::string(62, 'a') + "\x83\x41";
  struct Case {
    const char* what;
    uint32_t code;
  } cases[] = {
      {"start name", api_->ZUNQ_LocalStartAp(name64.c_str())},
      {"start double-byte", api_->ZUNQ_LocalStartAp(double_byte_at_end.c_str())},
      {"start null", api_->ZUNQ_LocalStartAp(nullptr)},
      {"server name", api_->ZUNQ_LocalChangeServer(std::string(32, 's').c_str())},
      {"server null", api_->ZUNQ_LocalChangeServer(nullptr)},
      {"put name",
       api_->ZUNQ_LocalPutApsysRegistryKey(name64.c_str(), 0, 3, 4, "", "", "", "")},
      {"put program value",
       api_->ZUNQ_LocalPutApsysRegistryKey("P", 0, 3, 4, "", "", "", path260.c_str())},
      {"put null key",
       api_->ZUNQ_LocalPutApsysRegistryKey("P", 0, 3, 4, nullptr, "", "", "")},
      {"exec program",
       api_->ZUNQ_LocalExecApplication(path260.c_str(), nullptr, nullptr)},
      {"exec program null", api_->ZUNQ_LocalExecApplication(nullptr, "", "")},
      {"exec folder", api_->ZUNQ_LocalExecApplication("/bin/true", path260.c_str(), "")},
      {"exec parameters",
       api_->ZUNQ_LocalExecApplication("/bin/true", "", std::string(780, 'x').c_str())},
  };
  // The last case leaves 87 with extended 0 as the recorded pair.
  for (const Case& c : cases) EXPECT_EQ(c.code, 87u) << c.what;
  ExpectLastError(87, 0);
  // No refusal reached the pipe.
  EXPECT_TRUE(agent.Requests().empty());
  // One byte shorter fits.
  EXPECT_EQ(api_->ZUNQ_LocalStartAp(name64.substr(1).c_str()), 0u);
  // 61 bytes plus the two-byte character give 63 bytes, so the NUL completes the 64-byte field.
  EXPECT_EQ(api_->ZUNQ_LocalStartAp(
                double_byte_at_end.substr(0, 61).append("\x83\x41").c_str()),
            0u);
  EXPECT_EQ(agent.Requests().size(), 2u);
}

// No pipe exists yet. The connection failure records 8007, with the system error 2 as the extended
// code, and the message ends with that number.
TEST_F(LocalRoadTest, AgentThatIsAbsentOrBreaksOffTheReply) {
  EXPECT_EQ(api_->ZUNQ_LocalStartAp("PALVEX"), 8007u);
  ExpectLastError(8007, 2);
  std::string message = api_->LastMessage();
  EXPECT_TRUE(message.ends_with(cp932::FromUtf8("（エラーコード：2）"))) << message;
  EXPECT_EQ(api_->ZUNQ_LocalEndAp(), 8007u);
  // A failed probe does not record an error; it leaves 0/0 behind even after the 8007.
  EXPECT_FALSE(api_->ZUNQ_LocalIsRunning());
  ExpectLastError(0, 0);

  FakeServer agent(kAgentPipe);
  EXPECT_TRUE(api_->ZUNQ_LocalIsRunning());
  // The probe counts as a served connection but takes no scripted reply, so the script below
  // starts with StartAp.
  ASSERT_TRUE(agent.WaitServed(1));  // the probe takes no scripted reply
  // Three broken answers: a frame cut in its payload, a connection closed with nothing sent, and a
  // frame whose 4-byte payload is shorter than the 8-byte ReplyHead.
  agent.Script({Reply(0, 0).substr(0, 20), "", Frame(U32(0))});
  EXPECT_EQ(api_->ZUNQ_LocalStartAp("PALVEX"), 8009u);  // cut in the payload
  EXPECT_NE(api_->ZUNQ_GetLastExErrorCode(), 0u);
  EXPECT_EQ(api_->ZUNQ_LocalEndAp(), 8009u);  // closed without a reply
  EXPECT_NE(api_->ZUNQ_GetLastExErrorCode(), 0u);
  // Only the short reply leaves extended 0; the two transport failures carry a nonzero system
  // error.
  EXPECT_EQ(api_->ZUNQ_LocalSyncToServer(), 8009u);  // a reply too short for ReplyHead
  ExpectLastError(8009, 0);
}

TEST_F(LocalRoadTest, GetInformationFallsBackToThisComputer) {
  platform::RegistrySetText(kLocalKey, "Version", "2.1.0.3");
  const LocalInformation computer{0x00020001, 0x00000003, "LOCALROADPC"};
  const std::string agent_name = "\x83\x5C\x83\x5C PC 2";  // double-byte name
  struct Case {
    const char* what;
    bool serve;
    std::string reply;
    LocalInformation expected;
  } cases[] = {
      {"agent stopped", false, "", computer},
      {"agent answers",
       true,
       Reply(0, 0, U32(0x00030004) + U32(0x00050006) + Field(agent_name, 32)),
       {0x00030004, 0x00050006, {}}},
      {"name without NUL", true,
       Reply(0, 0, U32(0x00030004) + U32(0) + std::string(32, 'N')), computer},
      {"short reply", true, Reply(0, 0, U32(0x00030004)), computer},
      {"no reply", true, "", computer},
  };
  // A std::string cannot sit in the aggregate initializer, so the name is copied in here with its
  // NUL. The rest of the field stays zero from the `{}` initializer.
  memcpy(cases[1].expected.name, agent_name.c_str(), agent_name.size() + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeServer> agent;
    if (c.serve) {
      agent = std::make_unique<FakeServer>(kAgentPipe);
      agent->Script({c.reply});
    }
    // Leaving 87 behind shows that GetInformation clears the recorded pair to 0/0 in every case.
    api_->ZUNQ_LocalStartAp(nullptr);  // leaves 87 behind
    LocalInformation info;
    // The 0x55 filler exposes any byte left unwritten. The full-width name comparison also checks
    // the zero padding after the name.
    memset(&info, 0x55, sizeof info);
    EXPECT_EQ(api_->ZUNQ_LocalGetInformation(&info), 0u);
    ExpectLastError(0, 0);
    EXPECT_EQ(info.versionHigh, c.expected.versionHigh);
    EXPECT_EQ(info.versionLow, c.expected.versionLow);
    EXPECT_EQ(std::string(info.name, sizeof info.name),
              std::string(c.expected.name, sizeof c.expected.name));
    if (agent) {
      EXPECT_EQ(agent->Requests().at(0), Head(1120));
    }
  }
  // A missing or malformed version reads as 0.0; a null record is allowed.
  platform::RegistrySetText(kLocalKey, "Version", "two");
  LocalInformation info;
  memset(&info, 0x55, sizeof info);
  EXPECT_EQ(api_->ZUNQ_LocalGetInformation(&info), 0u);
  EXPECT_EQ(info.versionHigh, 0u);
  EXPECT_EQ(info.versionLow, 0u);
  EXPECT_EQ(api_->ZUNQ_LocalGetInformation(nullptr), 0u);
}

// ---- Starting and stopping the agent --------------------------------------------

class AgentStartTest : public LocalRoadTest {
 protected:
  void SetUp() override {
    LocalRoadTest::SetUp();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  // Installs a stand-in agent: a script that ends with `exit_code` (also reported
  // through ORVALLINE_EXIT_FD) without ever opening the agent pipe.
  void InstallStandIn(uint32_t exit_code) {
    // The script writes the four bytes of `exit_code`, low byte first, as octal escapes to the
    // descriptor named in ORVALLINE_EXIT_FD. It then exits with the low byte. For example, 7001
    // (0x1B59) writes \131\033\000\000 and exits with 89, since an exit status holds only 8 bits.
    std::string install = root_.path() + "/install/";
    fs::create_directories(install + "bin");
    std::string script = install + "bin/OrvallineLocal";
    {
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\nprintf '";
      for (int i = 0; i < 4; ++i) {
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", (exit_code >> (8 * i)) & 0xFF);
        out << octal;
      }
      out << "' >&\"$ORVALLINE_EXIT_FD\"\nexit " << (exit_code & 0xFF) << "\n";
    }
    // Without the execute bit the script could not be started.
    chmod(script.c_str(), 0755);
    platform::RegistrySetText(kLocalKey, "InstallDir", install);
  }

  // Installs the real agent of this build.
  void InstallAgent() {
    // Runs the agent built alongside the tests. DataDir lives in the machine root, so no test sees
    // another test's agent data.
    platform::RegistrySetText(kLocalKey, "InstallDir", ORV_BUILD_DIR "/");
    platform::RegistrySetText(kLocalKey, "DataDir", root_.path() + "/data/");
    platform::RegistrySetText(kLocalKey, "ApName", "OrvallineLocal");
    platform::RegistrySetText(kLocalKey, "Version", "2.1.0.3");
  }

  // An agent left by a failed test must not outlive it.
  void TearDown() override {
    // A test may end inside another machine root, so the root is entered again first. If Terminate
    // does not report success within 10 s, the process found by its program path is killed.
    root_.Enter();
    if (api_ != nullptr && !api_->ZUNQ_LocalTerminate(10000)) {
      if (std::unique_ptr<platform::Process> agent =
              platform::Process::Open(AgentProcess())) {
        agent->Terminate();
      }
    }
  }

  // Returns 0 when no such process exists, which the tests use as "gone".
  uint32_t AgentProcess() {
    return platform::FindProcessByProgram(ORV_BUILD_DIR "/bin/OrvallineLocal");
  }
};

TEST_F(AgentStartTest, AgentNotInstalled) {
  // Neither a missing InstallDir nor one that does not exist yields an agent to start. Terminate
  // with nothing to stop still reports true and records 0/0.
  EXPECT_EQ(api_->ZUNQ_LocalRun(), 8001u);
  ExpectLastError(8001, 0);
  platform::RegistrySetText(kLocalKey, "InstallDir", root_.path() + "/nowhere/");
  EXPECT_EQ(api_->ZUNQ_LocalRun(), 8001u);
  EXPECT_TRUE(api_->ZUNQ_LocalTerminate(100));
  ExpectLastError(0, 0);
}

TEST_F(AgentStartTest, AgentThatEndsBeforeItsPipeOpens) {
  // The exit code reaches the library through the descriptor. 0 maps to 8003, 7001 to 8005, 7002
  // to 8004 and 7003 to 8006, and other codes pass through. The extended code is checked only
  // where it must be 0.
  struct Case {
    uint32_t exit_code;
    uint32_t code;
    bool extended_zero;
  } cases[] = {
      {0, 8003, false},    {7001, 8005, true},  {7002, 8004, true},
      {7003, 8006, false}, {2003, 2003, false}, {8024, 8024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    InstallStandIn(c.exit_code);
    EXPECT_EQ(api_->ZUNQ_LocalRun(), c.code);
    EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), c.code);
    if (c.extended_zero) {
      EXPECT_EQ(api_->ZUNQ_GetLastExErrorCode(), 0u);
    }
  }
  // 8004: the agent has begun to update itself; nothing to show.
  InstallStandIn(7002);
  api_->ZUNQ_LocalRun();
  EXPECT_EQ(api_->LastMessage(), "");
}

TEST_F(AgentStartTest, RunStartsOneAgentAndTerminateEndsIt) {
  InstallAgent();
  ASSERT_EQ(api_->ZUNQ_LocalRun(), 0u);
  ExpectLastError(0, 0);
  EXPECT_TRUE(api_->ZUNQ_LocalIsRunning());
  uint32_t pid = AgentProcess();
  ASSERT_NE(pid, 0u);

  // Already running: no second process.
  EXPECT_EQ(api_->ZUNQ_LocalRun(), 0u);
  EXPECT_EQ(AgentProcess(), pid);
  LocalInformation info{};
  api_->ZUNQ_LocalGetInformation(&info);
  EXPECT_STREQ(info.name, kComputer);
  EXPECT_EQ(info.versionHigh, 0x00020001u);

  EXPECT_TRUE(api_->ZUNQ_LocalTerminate(20000));
  ExpectLastError(0, 0);
  EXPECT_FALSE(api_->ZUNQ_LocalIsRunning());
  // The process may take a moment to disappear after Terminate returns, so it is polled.
  EXPECT_TRUE(Eventually([&] { return AgentProcess() == 0; }));
  // Ending the agent also removes its named mutex.
  EXPECT_FALSE(platform::NamedMutexExists("OrvallineLocal"));
  // Nothing left to end.
  EXPECT_TRUE(api_->ZUNQ_LocalTerminate(100));
}

TEST_F(AgentStartTest, TerminateLeavesAnAgentOfAnotherComputerAlone) {
  InstallAgent();
  ASSERT_EQ(api_->ZUNQ_LocalRun(), 0u);
  uint32_t pid = AgentProcess();
  ASSERT_NE(pid, 0u);
  {
    // Another computer with the same installation: no agent of its own to end.
    ScopedMachineRoot other("OTHERPC");
    // Same installation, different computer name: Terminate there finds no agent of its own,
    // reports true and leaves this root's agent running.
    InstallAgent();
    EXPECT_TRUE(api_->ZUNQ_LocalTerminate(100));
  }
  root_.Enter();
  EXPECT_TRUE(api_->ZUNQ_LocalIsRunning());
  EXPECT_EQ(AgentProcess(), pid);
  EXPECT_TRUE(api_->ZUNQ_LocalTerminate(20000));
}

}  // namespace
}  // namespace orv::utl::testing
