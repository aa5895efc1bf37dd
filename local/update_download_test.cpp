// Update downloads of an agent context served in this process against the real server
// program and the real updater, each workstation and the server in a machine root of
// its own: the whole hand-over, cancel, a server that dies during the transfer, and
// EndUpdate.
#include "local/update_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error_messages.h"
#include "local/jp_text.h"
#include "local/update_lists.h"
#include "local/update_progress.h"
#include "local/update_test_support.h"
#include "platform/process.h"

namespace orv::local {
namespace {

using testing::Field;
using testing::InProcessAgent;
using testing::LocalExchange;
using testing::LocalHead;
using testing::ReplyCodes;
using testing::WorkstationRoot;

// Hands every progress step to a callback, which may cancel the download.
class CallbackView : public UpdateProgressView {
 public:
  explicit CallbackView(std::function<bool(const UpdateProgressTexts&)> on_show)
      : on_show_(std::move(on_show)) {}
  void Show(const UpdateProgressTexts& texts) override {
    if (on_show_ && on_show_(texts)) cancelled_ = true;
  }
  bool Cancelled() override { return cancelled_; }

 private:
  std::function<bool(const UpdateProgressTexts&)> on_show_;
  bool cancelled_ = false;
};

class DownloadPrompter : public testing::ScriptedPrompter {
 public:
  std::unique_ptr<UpdateProgressView> CreateUpdateProgress() override {
    return std::make_unique<CallbackView>(on_show);
  }
  platform::PromptAnswer Ask(const platform::PromptQuestion& question) override {
    platform::PromptAnswer answer = ScriptedPrompter::Ask(question);
    last_asking_thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
    return answer;
  }
  std::function<bool(const UpdateProgressTexts&)> on_show;
  // The thread that asked last; set once its question has been answered.
  std::atomic<pid_t> last_asking_thread{0};
};

// True when thread `tid` of this process sleeps in a futex wait (a mutex it waits
// for, here AgentLock).
bool WaitsOnFutex(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number && number == SYS_futex;
}

std::string ModuleName(int from_minor) {
  return "CAD_1." + std::to_string(from_minor) + ".0.0_1." +
         std::to_string(from_minor + 1) + ".0.0.sh";
}

TEST(UpdateFolderTest, NamesAreMadeSafeForAFolder) {
  struct Case {
    std::string name;
    std::string folder;
  };
  const Case cases[] = {
      {"CAD", "CAD"},
      {"  CAD 2\t\r\n", "CAD 2"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"../..", ".._.."},
      // 0x5C ("\\") and 0x7C ("|") as trail bytes of double-byte characters stay.
      {Sjis("表示|ソフト"), Sjis("表示_ソフト")},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFolderName(c.name), c.folder) << c.name;
  AgentSettings settings;
  settings.data_folder = "/d/";
  EXPECT_EQ(UpdateFolderOf(settings, "A:B"), "/d/Update/A_B/");
  EXPECT_EQ(UpdateListPathOf(settings, "A:B"), "/d/Update/A_B/UpdateList.ini");
  settings.data_folder.clear();
  EXPECT_EQ(UpdateFolderOf(settings, "CAD"), "");
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    server_.StartServer();
  }
  void TearDown() override {
    ws_.Use();
    agent_.reset();
  }

  // Registers `count` modules CAD 1.0 -> 1.1 -> ... of about `size` bytes each.
  // The module `large` (from 0) gets `large_size` bytes instead.
  void RegisterChain(int count, size_t size = 0, int large = -1, size_t large_size = 0) {
    for (int i = 0; i < count; ++i) {
      contents_.push_back(testing::ModuleScript(
          ModuleName(i), ws_.root() + "/modules.log", i == large ? large_size : size));
      ASSERT_EQ(testing::RegisterModule(server_, "CAD", MakeVersion(1, i, 0, 0),
                                        MakeVersion(1, i + 1, 0, 0), ModuleName(i),
                                        contents_.back()),
                0u);
    }
  }

  // Starts the agent of the workstation and connects it to the server.
  void StartAgent() {
    ws_.Use();
    agent_ = std::make_unique<InProcessAgent>(prompter_);
    ASSERT_TRUE(agent_->ok());
    std::optional<std::string> reply = LocalExchange(LocalHead(kLocalSyncToServer));
    ASSERT_TRUE(reply);
    ASSERT_EQ(ReplyCodes(*reply), (ErrorPair{0, 0}));
  }

  AgentContext& context() { return agent_->context(); }

  // What StartAp does after the user said Yes.
  bool StartCadDownload() {
    std::lock_guard<AgentLock> lock(context().lock());
    std::string folder = UpdateFolderOf(context().settings(), "CAD");
    return CreateUpdateFolder(folder) &&
           StartDownload(context(), "CAD", MakeVersion(1, 0, 0, 0), folder,
                         ws_.root() + "/apps/cad");
  }

  bool Idle() {
    std::lock_guard<AgentLock> lock(context().lock());
    return context().downloads().size() == 0 && context().updater_watches().size() == 0;
  }
  bool WaitIdle() {
    return orv::testing::WaitUntil([&] { return Idle(); });
  }

  std::string Module(int from_minor) {
    return ws_.ReadFile("data/Update/CAD/" + ModuleName(from_minor));
  }
  bool HasModule(int from_minor) {
    return ws_.Exists("data/Update/CAD/" + ModuleName(from_minor));
  }

  const uint16_t port_ = orv::testing::PickFreePort();
  orv::testing::SimulatedComputer server_{"SRV", "127.0.0.2", port_,
                                          testing::kUpdateLmhosts};
  WorkstationRoot ws_{"WS1", "127.0.0.3", port_};
  DownloadPrompter prompter_;
  std::unique_ptr<InProcessAgent> agent_;
  std::vector<std::string> contents_;
};

TEST_F(UpdateDownloadTest,
       DownloadHandsTheChainToTheUpdaterWhichAppliesItAndEndsTheUpdate) {
  RegisterChain(2);
  StartAgent();
  ASSERT_TRUE(StartCadDownload());
  ASSERT_TRUE(orv::testing::WaitUntil([&] {
    return ws_.CadVersion() == "1.2.0.0" && !ws_.CadDownloadFinished() && Idle() &&
           ws_.Exists("cad-starts");
  })) << ws_.ReadFile("log/debug.log");

  // The definition file: one line per module, with the base version of the download.
  const std::string folder = ws_.UpdateFolder();
  EXPECT_EQ(ws_.ReadFile("data/Update/CAD/UpdateList.ini"),
            folder + "/" + ModuleName(0) + "\t65536-0\t65537-0\t65536-0\n" + folder +
                "/" + ModuleName(1) + "\t65537-0\t65538-0\t65536-0\n");
  EXPECT_EQ(Module(0), contents_[0]);
  EXPECT_EQ(Module(1), contents_[1]);
  EXPECT_EQ(ws_.ReadFile("modules.log"), ModuleName(0) + " CAD 1.0.0.0 1.1.0.0\n" +
                                             ModuleName(1) + " CAD 1.1.0.0 1.2.0.0\n");
  EXPECT_TRUE(prompter_.questions.empty());
}

TEST_F(UpdateDownloadTest, CancelInTheThirdOfFiveFilesKeepsTwoAndWritesNoDefinitionFile) {
  RegisterChain(5, 100000);
  prompter_.on_show = [](const UpdateProgressTexts& texts) {
    return texts.file.rfind(ModuleName(2), 0) == 0 && texts.percent > 40;
  };
  StartAgent();
  ASSERT_TRUE(StartCadDownload());
  ASSERT_TRUE(WaitIdle());

  ASSERT_EQ(prompter_.questions.size(), 1u);
  EXPECT_EQ(prompter_.questions[0].text,
            Sjis("CAD のアップデートの取得をキャンセルしました。"));
  EXPECT_EQ(prompter_.questions[0].icon, platform::PromptIcon::kInformation);
  EXPECT_EQ(Module(0), contents_[0]);
  EXPECT_EQ(Module(1), contents_[1]);
  EXPECT_FALSE(HasModule(2));
  EXPECT_FALSE(HasModule(3));
  EXPECT_FALSE(HasModule(4));
  EXPECT_FALSE(ws_.Exists("data/Update/CAD/UpdateList.ini"));
  EXPECT_FALSE(ws_.CadDownloadFinished());
  EXPECT_EQ(ws_.CadVersion(), "1.0.0.0");
}

TEST_F(UpdateDownloadTest,
       ServerDyingDuringTheTransferFailsCleanlyAndTheUpdateIsOfferedAgain) {
  // The second module is larger than what the pipe network's buffers can hold, so
  // the server cannot have sent all of it when it dies at its first progress step.
  RegisterChain(3, 1000, 1, 24 << 20);
  std::unique_ptr<platform::Process> server_process = server_.TakeServer();
  std::atomic<bool> killed{false};
  prompter_.on_show = [&](const UpdateProgressTexts& texts) {
    if (!killed && texts.file.rfind(ModuleName(1), 0) == 0) {
      server_process->Terminate();
      server_process->Wait(10000);
      killed = true;
    }
    return false;
  };
  StartAgent();
  ASSERT_TRUE(StartCadDownload());
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(killed);

  ASSERT_EQ(prompter_.questions.size(), 1u);
  const std::string failed = Sjis("CAD のアップデートの取得に失敗しました。") + "\n\n";
  EXPECT_EQ(prompter_.questions[0].text.substr(0, failed.size()), failed);
  EXPECT_NE(prompter_.questions[0].text.find(GetErrorText(kErrReceive)),
            std::string::npos)
      << cp932::ToUtf8(prompter_.questions[0].text);
  EXPECT_EQ(prompter_.questions[0].icon, platform::PromptIcon::kError);
  EXPECT_EQ(Module(0), contents_[0]);
  EXPECT_FALSE(HasModule(1));
  EXPECT_FALSE(HasModule(2));
  EXPECT_FALSE(ws_.Exists("data/Update/CAD/UpdateList.ini"));
  EXPECT_FALSE(ws_.CadDownloadFinished());

  // The server is back: the next start of the application asks again.
  server_.StartServer();
  ws_.Use();
  prompter_.questions.clear();
  prompter_.answers = {platform::kAnswerNo};
  std::optional<std::string> reply = LocalExchange(
      LocalHead(kLocalStartAp, static_cast<uint32_t>(getpid())) + Field("CAD", 64));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyCodes(*reply), (ErrorPair{0, 0}));
  ASSERT_EQ(prompter_.questions.size(), 1u);
  EXPECT_EQ(prompter_.questions[0].text,
            Sjis("Orvallineサーバーに「CAD」のアップデートが登録されています。\n\n"
                 "アップデートを取得しますか？"));
  LocalExchange(LocalHead(kLocalEndAp, static_cast<uint32_t>(getpid())));
}

TEST_F(UpdateDownloadTest, UpdaterArgumentsCarryQuotesAndBackslashesOfTheRecordWhole) {
  StartAgent();
  // A stand-in updater that writes each argument on a line of its own.
  const std::string stand_in = ws_.root() + "/updater-stand-in";
  ws_.WriteFile("updater-stand-in",
                "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + ws_.root() +
                    "/arguments'\n");
  chmod(stand_in.c_str(), 0755);
  std::lock_guard<AgentLock> lock(context().lock());
  context().settings().updater_path = stand_in;
  AgentApsys record;
  record.name = "CAD\" \"/evil";
  record.version_key = "SOFTWARE\\Maker\\";
  record.version_value = "Ver\\\"sion";
  std::unique_ptr<platform::Process> updater =
      StartUpdaterForApsys(context(), record, "/opt/cad dir/cad");
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->Wait(10000), platform::WaitResult::kEnded);
  EXPECT_EQ(ws_.ReadFile("arguments"), "/A\n" + ws_.UpdateFolder("CAD_ __evil") +
                                           "UpdateList.ini\n" + record.name + "\n" +
                                           record.version_key + "\n" +
                                           record.version_value + "\n/opt/cad dir/cad\n");
}

TEST_F(UpdateDownloadTest, EndUpdateStopsTheWatchAndClearsTheFlag) {
  StartAgent();
  // Bad input first: an unknown name, and a name without its terminator.
  std::optional<std::string> reply =
      LocalExchange(LocalHead(kLocalEndUpdate) + Field("NOSUCH", 64));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyCodes(*reply), (ErrorPair{kErrApsysNotRegistered, 0}));
  EXPECT_FALSE(LocalExchange(LocalHead(kLocalEndUpdate) + std::string(64, 'A')));

  // An updater that is still running when EndUpdate arrives.
  std::unique_ptr<platform::Process> long_updater;
  {
    std::lock_guard<AgentLock> lock(context().lock());
    context().apsys_list().Find("CAD")->download_finished = 1;
    ASSERT_EQ(context().apsys_list().Save(), 0u);
    auto updater = platform::StartProgram("/bin/sleep", {{}, {"30"}, {}});
    ASSERT_NE(updater, nullptr);
    long_updater = platform::Process::Open(updater->pid());
    ASSERT_TRUE(AddUpdaterWatch(context(), "CAD", std::move(updater)));
    EXPECT_TRUE(context().updater_watches().Contains("cad"));
  }
  ASSERT_TRUE(ws_.CadDownloadFinished());
  reply = LocalExchange(LocalHead(kLocalEndUpdate) + Field("cad", 64));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyCodes(*reply), (ErrorPair{0, 0}));
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(ws_.CadDownloadFinished());
  EXPECT_FALSE(long_updater->HasEnded());
  long_updater->Terminate();

  // An updater that ends without EndUpdate: the watch goes, the flag stays.
  {
    std::lock_guard<AgentLock> lock(context().lock());
    context().apsys_list().Find("CAD")->download_finished = 1;
    ASSERT_EQ(context().apsys_list().Save(), 0u);
    auto updater = platform::StartProgram("/bin/sleep", {{}, {"0.1"}, {}});
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(AddUpdaterWatch(context(), "CAD", std::move(updater)));
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_TRUE(ws_.CadDownloadFinished());
}

// A download thread that failed has shown its message and waits for AgentLock to take
// its entry out of the list, while the agent shuts down: the shutdown must neither
// release the list under the thread nor wait for it while holding the lock.
TEST_F(UpdateDownloadTest, ShutdownWhileAFailedDownloadWaitsForTheLockEndsCleanly) {
  ws_.Use();
  EventReporter reporter(kLocalEventSource);
  std::unique_ptr<AgentContext> agent;
  ASSERT_EQ(AgentContext::Create(reporter, prompter_, &agent).code, 0u);
  std::unique_lock<AgentLock> held(agent->lock());
  // No module is registered: the server refuses the download at once.
  const std::string folder = UpdateFolderOf(agent->settings(), "CAD");
  ASSERT_TRUE(CreateUpdateFolder(folder));
  ASSERT_TRUE(StartDownload(*agent, "CAD", MakeVersion(1, 0, 0, 0), folder,
                            ws_.root() + "/apps/cad"));
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return prompter_.last_asking_thread != 0; }));
  const pid_t download_thread = prompter_.last_asking_thread;
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return WaitsOnFutex(download_thread); }));
  ASSERT_EQ(prompter_.questions.size(), 1u);
  EXPECT_EQ(prompter_.questions[0].icon, platform::PromptIcon::kError);

  std::atomic<pid_t> closing_thread{0};
  std::thread closing([&] {
    closing_thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
    agent.reset();
  });
  // The shutdown reaches the lock too; then both threads get it in either order.
  EXPECT_TRUE(orv::testing::WaitUntil(
      [&] { return closing_thread != 0 && WaitsOnFutex(closing_thread); }));
  held.unlock();
  closing.join();
  EXPECT_EQ(agent, nullptr);
  EXPECT_EQ(prompter_.questions.size(), 1u);
}

}  // namespace
}  // namespace orv::local
