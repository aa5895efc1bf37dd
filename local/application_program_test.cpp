// Applications against the real programs, each computer in a machine root of its own:
// the client library (loaded by path) and the sample application talk to the real
// agent, which asks the real server. Registration through the library, an application
// killed without saying so, and an update that was downloaded but not applied, offered
// again at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/settings.h"
#include "local/jp_text.h"
#include "local/update_test_support.h"
#include "platform/cp932.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "utl/utl_test_support.h"

namespace orv::local {
namespace {

using orv::testing::WaitUntil;
using testing::WorkstationRoot;

constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";
constexpr char kUpdaterProgram[] = ORV_BUILD_DIR "/bin/OrvallineUpdater";
constexpr char kSampleApp[] = ORV_BUILD_DIR "/bin/orvalline-sample-app";

class ApplicationProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    server_.StartServer();
    ws_.Use();
    // Questions of the agent are answered from this file, then by their defaults.
    ws_.WriteFile("prompt.txt", "");
    setenv("ORVALLINE_PROMPT_SCRIPT", (ws_.root() + "/prompt.txt").c_str(), 1);
    agent_ = platform::StartProgram(kAgentProgram, {{}, {"/S"}, {}});
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
      ws_.Use();
      return testing::AgentAnswers();
    }));
  }

  void TearDown() override {
    for (auto& app : held_apps_) {
      if (!app) continue;
      app->Terminate();
      app->Wait(10000);
    }
    ws_.Use();
    if (agent_ && !agent_->HasEnded()) {
      testing::LocalExchange(testing::LocalHead(kLocalTerminate));
      if (agent_->Wait(10000) != platform::WaitResult::kEnded) agent_->Terminate();
    }
    EXPECT_TRUE(
        WaitUntil([&] { return platform::FindProcessByProgram(kUpdaterProgram) == 0; }));
  }

  // Starts the sample application of CAD; its output goes to `output` below the root.
  std::unique_ptr<platform::Process> StartSampleApp(const std::string& output,
                                                    const std::string& extra = "") {
    ws_.Use();
    std::unique_ptr<platform::Process> app = platform::StartProgram(
        "/bin/sh", {{},
                    {"-c", std::string("exec '") + kSampleApp + "' CAD --version-key '" +
                               testing::kCadKey + "' " + extra + " > '" + ws_.root() +
                               "/" + output + "'"},
                    {}});
    EXPECT_NE(app, nullptr);
    return app;
  }

  // Runs the sample application to its end and returns what it printed.
  std::string RunSampleApp() {
    std::unique_ptr<platform::Process> app = StartSampleApp("app.out");
    if (!app) return {};
    EXPECT_EQ(app->Wait(60000), platform::WaitResult::kEnded);
    return ws_.ReadFile("app.out");
  }

  // Runs it until it says something else than that CAD is being updated (8014: the
  // agent has not yet seen the end of the updater).
  std::string RunSampleAppAfterTheUpdater() {
    std::string printed;
    EXPECT_TRUE(WaitUntil([&] {
      printed = RunSampleApp();
      return printed.find(": 8014 ") == std::string::npos;
    })) << printed;
    return printed;
  }

  bool CadDownloadFinished() const {
    std::vector<ApsysInfoRecord> records =
        ParseApsysInfoIni(ws_.ReadFile("data/Settings/AppsysInfo.ini"));
    return !records.empty() && records[0].download_finished;
  }
  std::string CadVersion() const {
    ws_.Use();
    return ws_.CadVersion();
  }

  const uint16_t port_ = orv::testing::PickFreePort();
  orv::testing::SimulatedComputer server_{"SRV", "127.0.0.2", port_,
                                          testing::kUpdateLmhosts};
  WorkstationRoot ws_{"WS1", "127.0.0.3", port_};
  std::unique_ptr<platform::Process> agent_;
  std::vector<std::unique_ptr<platform::Process>> held_apps_;
};

TEST_F(ApplicationProgramTest, StartAndEndThroughTheLibrary) {
  std::unique_ptr<utl::testing::UtlApi> api = utl::testing::UtlApi::Load();
  ASSERT_NE(api, nullptr) << dlerror();
  ASSERT_TRUE(api->missing.empty());
  ws_.Use();

  // This test process starts CAD twice, under two spellings of its name.
  EXPECT_EQ(api->ZUNQ_LocalStartAp("CAD"), 0u);
  EXPECT_EQ(api->ZUNQ_LocalStartAp("cad"), 0u);
  EXPECT_EQ(api->ZUNQ_GetLastErrorCode(), 0u);
  EXPECT_EQ(api->LastMessage(), "");

  EXPECT_EQ(api->ZUNQ_LocalStartAp("NOSUCH"), 2008u);
  EXPECT_EQ(api->ZUNQ_GetLastExErrorCode(), 0u);
  EXPECT_EQ(api->LastMessage(),
            Sjis("アプリケーションがOrvallineクライアントに登録されていません。"
                 "アプリケーションのインストールに失敗している可能性があります。"));

  // One end ends it; a second finds nothing registered.
  EXPECT_EQ(api->ZUNQ_LocalEndAp(), 0u);
  EXPECT_EQ(api->ZUNQ_LocalEndAp(), 6003u);
  EXPECT_EQ(api->ZUNQ_GetLastExErrorCode(), 0u);

  // The agent answers for the workstation under its name.
  LocalInformation info{};
  EXPECT_EQ(api->ZUNQ_LocalGetInformation(&info), 0u);
  EXPECT_STREQ(info.name, "WS1");
}

TEST_F(ApplicationProgramTest, KilledApplicationNoLongerCountsAsRunning) {
  held_apps_.push_back(StartSampleApp("held.out", "--hold-ms 600000"));
  ASSERT_TRUE(held_apps_.back());
  platform::Process& held = *held_apps_.back();
  ASSERT_TRUE(WaitUntil([&] { return !ws_.ReadFile("held.out").empty(); }));
  EXPECT_EQ(ws_.ReadFile("held.out"), "CAD: started, version 1.0.0.0\n");

  // An update is registered now; while CAD runs, a start does not ask for it.
  ASSERT_EQ(testing::RegisterModule(server_, "CAD", MakeVersion(1, 0, 0, 0),
                                    MakeVersion(1, 1, 0, 0), "CAD_1.0.0.0_1.1.0.0.sh",
                                    testing::ModuleScript("m", ws_.root() + "/m.log")),
            0u);
  EXPECT_EQ(RunSampleApp(), "CAD: started, version 1.0.0.0\nCAD: ended\n");

  // Killed without ZUNQ_LocalEndAp: its watch unregisters it, so the next start is
  // the first again and takes the update.
  ASSERT_EQ(kill(static_cast<pid_t>(held.pid()), SIGKILL), 0);
  std::string printed;
  ASSERT_TRUE(WaitUntil([&] {
    printed = RunSampleApp();
    return printed != "CAD: started, version 1.0.0.0\nCAD: ended\n";
  })) << printed;
  EXPECT_EQ(printed, "CAD: an update is running; the application ends\n");
  ASSERT_TRUE(
      WaitUntil([&] { return CadVersion() == "1.1.0.0"; }, std::chrono::seconds(60)))
      << ws_.ReadFile("log/debug.log");
}

TEST_F(ApplicationProgramTest, DownloadedUpdateIsOfferedAgainAtTheNextStart) {
  // A module that fails until the marker file exists.
  const std::string marker = ws_.root() + "/module-may-run";
  ASSERT_EQ(testing::RegisterModule(server_, "CAD", MakeVersion(1, 0, 0, 0),
                                    MakeVersion(1, 1, 0, 0), "CAD_1.0.0.0_1.1.0.0.sh",
                                    "#!/bin/sh\n[ -e '" + marker +
                                        "' ] || exit 1\necho applied >> '" + ws_.root() +
                                        "/m.log'\n"),
            0u);
  EXPECT_EQ(RunSampleApp(), "CAD: an update is running; the application ends\n");
  // Downloaded, the updater ran and failed: the update stays downloaded.
  ASSERT_TRUE(WaitUntil(
      [&] {
        ws_.Use();
        return CadDownloadFinished() && ws_.Exists("data/Update/CAD/UpdateList.ini") &&
               platform::FindProcessByProgram(kUpdaterProgram) == 0;
      },
      std::chrono::seconds(60)))
      << ws_.ReadFile("log/debug.log");
  EXPECT_EQ(CadVersion(), "1.0.0.0");

  // The next start offers to apply it; declined, the application starts.
  ws_.WriteFile("prompt.txt", "cancel\n");
  EXPECT_EQ(RunSampleAppAfterTheUpdater(), "CAD: started, version 1.0.0.0\nCAD: ended\n");
  const std::string offer = cp932::ToUtf8(Sjis(
      "「CAD」のアップデートを開始します。\n\nよろしければOKをクリックして下さい。"));
  std::string log = ws_.ReadFile("log/debug.log");
  EXPECT_NE(log.find(offer.substr(0, offer.find('\n'))), std::string::npos) << log;
  EXPECT_TRUE(CadDownloadFinished());

  // Accepted (the script is used up: OK), the updater applies what is there.
  ws_.WriteFile(marker.substr(ws_.root().size() + 1), "");
  EXPECT_EQ(RunSampleApp(), "CAD: an update is running; the application ends\n");
  ASSERT_TRUE(
      WaitUntil([&] { return CadVersion() == "1.1.0.0" && !CadDownloadFinished(); },
                std::chrono::seconds(60)))
      << ws_.ReadFile("log/debug.log");
  EXPECT_EQ(ws_.ReadFile("m.log"), "applied\n");
  EXPECT_EQ(RunSampleAppAfterTheUpdater(), "CAD: started, version 1.1.0.0\nCAD: ended\n");
}

}  // namespace
}  // namespace orv::local
