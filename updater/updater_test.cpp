#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/frame.h"
#include "common/settings.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace orv::updater {
namespace {

namespace fs = std::filesystem;

constexpr char kCadKey[] = "SOFTWARE\\Maker\\CAD";

// Polls every 10 ms; it is needed for programs started with StartAgain, which the updater does not
// wait for.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stand-in for the agent's request pipe that records EndUpdate requests.
class FakeAgent {
 public:
  explicit FakeAgent(uint32_t result) {
    server_ = RequestServer::Create("\\\\.\\PIPE\\ZUNQ_LOCAL");
    EXPECT_NE(server_, nullptr);
    thread_ = std::thread([this, result] {
      // Each request is recorded as "CODE" or "CODE NAME" and answered with the fixed result and
      // extended value 0; returning false rejects a malformed frame.
      server_->Serve([this, result](FrameBuffer& buffer, const platform::PipePeer&) {
        LocalRequestHead head;
        std::string name;
        if (!head.TakeFrom(&buffer)) return false;
        std::string request = std::to_string(head.code);
        // A body exists only when the request carried a name, so NotifyApsysVerToServer is
        // recorded as "1113" alone.
        if (buffer.remaining() > 0) {
          if (!buffer.TakeField(64, &name)) return false;
          request += " " + name;
        }
        {
          // The serving thread writes while the test thread reads through requests().
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        // The reply is written over the request in the same buffer.
        buffer.Rewind();
        return ReplyHead{result, 0}.AppendTo(&buffer);
      });
    });
  }
  ~FakeAgent() {
    // Stop comes before join so that Serve returns and the join can finish.
    server_->Stop();
    thread_.join();
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::unique_ptr<RequestServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = root_.path() + "/data/";
    folder_ = data_ + "Update/CAD/";
    log_ = root_.path() + "/modules.log";
    fs::create_directories(folder_);
    platform::RegistrySetText(kLocalRegistryKey, "InstallDir",
                              root_.path() + "/install/");
    platform::RegistrySetText(kLocalRegistryKey, "DataDir", data_);
    platform::RegistrySetText(kLocalRegistryKey, "Version", "2.0.0.0");
    platform::RegistrySetText(kCadKey, "Version", "1.0.0.0");
    // CAD shows its versions in the compact form with three parts ("1.10").
    ApsysInfoList list;
    ASSERT_TRUE(list.IsAvailable());
    ApsysInfoRecord record;
    record.name = "CAD";
    record.notation = kNotationCompact;
    record.division = 3;
    record.version_key = kCadKey;
    record.version_value = "Version";
    record.download_finished = true;
    list.AddOrReplace(record);
    ASSERT_TRUE(list.Write());
  }

  // A module script (written without execute bits, as a download leaves it) that
  // logs its name and arguments and ends with 3 while `fail_flag` exists.
  std::string Module(const std::string& name) {
    // The relative path for WriteFile is the full path with the root and its following '/' cut
    // off.
    std::string path = folder_ + name;
    // The script exits with 3 while "fail-NAME" exists beside it; otherwise it appends "NAME $1 $2
    // $3 $(pwd)" to the log.
    root_.WriteFile(path.substr(root_.path().size() + 1),
                    "#!/bin/sh\n[ -e " + folder_ + "fail-" + name +
                        " ] && exit 3\necho \"" + name + " $1 $2 $3 $(pwd)\" >> " + log_ +
                        "\n");
    // Mode 0644 makes RunModule's SetExecutable step necessary.
    chmod(path.c_str(), 0644);
    return path;
  }

  // Two modules 1.0 -> 1.1 -> 1.2 based on 1.0, listed as the agent lists them.
  std::string WriteChain() {
    Module("m1.sh");
    Module("m2.sh");
    // folder_ already ends in '/', so these paths hold a doubled separator that LoadUpdateList
    // must accept. The last field, 1.0 in both entries, is the base ApplyModules falls back on.
    std::vector<UpdateListEntry> entries = {
        {folder_ + "/m1.sh", MakeVersion(1, 0, 0, 0), MakeVersion(1, 1, 0, 0),
         MakeVersion(1, 0, 0, 0)},
        {folder_ + "/m2.sh", MakeVersion(1, 1, 0, 0), MakeVersion(1, 2, 0, 0),
         MakeVersion(1, 0, 0, 0)},
    };
    root_.WriteFile("data/Update/CAD/UpdateList.ini", FormatUpdateList(entries));
    return folder_ + "UpdateList.ini";
  }

  // With the default empty program, RunApsysUpdate neither waits for a program nor restarts one.
  UpdaterArguments CadArguments(const std::string& program = "") {
    return {UpdaterMode::kApsys,
            folder_ + "UpdateList.ini",
            "CAD",
            kCadKey,
            "Version",
            program};
  }

  // An empty result means no module ran, as the refused-list test relies on.
  std::string Log() { return root_.ReadFile("modules.log"); }
  std::string CadVersion() {
    return platform::RegistryGetText(kCadKey, "Version").value_or("");
  }
  // Reads AppsysInfo.ini afresh on each call.
  bool CadFlag() {
    ApsysInfoList list;
    return list.IsAvailable() && list.Find("CAD")->download_finished;
  }

  platform::ScopedMachineRoot root_;
  std::string data_;
  std::string folder_;
  std::string log_;
};

TEST_F(UpdaterTest, ArgumentsOfBothParameterTexts) {
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
    UpdaterMode mode;
  };
  // Covers "-a" in lowercase with '-', an empty program for "/A", five values for "/A", an extra
  // value for "/L", an unknown flag, an empty list path and no arguments at all.
  const Case cases[] = {
      {{"/L", "l.ini", "OrvallineLocal", "KEY", "Version"}, true, UpdaterMode::kAgent},
      {{"-a", "l.ini", "CAD", "KEY", "Version", "/opt/cad"}, true, UpdaterMode::kApsys},
      {{"/A", "l.ini", "CAD", "KEY", "Version", ""}, true, UpdaterMode::kApsys},
      {{"/A", "l.ini", "CAD", "KEY", "Version"}, false, {}},
      {{"/L", "l.ini", "OrvallineLocal", "KEY", "Version", "extra"}, false, {}},
      {{"/X", "l.ini", "CAD", "KEY", "Version", ""}, false, {}},
      {{"/A", "", "CAD", "KEY", "Version", ""}, false, {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<UpdaterArguments> parsed = ParseUpdaterArguments(c.arguments, &error);
    ASSERT_EQ(parsed.has_value(), c.ok) << testing::PrintToString(c.arguments);
    if (c.ok) {
      EXPECT_EQ(parsed->mode, c.mode);
      EXPECT_EQ(parsed->list_path, "l.ini");
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST_F(UpdaterTest, ListsThatAreBrokenOrPointElsewhereRunNothing) {
  Module("m1.sh");
  root_.WriteFile("elsewhere.sh", "#!/bin/sh\necho ran >> " + log_ + "\n");
  fs::create_directories(folder_ + "sub");
  root_.WriteFile("data/Update/CAD/sub/deeper.sh",
                  "#!/bin/sh\necho ran >> " + log_ + "\n");
  // One valid line: a path and three tab-separated versions.
  const std::string good = folder_ + "/m1.sh\t65536-0\t65537-0\t65536-0\n";
  const std::string lists[] = {
      "",                                                                  // no module
      good + "garbage\n",                                                  // malformed
      good + root_.path() + "/elsewhere.sh\t65537-0\t65538-0\t65536-0\n",  // outside
      good + folder_ + "../../../elsewhere.sh\t65537-0\t65538-0\t65536-0\n",
      good + folder_ + "sub/deeper.sh\t65537-0\t65538-0\t65536-0\n",  // below it
      good + folder_ + "/..\t65537-0\t65538-0\t65536-0\n",
      good + folder_ + "/missing.sh\t65537-0\t65538-0\t65536-0\n",
  };
  // Every list starts with the valid m1 line, yet the empty log afterwards shows that even m1
  // never ran.
  for (const std::string& list : lists) {
    root_.WriteFile("data/Update/CAD/UpdateList.ini", list);
    EXPECT_EQ(RunUpdater(CadArguments()), kUpdaterBadList) << list;
  }
  // A missing list file is refused the same way.
  fs::remove(folder_ + "UpdateList.ini");
  EXPECT_EQ(RunUpdater(CadArguments()), kUpdaterBadList);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(CadVersion(), "1.0.0.0");
}

TEST_F(UpdaterTest, ApplicationUpdateRunsTheChainTellsTheAgentAndRestartsTheProgram) {
  FakeAgent agent(0);
  std::string list = WriteChain();
  std::string program = root_.path() + "/cad-main";
  root_.WriteFile("cad-main", "#!/bin/sh\ntouch " + root_.path() + "/restarted\n");
  chmod(program.c_str(), 0755);

  // The real program, started the way the agent starts it.
  platform::StartOptions options;
  // The parameter text is quoted as the agent quotes it, with the program last.
  options.parameters = "\"/A\" \"" + list + "\" \"CAD\" \"" + kCadKey +
                       "\" \"Version\" \"" + program + "\"";
  std::unique_ptr<platform::Process> updater = platform::StartProgram(
      std::string(ORV_BUILD_DIR) + "/bin/OrvallineUpdater", options);
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->Wait(30000), platform::WaitResult::kEnded);
  uint32_t code = 99;
  ASSERT_TRUE(updater->ExitCode(&code));
  EXPECT_EQ(code, kUpdaterDone);

  // $(pwd) prints the folder without its trailing '/'.
  std::string folder = folder_.substr(0, folder_.size() - 1);
  EXPECT_EQ(Log(),
            "m1.sh CAD 1.00 1.10 " + folder + "\nm2.sh CAD 1.10 1.20 " + folder + "\n");
  EXPECT_EQ(CadVersion(), "1.20");
  // EndUpdate with the name, then the version notice without one.
  EXPECT_EQ(agent.requests(), (std::vector<std::string>{"1115 CAD", "1113"}));
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_.path() + "/restarted"); }));
}

// The first run applies m1 (registry 1.10) and then m2 exits with 3, so no request is sent. The
// second run starts from 1.10, skips m1 and applies only m2.
TEST_F(UpdaterTest, AFailedModuleKeepsTheLastGoodVersionAndARunAgainGoesOn) {
  FakeAgent agent(0);
  WriteChain();
  root_.WriteFile("data/Update/CAD/fail-m2.sh", "");
  EXPECT_EQ(RunUpdater(CadArguments()), kUpdaterModuleFailed);
  EXPECT_EQ(CadVersion(), "1.10");
  EXPECT_TRUE(agent.requests().empty());

  fs::remove(folder_ + "fail-m2.sh");
  EXPECT_EQ(RunUpdater(CadArguments()), kUpdaterDone);
  std::string log = Log();
  // The search begins after the first log line, so m1 must not have run a second time.
  EXPECT_EQ(log.find("m1.sh", log.find('\n')), std::string::npos) << log;
  EXPECT_NE(log.find("m2.sh CAD 1.10 1.20"), std::string::npos) << log;
  EXPECT_EQ(CadVersion(), "1.20");
  EXPECT_EQ(agent.requests(), (std::vector<std::string>{"1115 CAD", "1113"}));
}

TEST_F(UpdaterTest, UnreadableInstalledVersionFallsBackToTheBaseOfTheDownload) {
  FakeAgent agent(0);
  WriteChain();
  // With the value deleted, ApplyModules falls back on the base 1.0, so m1 runs from 1.00.
  platform::RegistryDeleteValue(kCadKey, "Version");
  EXPECT_EQ(RunUpdater(CadArguments()), kUpdaterDone);
  EXPECT_NE(Log().find("m1.sh CAD 1.00 1.10"), std::string::npos);
  EXPECT_EQ(CadVersion(), "1.20");
}

// Without FakeAgent the pipe cannot be opened, and without the agent mutex the flag is cleared in
// AppsysInfo.ini.
TEST_F(UpdaterTest, WithoutARunningAgentTheFlagIsClearedInTheFile) {
  WriteChain();
  ASSERT_TRUE(CadFlag());
  EXPECT_EQ(RunUpdater(CadArguments()), kUpdaterDone);
  EXPECT_EQ(CadVersion(), "1.20");
  EXPECT_FALSE(CadFlag());
}

TEST_F(UpdaterTest, AgentUpdateWaitsForTheAgentToEndThenAppliesAndStartsIt) {
  fs::create_directories(root_.path() + "/install/bin");
  std::string agent_program = root_.path() + "/install/bin/OrvallineLocal";
  // StartAgain(LocalProgramPath()) is expected to start this script, found through the InstallDir
  // value set in SetUp.
  root_.WriteFile("install/bin/OrvallineLocal",
                  "#!/bin/sh\ntouch " + root_.path() + "/agent-started\n");
  chmod(agent_program.c_str(), 0755);
  {
    WorkstationSettings settings;
    ASSERT_TRUE(settings.IsAvailable());
    settings.SetDownloadFinished(true);
    ASSERT_TRUE(settings.Write());
  }
  std::string own_folder = data_ + "Update/OrvallineLocal/";
  fs::create_directories(own_folder);
  root_.WriteFile("data/Update/OrvallineLocal/self.sh",
                  "#!/bin/sh\necho \"self $1 $2 $3\" >> " + log_ + "\n");
  root_.WriteFile("data/Update/OrvallineLocal/UpdateList.ini",
                  FormatUpdateList({{own_folder + "/self.sh", MakeVersion(2, 0, 0, 0),
                                     MakeVersion(2, 1, 0, 0), MakeVersion(2, 0, 0, 0)}}));
  UpdaterArguments arguments{UpdaterMode::kAgent, own_folder + "UpdateList.ini",
                             "OrvallineLocal",    kLocalRegistryKey,
                             "Version",           ""};

  // While this mutex exists AgentRunning is true; the 200 ms pause with 20 ms polls shows that
  // nothing is applied before Close.
  platform::NamedMutex agent_running;
  ASSERT_TRUE(agent_running.Create("OrvallineLocal"));
  uint32_t result = 99;
  std::thread run([&] { result = RunUpdater(arguments, {30000, 20}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Log(), "") << "applied while the agent still ran";
  agent_running.Close();
  run.join();

  EXPECT_EQ(result, kUpdaterDone);
  // The agent's versions are in dotted notation, and its settings flag is cleared only after
  // success.
  EXPECT_EQ(Log(), "self OrvallineLocal 2.0.0.0 2.1.0.0\n");
  EXPECT_EQ(platform::RegistryGetText(kLocalRegistryKey, "Version"), "2.1.0.0");
  WorkstationSettings settings;
  ASSERT_TRUE(settings.IsAvailable());
  EXPECT_FALSE(settings.DownloadFinished());
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_.path() + "/agent-started"); }));
}

TEST_F(UpdaterTest, AnAgentThatDoesNotEndIsNotUpdated) {
  WriteChain();
  platform::NamedMutex agent_running;
  ASSERT_TRUE(agent_running.Create("OrvallineLocal"));
  UpdaterArguments arguments{
      UpdaterMode::kAgent, folder_ + "UpdateList.ini", "CAD", kCadKey, "Version", ""};
  // A 150 ms wait expires while the mutex is held, so the run returns before touching any module
  // or the version.
  EXPECT_EQ(RunUpdater(arguments, {150, 10}), kUpdaterStillRunning);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(CadVersion(), "1.0.0.0");
}

}  // namespace
}  // namespace orv::updater
