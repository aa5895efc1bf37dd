// Running applications in an agent served on a thread of the test, against a scripted
// server on a local pipe: registration and its update checks, the end of an
// application by request and by its process watch, the start of an updater for an
// update already downloaded, and the registration of application systems.
#include "local/running_apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "common/settings.h"
#include "local/agent_context.h"
#include "local/agent_test_support.h"
#include "local/jp_text.h"
#include "local/sleeper_test_support.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/scoped_machine_root.h"

namespace orv::local {
namespace {

using testing::ConnectUniqueReply;
using testing::Field;
using testing::InProcessAgent;
using testing::LocalExchange;
using testing::LocalHead;
using testing::ReceivedRequest;
using testing::ReplyCodes;
using testing::ReplyOf;
using testing::ScriptedPrompter;
using testing::ScriptedServer;
using testing::Sleeper;
using testing::U32;
using testing::WaitUntil;

constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_WS1";
constexpr char kStamp[] = "2024/05/06 07:08:09";
constexpr char kOwnName[] = "OrvallineLocal";  // ApName of the agent; version 2.1.0.3

ErrorPair StartAp(uint32_t pid, const std::string& name) {
  std::optional<std::string> reply =
      LocalExchange(LocalHead(kLocalStartAp, pid) + Field(name, kApsysNameSize));
  return reply ? ReplyCodes(*reply) : ErrorPair{0xFFFFFFFFu, 0xFFFFFFFFu};
}

ErrorPair EndAp(uint32_t pid) {
  std::optional<std::string> reply = LocalExchange(LocalHead(kLocalEndAp, pid));
  return reply ? ReplyCodes(*reply) : ErrorPair{0xFFFFFFFFu, 0xFFFFFFFFu};
}

// The body of a CheckUpdate request.
std::string CheckBody(const std::string& name, uint32_t high, uint32_t low) {
  return Field(name, 64) + U32(high) + U32(low);
}

class RunningAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallAgentRegistry("WS1", root_.path() + "/data/");
    platform::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                               testing::PickFreePort());
    testing::WriteServerName("WS1");
    root_.WriteFile("apps/palvex", "program");
    root_.WriteFile("apps/krn", "program");
    platform::RegistrySetText("SOFTWARE\\Palvex", "Version", "3.4.0.7");
    platform::RegistrySetText("SOFTWARE\\Palvex", "Program",
                              root_.path() + "/apps/palvex");
    platform::RegistrySetText("SOFTWARE\\Krn", "Version", "1.2");
    platform::RegistrySetText("SOFTWARE\\Krn", "Program", root_.path() + "/apps/krn");
    records_ = {Record("PALVEX", "SOFTWARE\\Palvex"), Record("KRN-DSX", "SOFTWARE\\Krn"),
                Record("MONITOR", "SOFTWARE\\Nowhere")};
    records_[2].is_monitor = true;
    WriteApsysInfo();
  }

  static ApsysInfoRecord Record(const std::string& name, const std::string& key) {
    ApsysInfoRecord record;
    record.name = name;
    record.version_key = key;
    record.version_value = "Version";
    record.program_key = key;
    record.program_value = "Program";
    return record;
  }

  void WriteApsysInfo() {
    ApsysInfoList file;
    ASSERT_TRUE(file.IsAvailable());
    for (const ApsysInfoRecord& record : records_) file.AddOrReplace(record);
    ASSERT_TRUE(file.Write());
  }

  // A server that connects the agent and answers CheckUpdate with `update_for`'s
  // result for the names it lists (0 for the others).
  ScriptedServer::Responder Server(std::map<std::string, uint32_t> update_for = {}) {
    return [update_for](const ReceivedRequest& request) -> std::optional<std::string> {
      if (request.code == 2124) return ConnectUniqueReply(kStamp, "WS1");
      if (request.code == 2004) {
        std::string name = request.body.substr(0, request.body.find('\0'));
        auto it = update_for.find(name);
        return ReplyOf(it != update_for.end() ? it->second : 0, 0);
      }
      return ReplyOf(0);
    };
  }

  // The CheckUpdate requests the server received, as bodies.
  static std::vector<std::string> Checks(ScriptedServer& server) {
    std::vector<std::string> checks;
    for (const ReceivedRequest& request : server.requests()) {
      if (request.code == 2004) checks.push_back(request.body);
    }
    return checks;
  }

  // The running processes of `name` and the number of watches, read under AgentLock.
  std::vector<uint32_t> Running(InProcessAgent& agent, const std::string& name) {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    AgentApsys* record = agent.context().apsys_list().Find(name);
    return record != nullptr ? record->running_processes : std::vector<uint32_t>{};
  }
  size_t Watches(InProcessAgent& agent) {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    return agent.context().process_watches().size();
  }

  platform::ScopedMachineRoot root_;
  ScriptedPrompter prompter_;
  std::vector<ApsysInfoRecord> records_;
};

TEST_F(RunningAppsTest, StartTwiceFromOneProcessListsItOnceWithOneWatch) {
  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper app;
  ASSERT_TRUE(app.ok());
  const uint32_t pid = app.pid();

  EXPECT_EQ(StartAp(pid, "PALVEX"), (ErrorPair{0, 0}));
  EXPECT_EQ(StartAp(pid, "palvex"), (ErrorPair{0, 0}));  // names ignore letter case
  EXPECT_EQ(Running(agent, "PALVEX"), std::vector<uint32_t>{pid});
  EXPECT_EQ(Watches(agent), 1u);
  // Only the first start asks: the agent's own update, then the system's, each with
  // the installed version.
  EXPECT_EQ(Checks(server),
            (std::vector<std::string>{CheckBody(kOwnName, 0x00020001, 0x00000003),
                                      CheckBody("PALVEX", 0x00030004, 0x00000007)}));

  // The same process under a second system: listed under both, still one watch; the
  // agent's own update is not asked again while an application runs.
  EXPECT_EQ(StartAp(pid, "KRN-DSX"), (ErrorPair{0, 0}));
  EXPECT_EQ(Running(agent, "KRN-DSX"), std::vector<uint32_t>{pid});
  EXPECT_EQ(Watches(agent), 1u);
  EXPECT_EQ(Checks(server).back(), CheckBody("KRN-DSX", 0x00010002, 0));
  EXPECT_EQ(Checks(server).size(), 3u);

  // EndAp removes it everywhere and stops the watch; a second EndAp finds nothing.
  EXPECT_EQ(EndAp(pid), (ErrorPair{0, 0}));
  EXPECT_TRUE(Running(agent, "PALVEX").empty());
  EXPECT_TRUE(Running(agent, "KRN-DSX").empty());
  EXPECT_EQ(Watches(agent), 0u);
  EXPECT_EQ(EndAp(pid), (ErrorPair{kErrProcessNotRegistered, 0}));
  EXPECT_TRUE(prompter_.questions.empty());
}

TEST_F(RunningAppsTest, UnknownNameAndUnknownProcess) {
  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(StartAp(4242, "NOPE"), (ErrorPair{kErrApsysNotRegistered, 0}));
  EXPECT_EQ(EndAp(4242), (ErrorPair{kErrProcessNotRegistered, 0}));
  EXPECT_TRUE(server.requests().empty());  // not even a connection
  EXPECT_EQ(Watches(agent), 0u);
  // A name without its terminator gets no reply and registers nothing.
  EXPECT_FALSE(LocalExchange(LocalHead(kLocalStartAp, 4242) + std::string(64, 'P')));
  EXPECT_TRUE(Running(agent, "PALVEX").empty());
}

TEST_F(RunningAppsTest, KilledApplicationIsUnregisteredByItsWatch) {
  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper killed;
  Sleeper other;
  ASSERT_TRUE(killed.ok() && other.ok());
  ASSERT_EQ(StartAp(killed.pid(), "PALVEX"), (ErrorPair{0, 0}));
  ASSERT_EQ(StartAp(killed.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
  ASSERT_EQ(StartAp(other.pid(), "PALVEX"), (ErrorPair{0, 0}));
  ASSERT_EQ(Watches(agent), 2u);
  size_t requests_before = server.requests().size();

  ASSERT_TRUE(killed.KillNoWait());
  ASSERT_TRUE(WaitUntil([&] { return Watches(agent) == 1; }));
  EXPECT_EQ(Running(agent, "PALVEX"), std::vector<uint32_t>{other.pid()});
  EXPECT_TRUE(Running(agent, "KRN-DSX").empty());
  EXPECT_EQ(EndAp(killed.pid()), (ErrorPair{kErrProcessNotRegistered, 0}));
  EXPECT_EQ(server.requests().size(), requests_before);  // the server is not told

  // The next start of the system whose last process died asks again.
  Sleeper next;
  ASSERT_EQ(StartAp(next.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
  EXPECT_EQ(Checks(server).back(), CheckBody("KRN-DSX", 0x00010002, 0));
}

TEST_F(RunningAppsTest, WhichStartsCheckForUpdates) {
  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper first;
  Sleeper second;
  ASSERT_TRUE(first.ok() && second.ok());

  // The monitor: only the agent's own update is asked.
  EXPECT_EQ(StartAp(first.pid(), "MONITOR"), (ErrorPair{0, 0}));
  EXPECT_EQ(Checks(server),
            (std::vector<std::string>{CheckBody(kOwnName, 0x00020001, 3)}));

  // A system whose program file is missing: no check, but registered.
  std::filesystem::remove(root_.path() + "/apps/krn");
  EXPECT_EQ(StartAp(second.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
  EXPECT_EQ(Checks(server).size(), 1u);
  EXPECT_EQ(Running(agent, "KRN-DSX"), std::vector<uint32_t>{second.pid()});

  // The agent's update is downloaded, but an application runs: no question.
  {
    WorkstationSettings settings;
    ASSERT_TRUE(settings.IsAvailable());
    settings.SetDownloadFinished(true);
    ASSERT_TRUE(settings.Write());
  }
  EXPECT_EQ(StartAp(second.pid(), "PALVEX"), (ErrorPair{0, 0}));
  EXPECT_TRUE(prompter_.questions.empty());
  EXPECT_EQ(Checks(server).back(), CheckBody("PALVEX", 0x00030004, 7));
}

TEST_F(RunningAppsTest, AnswersOfTheUpdateCheck) {
  Sleeper app;
  ASSERT_TRUE(app.ok());
  const std::string question = Sjis(
      "Orvallineサーバーに「PALVEX」のアップデートが登録されています。\n\n"
      "アップデートを取得しますか？");
  struct Case {
    const char* what;
    std::map<std::string, uint32_t> update_for;
    std::vector<platform::PromptAnswer> answers;
    ErrorPair result;
    bool registered;
  } cases[] = {
      {"update declined", {{"PALVEX", 7001}}, {platform::kAnswerNo}, {0, 0}, true},
      {"agent's own update declined",
       {{kOwnName, 7001}},
       {platform::kAnswerNo},
       {0, 0},
       true},
      {"check refused by the server", {{"PALVEX", 6009}}, {}, {6009, 0}, false},
      {"own check refused", {{kOwnName, 7008}}, {}, {7008, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(kServerPipe, Server(c.update_for));
    ScriptedPrompter prompter;
    prompter.answers.assign(c.answers.begin(), c.answers.end());
    InProcessAgent agent(prompter);
    ASSERT_TRUE(agent.ok());
    EXPECT_EQ(StartAp(app.pid(), "PALVEX"), c.result);
    EXPECT_EQ(Running(agent, "PALVEX").size(), c.registered ? 1u : 0u);
    EXPECT_EQ(Watches(agent), c.registered ? 1u : 0u);
    ASSERT_EQ(prompter.questions.size(), c.answers.size());
    if (!c.answers.empty()) {
      const platform::PromptQuestion& asked = prompter.questions[0];
      EXPECT_EQ(asked.caption, kOwnName);
      EXPECT_EQ(asked.buttons, (std::vector<platform::PromptAnswer>{
                                   platform::kAnswerYes, platform::kAnswerNo}));
      EXPECT_EQ(asked.icon, platform::PromptIcon::kQuestion);
      if (c.update_for.count("PALVEX") != 0) {
        EXPECT_EQ(asked.text, question);
      }
    }
  }
}

TEST_F(RunningAppsTest, ServerNotReachedFailsTheStart) {
  // Nothing serves the server pipe; the user declines to reconnect.
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper app;
  ErrorPair result = StartAp(app.pid(), "PALVEX");
  EXPECT_EQ(result.code, kErrServerUnreachable);
  EXPECT_EQ(result.extended, 2u);
  EXPECT_EQ(prompter_.dialogs.size(), 1u);
  EXPECT_TRUE(Running(agent, "PALVEX").empty());
  // The monitor never needs the server for itself, but the agent's own check does.
  EXPECT_EQ(StartAp(app.pid(), "MONITOR").code, kErrServerUnreachable);
}

// An update of PALVEX downloaded earlier (its flag is set): the start offers to apply
// it, starts the updater with the calling program's path, and answers 7002; while the
// updater runs every start of PALVEX answers 7005.
class DownloadedUpdateTest : public RunningAppsTest {
 protected:
  void SetUp() override {
    RunningAppsTest::SetUp();
    records_[0].download_finished = true;
    WriteApsysInfo();
    // A stand-in updater that records its arguments and runs until told to end (at
    // most 30 s). It lets go of the test's standard streams at once, so that one
    // that outlives the test never keeps the test program's output open.
    std::string install = root_.path() + "/install/";
    root_.WriteFile("install/bin/OrvallineUpdater",
                    "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\n"
                    "printf '%s\\n' \"$@\" > \"" +
                        root_.path() + "/updater-args\"\ni=0\nwhile [ ! -e \"" +
                        root_.path() +
                        "/updater-stop\" ] && [ $i -lt 1500 ]; do\n"
                        "  sleep 0.02; i=$((i + 1))\ndone\n: > \"" +
                        root_.path() + "/updater-ended\"\n");
    chmod((install + "bin/OrvallineUpdater").c_str(), 0755);
    platform::RegistrySetText(kLocalRegistryKey, "InstallDir", install);
  }
  // A started stand-in must see its stop file before the root goes.
  void TearDown() override {
    if (root_.ReadFile("updater-args").empty()) return;
    root_.WriteFile("updater-stop", "");
    EXPECT_TRUE(WaitUntil(
        [&] { return std::filesystem::exists(root_.path() + "/updater-ended"); }));
  }
};

TEST_F(DownloadedUpdateTest, StartOffersTheDownloadedUpdateAgain) {
  ScriptedServer server(kServerPipe, Server());
  prompter_.answers = {platform::kAnswerOk};
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper app;
  ASSERT_TRUE(app.ok());

  EXPECT_EQ(StartAp(app.pid(), "PALVEX"), (ErrorPair{kErrUpdateStarted, 0}));
  EXPECT_TRUE(Running(agent, "PALVEX").empty());
  ASSERT_EQ(prompter_.questions.size(), 1u);
  const platform::PromptQuestion& asked = prompter_.questions[0];
  EXPECT_EQ(asked.caption, kOwnName);
  EXPECT_EQ(asked.text, Sjis("「PALVEX」のアップデートを開始します。\n\n"
                             "よろしければOKをクリックして下さい。"));
  EXPECT_EQ(asked.buttons, (std::vector<platform::PromptAnswer>{
                               platform::kAnswerOk, platform::kAnswerCancel}));
  EXPECT_EQ(asked.icon, platform::PromptIcon::kInformation);
  // No check of the server for PALVEX: the update is there already.
  EXPECT_EQ(Checks(server).size(), 1u);

  // The updater got the list, the system, where its version goes, and the program.
  ASSERT_TRUE(WaitUntil([&] { return !root_.ReadFile("updater-args").empty(); }));
  EXPECT_EQ(root_.ReadFile("updater-args"),
            "/A\n" + root_.path() +
                "/data/Update/PALVEX/UpdateList.ini\nPALVEX\n"
                "SOFTWARE\\Palvex\nVersion\n" +
                std::filesystem::canonical("/bin/sleep").string() + "\n");

  // While it runs, PALVEX does not start; other systems do.
  Sleeper again;
  EXPECT_EQ(StartAp(again.pid(), "PALVEX"), (ErrorPair{kErrUpdateInProgress, 0}));
  EXPECT_EQ(StartAp(again.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
  EXPECT_EQ(prompter_.questions.size(), 1u);

  // The updater's end frees the system.
  root_.WriteFile("updater-stop", "");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    return !agent.context().updater_watches().Contains("PALVEX");
  }));
}

TEST_F(DownloadedUpdateTest, AgentsDownloadedUpdateEndsTheAgent) {
  {
    WorkstationSettings settings;
    ASSERT_TRUE(settings.IsAvailable());
    settings.SetDownloadFinished(true);
    ASSERT_TRUE(settings.Write());
  }
  ScriptedServer server(kServerPipe, Server());
  prompter_.answers = {platform::kAnswerCancel, platform::kAnswerOk};
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper first, second;

  // Declined: the agent goes on to the application, which has its own update.
  EXPECT_EQ(StartAp(first.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
  ASSERT_EQ(prompter_.questions.size(), 1u);
  EXPECT_EQ(prompter_.questions[0].text,
            Sjis("「OrvallineLocal」のアップデートを開始します。\n\n"
                 "よろしければOKをクリックして下さい。"));
  EXPECT_EQ(EndAp(first.pid()), (ErrorPair{0, 0}));

  // Accepted: the updater gets the agent's list and the agent stops after the reply.
  EXPECT_EQ(StartAp(second.pid(), "KRN-DSX"), (ErrorPair{kErrUpdateStarted, 0}));
  EXPECT_TRUE(Running(agent, "KRN-DSX").empty());
  ASSERT_TRUE(WaitUntil([&] { return !root_.ReadFile("updater-args").empty(); }));
  EXPECT_EQ(root_.ReadFile("updater-args"),
            "/L\n" + root_.path() +
                "/data/Update/OrvallineLocal/UpdateList.ini\nOrvallineLocal\n"
                "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal\nVersion\n");
  EXPECT_FALSE(agent.context().running());
  agent.Stop();  // the loop has ended on its own
  // The agent's own check was not sent while its update waited to be applied.
  for (const std::string& check : Checks(server)) {
    EXPECT_NE(check.substr(0, 64), Field(kOwnName, 64));
  }
}

TEST_F(DownloadedUpdateTest, CancelStartsTheApplication) {
  ScriptedServer server(kServerPipe, Server({{"PALVEX", 7001}}));
  prompter_.answers = {platform::kAnswerCancel};
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper app;
  EXPECT_EQ(StartAp(app.pid(), "PALVEX"), (ErrorPair{0, 0}));
  EXPECT_EQ(Running(agent, "PALVEX"), std::vector<uint32_t>{app.pid()});
  EXPECT_EQ(prompter_.questions.size(), 1u);
  EXPECT_TRUE(root_.ReadFile("updater-args").empty());
  EXPECT_EQ(Checks(server).size(), 1u);  // the agent's own check only
}

TEST_F(RunningAppsTest, AgentsOwnDownloadRefusesEveryStart) {
  // The server holds the agent's update; its download waits for the server's answer
  // until the test lets it go.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = gate->get_future().share();
  std::atomic<bool> download_asked{false};
  ScriptedServer server(
      kServerPipe, [&](const ReceivedRequest& request) -> std::optional<std::string> {
        if (request.code == 2116) {
          download_asked = true;
          released.wait();
          return ReplyOf(kErrUpdateNotRegistered);
        }
        return Server({{kOwnName, 7001}})(request);
      });
  InProcessAgent agent(prompter_);
  // Opened whatever happens, before the agent and the server go away.
  struct OpenGate {
    std::shared_ptr<std::promise<void>> gate;
    void Open() {
      try {
        gate->set_value();
      } catch (const std::future_error&) {
      }
    }
    ~OpenGate() { Open(); }
  } open_gate{gate};
  ASSERT_TRUE(agent.ok());
  Sleeper first, second;
  EXPECT_EQ(StartAp(first.pid(), "PALVEX"), (ErrorPair{kErrUpdateStarted, 0}));
  ASSERT_EQ(prompter_.questions.size(), 1u);
  EXPECT_EQ(prompter_.questions[0].text,
            Sjis("Orvallineサーバーに「OrvallineLocal」のアップデートが登録されています。"
                 "\n\nアップデートを取得しますか？"));
  ASSERT_TRUE(WaitUntil([&] { return download_asked.load(); }));

  // Any application, of any system, while the agent's update is being downloaded.
  EXPECT_EQ(StartAp(second.pid(), "KRN-DSX"), (ErrorPair{kErrUpdateInProgress, 0}));
  EXPECT_EQ(StartAp(second.pid(), "MONITOR"), (ErrorPair{kErrUpdateInProgress, 0}));
  EXPECT_EQ(Watches(agent), 0u);
  open_gate.Open();

  // The download fails (its message is shown) and starts are taken again.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    return !agent.context().downloads().Contains(kOwnName);
  }));
  prompter_.answers = {platform::kAnswerNo};
  EXPECT_EQ(StartAp(second.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
}

TEST_F(RunningAppsTest, UpdateFolderThatCannotBeMadeFailsTheStart) {
  root_.WriteFile("data/Update", "a file where the folder should be");
  ScriptedServer server(kServerPipe, Server({{"PALVEX", 7001}}));
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper app;
  ErrorPair result = StartAp(app.pid(), "PALVEX");  // Yes by default
  EXPECT_EQ(result.code, kErrCreateFolder);
  EXPECT_NE(result.extended, 0u);
  EXPECT_TRUE(Running(agent, "PALVEX").empty());
  std::lock_guard<AgentLock> guard(agent.context().lock());
  EXPECT_FALSE(agent.context().downloads().Contains("PALVEX"));
}

TEST_F(RunningAppsTest, PutApsysRegistryKeyAddsReplacesAndReports) {
  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  auto put = [](const std::string& name, uint32_t monitor, const std::string& key,
                const std::string& program_value) {
    std::string body = Field(name, 64) + U32(monitor) + "\x01\x03" + Field(key, 260) +
                       Field("Version", 260) + Field(key, 260) +
                       Field(program_value, 260) + std::string(2, '\0');
    std::optional<std::string> reply =
        LocalExchange(LocalHead(kLocalPutApsysRegistryKey) + body);
    return reply ? ReplyCodes(*reply) : ErrorPair{0xFFFFFFFFu, 0xFFFFFFFFu};
  };

  // A new system, appended and written; its version is read and reported.
  EXPECT_EQ(put("NEWAPP", 0, "SOFTWARE\\Palvex", "Program"), (ErrorPair{0, 0}));
  {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    const std::vector<AgentApsys>& items = agent.context().apsys_list().items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].name, "NEWAPP");
    EXPECT_EQ(items[3].notation, 1);
    EXPECT_EQ(items[3].division, 3);
    EXPECT_EQ(items[3].installed_version, MakeVersion(3, 4, 0, 7));
  }
  std::vector<ApsysInfoRecord> stored =
      ParseApsysInfoIni(root_.ReadFile("data/Settings/AppsysInfo.ini"));
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].name, "NEWAPP");
  EXPECT_EQ(server.codes().back(), 2010u);

  // Replacing a running system keeps its processes and clears its downloaded flag.
  Sleeper app;
  ASSERT_EQ(StartAp(app.pid(), "KRN-DSX"), (ErrorPair{0, 0}));
  {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    agent.context().apsys_list().Find("KRN-DSX")->download_finished = 1;
  }
  EXPECT_EQ(put("krn-dsx", 0, "SOFTWARE\\Palvex", "Program"), (ErrorPair{0, 0}));
  {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    const AgentApsys* record = agent.context().apsys_list().Find("KRN-DSX");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->running_processes, std::vector<uint32_t>{app.pid()});
    EXPECT_EQ(record->download_finished, 0u);
    EXPECT_EQ(record->installed_version, MakeVersion(3, 4, 0, 7));
    EXPECT_EQ(agent.context().apsys_list().items().size(), 4u);
  }

  // The version cannot be read: stored anyway, 1016 with the reason.
  ErrorPair unreadable = put("BROKEN", 0, "SOFTWARE\\Missing", "Program");
  EXPECT_EQ(unreadable.code, kErrRegistryRead);
  EXPECT_NE(unreadable.extended, 0u);
  EXPECT_EQ(ParseApsysInfoIni(root_.ReadFile("data/Settings/AppsysInfo.ini")).size(), 5u);

  // AppsysInfo.ini is held by another program: 8026, nothing written.
  platform::NamedMutex guard;
  ASSERT_TRUE(guard.Create(kApsysInfoGuardName));
  EXPECT_EQ(put("HELD", 0, "SOFTWARE\\Palvex", "Program"),
            (ErrorPair{kErrApsysInfoWrite, 0}));
  guard.Close();
  EXPECT_EQ(ParseApsysInfoIni(root_.ReadFile("data/Settings/AppsysInfo.ini")).size(), 5u);

  // A registry text without its terminator: no reply, nothing changes.
  std::string cut = Field("CUT", 64) + U32(0) + "\x03\x04" + std::string(260, 'k') +
                    std::string(782 + 2, '\0');
  EXPECT_FALSE(LocalExchange(LocalHead(kLocalPutApsysRegistryKey) + cut));
  std::lock_guard<AgentLock> lock(agent.context().lock());
  EXPECT_EQ(agent.context().apsys_list().Find("CUT"), nullptr);
}

TEST_F(RunningAppsTest, RefusedOrFailedWritesChangeNothingInTheAgent) {
  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  auto put = [](const std::string& name, const std::string& key) {
    std::string body = Field(name, 64) + U32(0) + "\x03\x04" + Field(key, 260) +
                       Field("Version", 260) + Field(key, 260) + Field("Program", 260) +
                       std::string(2, '\0');
    std::optional<std::string> reply =
        LocalExchange(LocalHead(kLocalPutApsysRegistryKey) + body);
    return reply ? ReplyCodes(*reply) : ErrorPair{0xFFFFFFFFu, 0xFFFFFFFFu};
  };
  // The list in memory, as "name key version flag;" per record.
  auto state = [&] {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    std::string text;
    for (const AgentApsys& record : agent.context().apsys_list().items()) {
      text += record.name + " " + record.version_key + " " +
              std::to_string(record.installed_version.versionHigh) + " " +
              std::to_string(record.download_finished) + ";";
    }
    return text;
  };
  {
    std::lock_guard<AgentLock> guard(agent.context().lock());
    agent.context().apsys_list().Find("PALVEX")->download_finished = 1;
  }
  const std::string file_before = root_.ReadFile("data/Settings/AppsysInfo.ini");
  const std::string memory_before = state();

  struct Case {
    const char* what;
    std::string name;
    std::string key;
    bool guard_held;  // another program holds AppsysInfo.ini
  };
  const Case cases[] = {
      {"line break in a new name", "LINE\nBREAK", "SOFTWARE\\Palvex", false},
      {"line break in a registry text", "PALVEX", "SOFTWARE\\Pal\r\nvex", false},
      {"file held, new system", "HELD", "SOFTWARE\\Palvex", true},
      {"file held, existing system", "palvex", "SOFTWARE\\Krn", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::NamedMutex guard;
    if (c.guard_held) {
      ASSERT_TRUE(guard.Create(kApsysInfoGuardName));
    }
    EXPECT_EQ(put(c.name, c.key).code, kErrApsysInfoWrite);
    guard.Close();
    EXPECT_EQ(state(), memory_before);
    EXPECT_EQ(root_.ReadFile("data/Settings/AppsysInfo.ini"), file_before);
  }

  // EndUpdate whose write fails keeps the downloaded flag, as the file does.
  {
    platform::NamedMutex guard;
    ASSERT_TRUE(guard.Create(kApsysInfoGuardName));
    std::optional<std::string> reply =
        LocalExchange(LocalHead(kLocalEndUpdate) + Field("PALVEX", kApsysNameSize));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReplyCodes(*reply).code, kErrApsysInfoWrite);
  }
  EXPECT_EQ(state(), memory_before);

  // Later writes are not poisoned by what was refused.
  EXPECT_EQ(put("LATER", "SOFTWARE\\Palvex"), (ErrorPair{0, 0}));
  std::vector<ApsysInfoRecord> stored =
      ParseApsysInfoIni(root_.ReadFile("data/Settings/AppsysInfo.ini"));
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].name, "LATER");
}

TEST_F(RunningAppsTest, StartUpFinishesWhatAKilledWriteLeft) {
  // An agent killed while an earlier version moved the file aside: only its dated
  // backup is left; a later kill left a temporary file of Settings.ini.
  const std::string settings = root_.path() + "/data/Settings/";
  std::filesystem::rename(settings + "AppsysInfo.ini",
                          settings + "AppsysInfo-250101_090000.bak");
  root_.WriteFile("data/Settings/.Settings.ini.0badf00d", "SERVERNAME=HALF");
  const std::string settings_before = root_.ReadFile("data/Settings/Settings.ini");

  ScriptedServer server(kServerPipe, Server());
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  Sleeper app;
  EXPECT_EQ(StartAp(app.pid(), "PALVEX"), (ErrorPair{0, 0}));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(settings)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AppsysInfo.ini", "Settings.ini"}));
  EXPECT_EQ(ParseApsysInfoIni(root_.ReadFile("data/Settings/AppsysInfo.ini")).size(), 3u);
  EXPECT_EQ(root_.ReadFile("data/Settings/Settings.ini"), settings_before);
}

}  // namespace
}  // namespace orv::local
