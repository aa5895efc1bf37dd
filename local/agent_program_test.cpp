// The agent program as a process: single instance, close and log-off, exit codes.
#include "local/agent_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "local/agent_test_support.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/scoped_machine_root.h"

namespace orv::local {
namespace {

// The built agent executable, started as a separate process by each test.
constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";
constexpr char kEventSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvallineLocalService";

// Cases: "S" without '/' or '-' is ignored; "/x" is a flag of another letter; "/Startup" and "-sq"
// match on their first letter, even after a plain argument; "/" alone sets nothing.
TEST(AgentCommandLineTest, FlagsBeginningWithSSetTheAutomaticStart) {
  struct Case {
    std::vector<const char*> arguments;
    bool automatic;
  } cases[] = {
      {{}, false},    {{"S"}, false},       {{"/x", "file"}, false}, {{"/S"}, true},
      {{"-s"}, true}, {{"/Startup"}, true}, {{"x", "-sq"}, true},    {{"/"}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"OrvallineLocal"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The flag is process-wide and only ever set; test each case from a fresh child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ParseAgentCommandLine(static_cast<int>(argv.size()), argv.data());
      _exit(AutomaticStart() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), c.automatic ? 1 : 0) << argv.size();
  }
}

class AgentProgramTest : public ::testing::Test {
 protected:
  // DISPLAY and WAYLAND_DISPLAY are removed so the agent starts without a display unless a case
  // sets one. The event source key is created so that the agent's reports can be read back from
  // log/eventlog.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing::InstallAgentRegistry("WS1", root_.path() + "/data");
    platform::RegistryCreateKey(kEventSourceKey);
  }

  std::unique_ptr<platform::Process> StartAgent(std::vector<std::string> arguments = {}) {
    platform::StartOptions options;
    options.arguments = std::move(arguments);
    std::unique_ptr<platform::Process> agent =
        platform::StartProgram(kAgentProgram, options);
    EXPECT_NE(agent, nullptr);
    return agent;
  }

  // Waits up to 20 s; nullopt when the process has not ended by then or its exit code cannot be
  // read.
  static std::optional<uint32_t> ExitCodeOf(platform::Process& process) {
    if (process.Wait(20000) != platform::WaitResult::kEnded) return std::nullopt;
    uint32_t code = 0;
    if (!process.ExitCode(&code)) return std::nullopt;
    return code;
  }

  platform::ScopedMachineRoot root_;
};

// Each signal must end the agent through the close handling with exit code 0, and both mutexes
// must be gone afterwards. The last case runs the same path with a display.
TEST_F(AgentProgramTest, CloseAndLogOffSignalsEndTheAgentWithCodeZero) {
  struct Case {
    int signal_number;
    std::vector<std::string> arguments;
    bool display;  // run with a display (the offscreen platform of Qt)
  } cases[] = {
      {SIGTERM, {"/S"}, false},
      {SIGINT, {"-s"}, false},
      {SIGHUP, {}, false},
      {SIGTERM, {"/S"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    SCOPED_TRACE(c.display ? "with display" : "without display");
    // The display variables are set only for this start and removed right after it, so later cases
    // and the later checks run without them.
    if (c.display) {
      setenv("DISPLAY", ":99", 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    std::unique_ptr<platform::Process> agent = StartAgent(c.arguments);
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    ASSERT_TRUE(agent);
    // Once the agent answers on its pipe, its worker holds both mutexes; only then does the signal
    // lead to a Terminate.
    ASSERT_TRUE(testing::WaitUntil(testing::AgentAnswers));
    EXPECT_TRUE(platform::NamedMutexExists(kRunningMutexName));
    ASSERT_EQ(kill(static_cast<pid_t>(agent->pid()), c.signal_number), 0);
    EXPECT_EQ(ExitCodeOf(*agent), 0u);
    EXPECT_FALSE(platform::NamedMutexExists(kRunningMutexName));
    EXPECT_FALSE(platform::NamedMutexExists(kMultiRunCheckMutexName));
  }
}

TEST_F(AgentProgramTest, SecondAgentEndsWith2003AndTheFirstKeepsServing) {
  std::unique_ptr<platform::Process> first = StartAgent();
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing::WaitUntil(testing::AgentAnswers));

  // The second agent finds the mutex names taken and exits with 2003, which is also written to the
  // event log, while the first still answers.
  std::unique_ptr<platform::Process> second = StartAgent({"/S"});
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCodeOf(*second), kErrLocalAlreadyRunning);
  EXPECT_NE(root_.ReadFile("log/eventlog").find("\terror\t2003\t"), std::string::npos);

  EXPECT_TRUE(testing::AgentAnswers());
  EXPECT_FALSE(first->HasEnded());
  // The first ends on its own Terminate.
  std::optional<std::string> reply =
      testing::LocalExchange(testing::LocalHead(kLocalTerminate));
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::ReplyCodes(*reply), (ErrorPair{0, 0}));
  EXPECT_EQ(ExitCodeOf(*first), 0u);
}

TEST_F(AgentProgramTest, StartUpFailureBecomesTheExitCode) {
  // AppsysInfo.ini is held by another program: 8024, written to the event log.
  platform::NamedMutex guard;
  ASSERT_TRUE(guard.Create(kApsysInfoGuardName));
  std::unique_ptr<platform::Process> agent = StartAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(ExitCodeOf(*agent), kErrApsysInfoRead);
  EXPECT_NE(root_.ReadFile("log/eventlog").find("\terror\t8024\t"), std::string::npos);
  EXPECT_FALSE(platform::NamedMutexExists(kRunningMutexName));
  // The debug output says which file could not be read.
  EXPECT_NE(root_.ReadFile("log/debug.log")
                .find("OrvallineLocal: cannot start: " + root_.path() +
                      "/data/Settings/AppsysInfo.ini cannot be read"),
            std::string::npos)
      << root_.ReadFile("log/debug.log");
}

// A mistyped machine root: 2005, and the root is not created.
TEST_F(AgentProgramTest, AMissingMachineRootIsAnErrorAndNotCreated) {
  const std::string missing = root_.path() + "/mistyped";
  // ORVALLINE_ROOT points to a missing folder only while the agent starts; the fixture's root is
  // put back right after.
  setenv("ORVALLINE_ROOT", missing.c_str(), 1);
  std::unique_ptr<platform::Process> agent = StartAgent();
  setenv("ORVALLINE_ROOT", root_.path().c_str(), 1);
  ASSERT_TRUE(agent);
  EXPECT_EQ(ExitCodeOf(*agent), kErrBadEnvironment);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace orv::local
