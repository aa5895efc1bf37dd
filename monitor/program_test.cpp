// bin/OrvallineMonitor as a program, offscreen, with its message boxes answered by the
// prompt script: start-up refusals (no mode, a second copy, a library lacking a name),
// the server started through the service controller, and local mode starting the agent
// and registering the monitor with it. Every run is in machine roots of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/settings.h"
#include "local/update_test_support.h"
#include "monitor/core/monitor_data.h"
#include "monitor/core/monitor_test_support.h"
#include "monitor/core/utl_library.h"
#include "platform/cp932.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/scoped_machine_root.h"

namespace orv::monitor {
namespace {

namespace fs = std::filesystem;
using orv::testing::WaitUntil;

constexpr char kMonitorProgram[] = ORV_BUILD_DIR "/bin/OrvallineMonitor";
constexpr char kInstanceMutex[] = "OrvallineMonitorMultiRunCheck";

std::string Utf8(const char* text) { return text; }

// Runs monitors of one test: offscreen, without a display, questions answered from an
// empty prompt script (the defaults), the profile in a folder of the test.
class MonitorRuns {
 public:
  MonitorRuns() {
    char pattern[] = "/tmp/orv-monitor-run-XXXXXX";
    folder_ = mkdtemp(pattern);
    fs::create_directories(folder_ + "/config");
    std::ofstream(folder_ + "/prompt.txt") << "";
  }
  ~MonitorRuns() {
    for (auto& process : started_) {
      if (process && !process->HasEnded()) {
        process->Terminate();
        process->Wait(10000);
      }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Starts `program` (the built monitor by default) in the current machine root.
  platform::Process* Start(const std::vector<std::string>& arguments,
                           const std::string& program = kMonitorProgram) {
    if (offscreen) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
      unsetenv("QT_QPA_PLATFORM");  // the monitor must manage without a display
    }
    setenv("ORVALLINE_PROMPT_SCRIPT", (folder_ + "/prompt.txt").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    started_.push_back(platform::StartProgram(program, {{}, arguments, {}}));
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    EXPECT_NE(started_.back(), nullptr);
    return started_.back().get();
  }

  // Runs to the end; the exit code.
  uint32_t Run(const std::vector<std::string>& arguments,
               const std::string& program = kMonitorProgram) {
    platform::Process* process = Start(arguments, program);
    if (process == nullptr) return 0xFFFFFFFFu;
    EXPECT_EQ(process->Wait(120000), platform::WaitResult::kEnded);
    uint32_t code = 0xFFFFFFFFu;
    EXPECT_TRUE(process->ExitCode(&code));
    return code;
  }

  // Closes a running monitor as a log-off does; its exit code.
  uint32_t Close(platform::Process* process) {
    EXPECT_TRUE(process->RequestClose());
    EXPECT_EQ(process->Wait(60000), platform::WaitResult::kEnded);
    uint32_t code = 0xFFFFFFFFu;
    EXPECT_TRUE(process->ExitCode(&code));
    return code;
  }

  bool ProfileWritten() const {
    return fs::exists(folder_ + "/config/Tarsel-Brouck/" +
                      Utf8("Orvalline管理ツール.ini"));
  }
  const std::string& folder() const { return folder_; }

  bool offscreen = true;

 private:
  std::string folder_;
  std::vector<std::unique_ptr<platform::Process>> started_;
};

// The debug output of the current root as UTF-8.
std::string DebugLog() {
  return orv::testing::ReadWholeFile(std::string(getenv("ORVALLINE_ROOT")) +
                                     "/log/debug.log");
}

// True once a monitor of the current root shows its main window.
bool MainWindowOpen() {
  return DebugLog().find("OrvallineMonitor: main window open") != std::string::npos;
}

TEST(MonitorProgram, WithoutAModeItEndsWithMessageOneAndWritesNothing) {
  platform::ScopedMachineRoot root;
  MonitorRuns runs;
  EXPECT_EQ(runs.Run({}), 1u);
  runs.offscreen = false;
  EXPECT_EQ(runs.Run({"/x", "-q", "S"}), 1u);
  const std::string log = DebugLog();
  size_t first = log.find("Orvalline管理ツールの起動に失敗しました。（1）");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Orvalline管理ツールの起動に失敗しました。（1）", first + 1),
            std::string::npos);
  EXPECT_NE(log.find("icon: error"), std::string::npos);
  EXPECT_FALSE(runs.ProfileWritten());
  EXPECT_FALSE(platform::NamedMutexExists(kInstanceMutex));
}

TEST(MonitorProgram, ALibraryLackingOneNameIsNotUsed) {
  platform::ScopedMachineRoot root;
  // The program's own folder comes first: a copy of the monitor beside the incomplete
  // library (a copy, because the folder of the resolved program file counts).
  const std::string bin = root.path() + "/install/bin/";
  fs::create_directories(bin);
  fs::copy_file(kMonitorProgram, bin + "OrvallineMonitor");
  fs::copy_file(testing::kIncompleteLibrary, bin + "libOrvallineUtl.so");
  MonitorRuns runs;
  EXPECT_EQ(runs.Run({"/S"}, bin + "OrvallineMonitor"), 1u);
  const std::string log = DebugLog();
  EXPECT_NE(log.find("ZUNQ_LocalExecApplication"), std::string::npos) << log;
  EXPECT_NE(log.find("text: モジュールのロードに失敗しました。"), std::string::npos)
      << log;
  EXPECT_FALSE(runs.ProfileWritten());
}

class ServerModeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<orv::testing::SimulatedComputer>(
        "PRGSRV", "127.0.0.23", orv::testing::PickFreePort());
    library_ = testing::BindBuiltLibrary();
  }
  void TearDown() override {
    runs_.reset();
    computer_->Use();
    if (library_->ZUNQ_ServerIsRunning()) library_->ZUNQ_ServerTerminate(30000);
    computer_.reset();
  }

  std::unique_ptr<MonitorRuns> runs_ = std::make_unique<MonitorRuns>();
  std::unique_ptr<orv::testing::SimulatedComputer> computer_;
  std::unique_ptr<CUtlLibrary> library_;
};

TEST_F(ServerModeProgramTest, AStoppedServerIsStartedThroughTheServiceController) {
  ASSERT_FALSE(library_->ZUNQ_ServerIsRunning());
  platform::Process* monitor = runs_->Start({"/s"});
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(computer_->WaitServing());
  // Started by the controller, not by the monitor itself: it is no child of the
  // monitor and outlives it.
  ASSERT_TRUE(WaitUntil(MainWindowOpen));
  EXPECT_FALSE(monitor->HasEnded());
  EXPECT_EQ(runs_->Close(monitor), 0u);
  EXPECT_TRUE(library_->ZUNQ_ServerIsRunning());
  EXPECT_TRUE(runs_->ProfileWritten());
  EXPECT_EQ(DebugLog().find("[prompt]"), std::string::npos) << DebugLog();
}

TEST_F(ServerModeProgramTest, ASecondCopyEndsWithMessage2004WhileTheFirstRuns) {
  computer_->StartServer();
  platform::Process* first = runs_->Start({"/S"});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([] { return platform::NamedMutexExists(kInstanceMutex); }));
  EXPECT_EQ(runs_->Run({"-Server"}), 1u);
  EXPECT_NE(DebugLog().find("text: Orvalline管理ツールは既に起動されています。"),
            std::string::npos)
      << DebugLog();
  EXPECT_FALSE(first->HasEnded());
  EXPECT_EQ(runs_->Close(first), 0u);
  EXPECT_FALSE(platform::NamedMutexExists(kInstanceMutex));
}

TEST_F(ServerModeProgramTest, AFailedServerStartIsToldAndEndsTheRun) {
  // No controller below this install folder: the system error takes its place.
  platform::RegistrySetText(kServerRegistryKey, "InstallDir",
                            computer_->root() + "/none");
  EXPECT_EQ(runs_->Run({"/S"}), 1u);
  // "Orvallineサーバーの起動に失敗しました。\n\n%s" with the message of system error 2.
  EXPECT_NE(DebugLog().find("[prompt] text: Orvallineサーバーの起動に失敗しました。\n"
                            "[prompt] text: \n"
                            "[prompt] text: 処理に失敗しました。[2]\n"),
            std::string::npos)
      << DebugLog();
  EXPECT_FALSE(runs_->ProfileWritten());
}

// Local mode: a server computer and a workstation whose agent is not running.
class LocalModeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = orv::testing::PickFreePort();
    server_ = std::make_unique<orv::testing::SimulatedComputer>("SRV", "127.0.0.2", port);
    server_->StartServer();
    ws_ = std::make_unique<local::testing::WorkstationRoot>("WS1", "127.0.0.3", port);
    // The monitor is registered with the agent as the installer registers it.
    ws_->WriteFile(
        "data/Settings/AppsysInfo.ini",
        ws_->ReadFile("data/Settings/AppsysInfo.ini") +
            cp932::FromUtf8("$START$\nNAME=Orvalline管理ツール\nISMONITOR=1\n$END$\n"));
    library_ = testing::BindBuiltLibrary();
  }
  void TearDown() override {
    runs_.reset();
    ws_->Use();
    if (library_->ZUNQ_LocalIsRunning()) library_->ZUNQ_LocalTerminate(30000);
    ws_.reset();
    server_.reset();
  }

  std::unique_ptr<MonitorRuns> runs_ = std::make_unique<MonitorRuns>();
  std::unique_ptr<orv::testing::SimulatedComputer> server_;
  std::unique_ptr<local::testing::WorkstationRoot> ws_;
  std::unique_ptr<CUtlLibrary> library_;
};

TEST_F(LocalModeProgramTest, StartsTheAgentAndRegistersTheMonitor) {
  ws_->Use();
  ASSERT_FALSE(library_->ZUNQ_LocalIsRunning());
  platform::Process* monitor = runs_->Start({"/L"});
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    ws_->Use();
    return library_->ZUNQ_LocalIsRunning() != 0;
  }));
  // The agent reached the server for the monitor's start: the server lists the
  // workstation with its application system.
  MonitorData data;
  ASSERT_TRUE(WaitUntil([&] {
    server_->Use();
    FetchMonitorData(*library_, true, &data);
    return data.clients.size() == 1 && data.clients[0].FindApsys("CAD") != nullptr;
  }));
  EXPECT_EQ(data.clients[0].name, "WS1");
  ws_->Use();
  ASSERT_TRUE(WaitUntil(MainWindowOpen));
  EXPECT_EQ(runs_->Close(monitor), 0u);
  const std::string log = DebugLog();
  EXPECT_EQ(log.find("Orvalline管理ツールの開始に失敗しました。"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("サーバとの同期に失敗しました。"), std::string::npos) << log;
  // The agent keeps running after the monitor.
  EXPECT_TRUE(library_->ZUNQ_LocalIsRunning());
}

}  // namespace
}  // namespace orv::monitor
