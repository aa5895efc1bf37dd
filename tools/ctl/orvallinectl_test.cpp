// orvallinectl against the real server and agents, each computer in a machine root of
// its own: the server computer SRV and the workstations WS1 (PALVEX 3.2.0.0) and WS2
// (PALVEX 3.3.0.0), with the modules PALVEX3300UP3200 and PALVEX3400UP3300 that the
// tests register through the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/cp932.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "server/server_test_support.h"
#include "utl/OrvallineUtl.h"

namespace orv::ctl {
namespace {

namespace fs = std::filesystem;
using orv::testing::SimulatedComputer;
using orv::testing::WaitUntil;

// RunCtl execs the built program by this path in a child process, so every test drives the real
// binary rather than calling RunCommand.
constexpr char kProgram[] = ORV_BUILD_DIR "/bin/orvallinectl";
constexpr char kAgentProgram[] = ORV_BUILD_DIR "/bin/OrvallineLocal";
// Each computer's name table maps SRV, WS1 and WS2 to their own loopback addresses, so `--server
// SRV` resolves from WS1 while a name missing here, such as NOSUCHPC.invalid, does not.
constexpr char kLmhosts[] = "127.0.0.2 SRV\n127.0.0.3 WS1\n127.0.0.4 WS2\n";
// AppsysInfo.ini names this key for both the version and the program of PALVEX, so the version
// written here in the Workstation constructor is the one the agent reports.
constexpr char kPalvexKey[] = "SOFTWARE\\Demo\\PALVEX";

// status stays -1 when the child did not exit normally, so a crash never matches an expected 0, 1
// or 2.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary so the UTF-8 output compares byte for byte, then deletes the file so the next
// RunCtl, which reuses the same names, starts empty.
std::string ReadAndRemove(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  fs::remove(path);
  return text;
}

// Runs the program in the current ORVALLINE_ROOT with `input` on its standard input.
// Its outputs go to files, not pipes: a server that `server start` leaves running
// keeps the streams it inherited open.
Result RunCtl(const std::vector<std::string>& args, const std::string& input = "") {
  // The stem depends only on the test process's id, so successive calls share these paths; this
  // works because each call removes its three files before returning.
  const std::string stem =
      (fs::temp_directory_path() / ("ctl-" + std::to_string(getpid()))).string();
  const std::string in_path = stem + ".in", out_path = stem + ".out",
                    err_path = stem + ".err";
  // Empty input gives an empty file, so any question the program asks meets end of input at once,
  // which is the answer no.
  std::ofstream(in_path) << input;
  pid_t pid = fork();
  // In the child, the three standard streams are redirected to the files before exec; the argument
  // pointers stay valid because execv runs before `args` could be destroyed. _exit reports a
  // failed exec as 127 without running the test process's exit handlers.
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(kProgram)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(kProgram, argv.data());
    _exit(127);
  }
  Result result;
  int status = 0;
  // waitpid waits for this child alone, so a server that `server start` spawned and left holding
  // the output files does not hold up the test.
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadAndRemove(out_path);
  result.err = ReadAndRemove(err_path);
  fs::remove(in_path);
  return result;
}

// A workstation with the agent installed and PALVEX registered at `version`.
class Workstation {
 public:
  // Use comes first, so every registry value and file below goes to this workstation's machine
  // root, not to whichever computer was current.
  Workstation(std::string name, const std::string& address, uint16_t port,
              const std::string& version)
      : name_(std::move(name)) {
    // mkdtemp fills in the Xs in place and returns the new folder's path, which becomes this
    // computer's root.
    char pattern[] = "/tmp/orv-ctl-ws-XXXXXX";
    root_ = mkdtemp(pattern);
    Use();
    platform::RegistrySetText(orv::testing::kComputerNameKey, "ComputerName", name_);
    // InstallDir points at the build folder, where kAgentProgram lives; the data folder is inside
    // the root, so workstations never share data.
    platform::RegistrySetText(kLocalRegistryKey, "InstallDir", ORV_BUILD_DIR "/");
    platform::RegistrySetText(kLocalRegistryKey, "DataDir", root_ + "/data/");
    platform::RegistrySetText(kLocalRegistryKey, "ApName", "OrvallineLocal");
    platform::RegistrySetText(kLocalRegistryKey, "Version", "2.1.0.0");
    // All computers share one port; they differ only by bind address, which matches their line in
    // kLmhosts.
    platform::RegistrySetDword(orv::testing::kPipeNetworkKey, "Port", port);
    platform::RegistrySetText(orv::testing::kPipeNetworkKey, "BindAddress", address);
    platform::RegistrySetText(kPalvexKey, "Version", version);
    platform::RegistrySetText(kPalvexKey, "Program", "/bin/true");
    Write("etc/lmhosts", kLmhosts);
    // The agent learns its server's name from here and resolves it through etc/lmhosts.
    Write("data/Settings/Settings.ini", "SERVERNAME=SRV\n");
    // One system entry between $START$ and $END$, giving PALVEX's registry key and value names for
    // its version and program.
    Write("data/Settings/AppsysInfo.ini",
          std::string("$START$\nNAME=PALVEX\nVERREGKEY=") + kPalvexKey +
              "\nVERREGVAL=Version\nEXEREGKEY=" + kPalvexKey +
              "\nEXEREGVAL=Program\n$END$\n");
  }
  // Switches to this root first so the terminate call reaches this workstation's agent; errors
  // while deleting the root are ignored so teardown cannot throw.
  ~Workstation() {
    Use();
    ZUNQ_LocalTerminate(20000);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Library calls and every program RunCtl starts act on whatever computer ORVALLINE_ROOT names,
  // so each step for a computer must come after its Use.
  void Use() const { setenv("ORVALLINE_ROOT", root_.c_str(), 1); }

  // Starts the agent and has it register with the server.
  void Connect() {
    // Connect returns early on a failed ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test.
    Use();
    agent_ = platform::StartProgram(kAgentProgram, {{}, {"/S"}, {}});
    ASSERT_NE(agent_, nullptr);
    // Use is repeated inside the predicate and again after it, so each poll and the notification
    // act on this workstation even if the root was changed in between.
    ASSERT_TRUE(WaitUntil([&] {
      Use();
      return ZUNQ_LocalIsRunning() != 0;
    }));
    Use();
    // After this reply the server holds this workstation's PALVEX version, which `clients`,
    // `status` and `check` then report.
    ASSERT_EQ(ZUNQ_LocalNotifyApsysVerToServer(), 0u);
  }

 private:
  // Creates missing parent folders and truncates, so writing the same relative path twice keeps
  // only the last content.
  void Write(const std::string& relative, const std::string& content) {
    fs::path file = root_ + "/" + relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

  std::string name_;
  std::string root_;
  std::unique_ptr<platform::Process> agent_;
};

// Members are built in declaration order: port_ comes first, so the server and both workstations
// get the same port. Because ws2_ is built last, ORVALLINE_ROOT points at WS2 when SetUp begins.
class OrvallinectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs started here inherit this environment, so clearing these keeps the outer
    // session's display and prompt settings from affecting any test.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    // Switches back from WS2 so InstallDir and the incoming folder are created under the server's
    // root.
    server_.Use();
    platform::RegistrySetText(kServerRegistryKey, "InstallDir", ORV_BUILD_DIR "/");
    incoming_ = server_.root() + "/incoming/";
    fs::create_directories(incoming_);
    server_.StartServer();
  }
  void TearDown() override {
    // Also a server that `server start` left running.
    server_.Use();
    // Terminating by root stops whatever server runs for SRV, including one started through the
    // program.
    ZUNQ_ServerTerminate(20000);
  }

  // An update program in the server computer's incoming folder.
  std::string Module(const std::string& name,
                     const std::string& content = "#!/bin/sh\n") {
    std::ofstream(incoming_ + name, std::ios::binary | std::ios::trunc) << content;
    return incoming_ + name;
  }

  // The demo's layout: two workstations and a two-module chain of PALVEX.
  void DemoLayout() {
    ws1_.Connect();
    ws2_.Connect();
    // Connect left ORVALLINE_ROOT on WS2, but add administers only the server of the current
    // computer.
    server_.Use();
    Result add = RunCtl(
        {"add", "--yes", Module("PALVEX3300UP3200.exe"), Module("PALVEX3400UP3300.exe")});
    ASSERT_EQ(add.status, 0) << add.err;
  }

  // Also leaves ORVALLINE_ROOT on SRV for whatever the caller runs next.
  std::string Updates() {
    server_.Use();
    return RunCtl({"updates"}).out;
  }

  const uint16_t port_ = orv::testing::PickFreePort();
  SimulatedComputer server_{"SRV", "127.0.0.2", port_, kLmhosts};
  Workstation ws1_{"WS1", "127.0.0.3", port_, "3.2.0.0"};
  Workstation ws2_{"WS2", "127.0.0.4", port_, "3.3.0.0"};
  std::string incoming_;
};

TEST_F(OrvallinectlTest, EachVerbOnTheDemoLayoutAsTextAndJson) {
  ASSERT_NO_FATAL_FAILURE(DemoLayout());
  server_.Use();

  Result status = RunCtl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "コンピュータ名        SRV\n"
            "バージョン            3.4.0.1\n"
            "状態                  起動中\n"
            "接続中クライアント数  2\n"
            "システムバージョン    PALVEX バージョンが統一されていません。\n");
  Result status_json = RunCtl({"status", "--json"});
  EXPECT_EQ(status_json.status, 0);
  EXPECT_EQ(status_json.out,
            R"({
  "computer": "SRV",
  "running": true,
  "version": {
    "text": "3.4.0.1",
    "high": 196612,
    "low": 1
  },
  "clients": 2,
  "uniformity": {
    "state": "differs",
    "system": "PALVEX",
    "text": "PALVEX バージョンが統一されていません。"
  },
  "error": null
}
)");

  Result clients = RunCtl({"clients", "--sort", "PALVEX", "--descending"});
  EXPECT_EQ(clients.status, 0) << clients.err;
  EXPECT_EQ(clients.out,
            "接続コンピュータ  PALVEX\n"
            "WS2               3.3.0.0\n"
            "WS1               3.2.0.0\n");
  // --json is accepted before the verb as well as after it; without --sort the clients come out as
  // WS1, then WS2.
  Result clients_json = RunCtl({"--json", "clients"});
  EXPECT_EQ(clients_json.out,
            R"({
  "systems": [
    "PALVEX"
  ],
  "clients": [
    {
      "name": "WS1",
      "systems": [
        {
          "system": "PALVEX",
          "version": {
            "text": "3.2.0.0",
            "high": 196610,
            "low": 0
          },
          "notation": 3,
          "division": 4
        }
      ]
    },
    {
      "name": "WS2",
      "systems": [
        {
          "system": "PALVEX",
          "version": {
            "text": "3.3.0.0",
            "high": 196611,
            "low": 0
          },
          "notation": 3,
          "division": 4
        }
      ]
    }
  ]
}
)");

  EXPECT_EQ(Updates(),
            "アプリケーションシステム名  ファイル              適用可能バージョン  "
            "アップデート後バージョン  表記  区分\n"
            "PALVEX                      PALVEX3300UP3200.exe  3.2.0.0             "
            "3.3.0.0                   3     4\n"
            "PALVEX                      PALVEX3400UP3300.exe  3.3.0.0             "
            "3.4.0.0                   3     4\n");
  Result updates_json = RunCtl({"updates", "PALVEX", "--json"});
  EXPECT_NE(updates_json.out.find(R"("file": "PALVEX3400UP3300.exe",
          "applicable": {
            "text": "3.3.0.0",
            "high": 196611,
            "low": 0
          },)"),
            std::string::npos)
      << updates_json.out;
  // An unknown system is not an error in JSON; it yields an empty systems array.
  EXPECT_EQ(RunCtl({"updates", "NOSUCH", "--json"}).out, "{\n  \"systems\": []\n}\n");

  // WS1 goes from 3.2 to 3.3 to 3.4 (two modules) and WS2 from 3.3 to 3.4 (one), so both reach the
  // newest version.
  Result check = RunCtl({"check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "PALVEX  最新バージョン 3.4.0.0  モジュール 2\n"
            "  ワークステーション WS1 3.2.0.0: 最新バージョン 3.4.0.0 に到達します（2 "
            "モジュール）\n"
            "  ワークステーション WS2 3.3.0.0: 最新バージョン 3.4.0.0 に到達します（1 "
            "モジュール）\n"
            "  問題はありません\n");
  Result check_json = RunCtl({"check", "PALVEX", "--json"});
  EXPECT_NE(check_json.out.find(R"("problems": false,)"), std::string::npos);
  EXPECT_NE(check_json.out.find(R"("state": "reaches",)"), std::string::npos);
  EXPECT_NE(check_json.out.find(R"("maxChainModules": 199,)"), std::string::npos);
}

TEST_F(OrvallinectlTest, CheckFindsWhatAnAdditionChanges) {
  ASSERT_NO_FATAL_FAILURE(ws1_.Connect());
  server_.Use();
  // Only the upper module: WS1 at 3.2.0.0 is stranded.
  ASSERT_EQ(RunCtl({"add", "--yes", Module("PALVEX3400UP3300.exe")}).status, 0);
  Result check = RunCtl({"check", "--json"});
  EXPECT_NE(check.out.find(R"("state": "stranded",)"), std::string::npos) << check.out;
  // A module for 3.0 -> 3.5 overlaps the registered one; the question is answered no.
  Result declined = RunCtl({"add", Module("PALVEX3500UP3000.exe")}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(declined.out.find("警告: 重複: PALVEX3400UP3300.exe と PALVEX3500UP3000.exe"),
            std::string::npos)
      << declined.out;
  EXPECT_NE(declined.err.find("処理はキャンセルされました。 (code 1, extended 0)"),
            std::string::npos)
      << declined.err;
  EXPECT_EQ(Updates().find("PALVEX3500UP3000.exe"), std::string::npos);
  // The missing lower module resolves the stranded workstation.
  Result fills = RunCtl({"add", Module("PALVEX3300UP3200.exe")}, "y\n");
  EXPECT_EQ(fills.status, 0) << fills.err;
  EXPECT_NE(fills.out.find("解消: ワークステーション WS1 3.2.0.0: 取り残されます"),
            std::string::npos)
      << fills.out;
}

TEST_F(OrvallinectlTest, AddRefusesWhatTheMonitorRefuses) {
  server_.Use();
  const std::string registered = Module("PALVEX3400UP3300.exe");
  ASSERT_EQ(RunCtl({"add", "--yes", registered}).status, 0);

  // Not an update file name: the library's parse, no request.
  Result not_update = RunCtl({"add", "--yes", Module("palvex3400UP3300.exe")});
  EXPECT_EQ(not_update.status, 1);
  EXPECT_NE(not_update.err.find("Orvalline対応のアップデートファイルではありません。\n\n"
                                "ファイル：palvex3400UP3300.exe (code 9012, extended 0)"),
            std::string::npos)
      << not_update.err;

  // The same version after again: 7001 unless --overwrite.
  const std::string again = Module("PALVEX3400UP3200.exe");
  Result same_after = RunCtl({"add", "--yes", again});
  EXPECT_EQ(same_after.status, 1);
  EXPECT_NE(
      same_after.err.find("アップデートの登録に失敗しました。「PALVEX3400UP3200.exe」\n\n"
                          "アップデートモジュールが存在します。 (code 7001"),
      std::string::npos)
      << same_after.err;
  EXPECT_NE(Updates().find("PALVEX3400UP3300.exe"), std::string::npos);
  Result overwritten = RunCtl({"add", "--yes", "--overwrite", again});
  EXPECT_EQ(overwritten.status, 0) << overwritten.err;
  EXPECT_NE(Updates().find("PALVEX3400UP3200.exe"), std::string::npos);

  // Paths that cannot be read: missing, a folder; each file fails on its own.
  fs::create_directories(incoming_ + "PALVEX3500UP3400.exe");
  // A missing path, the folder and a good file: the command fails as a whole, yet the good file is
  // still registered, and only the two bad paths produce messages.
  Result unreadable =
      RunCtl({"add", "--yes", incoming_ + "PALVEX3600UP3500.exe",
              incoming_ + "PALVEX3500UP3400.exe", Module("PALVEX3700UP3400.exe")});
  EXPECT_EQ(unreadable.status, 1);
  size_t messages = 0;
  // ++at starts each search one byte past the last match, so every prefix is counted once.
  for (size_t at = 0;
       (at = unreadable.err.find("orvallinectl: ", at)) != std::string::npos; ++at)
    ++messages;
  EXPECT_EQ(messages, 2u) << "one message per failed path: " << unreadable.err;
  EXPECT_NE(unreadable.err.find("PALVEX3600UP3500.exe (code 1003, extended 2)"),
            std::string::npos)
      << unreadable.err;
  EXPECT_NE(Updates().find("PALVEX3700UP3400.exe"), std::string::npos);
  // Skipped when running as root, because root can read a file even with no permission bits set.
  if (geteuid() != 0) {
    const std::string locked = Module("PALVEX3800UP3700.exe");
    chmod(locked.c_str(), 0);
    Result denied = RunCtl({"add", "--yes", locked});
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("ファイルのコピーに失敗しました。[5]"), std::string::npos)
        << denied.err;
  }
  // The temporary copies are gone.
  EXPECT_FALSE(fs::exists(server_.root() + "/tmp/PALVEX3400UP3200.exe"));
}

TEST_F(OrvallinectlTest, RemoveOneOrAll) {
  server_.Use();
  ASSERT_EQ(RunCtl({"add", "--yes", Module("PALVEX3300UP3200.exe"),
                    Module("PALVEX3400UP3300.exe"), Module("KRN110UP100.exe")})
                .status,
            0);
  // Even without --json, the question appears on standard error; the answer "no" leaves the module
  // registered.
  Result declined = RunCtl({"remove", "PALVEX", "PALVEX3400UP3300.exe"}, "no\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(declined.err.find("「PALVEX」のアップデート「Ver.3.4.0.0」を削除します。"),
            std::string::npos)
      << declined.err;
  EXPECT_NE(Updates().find("PALVEX3400UP3300.exe"), std::string::npos);

  // The lower-case system name still finds the PALVEX module.
  Result one = RunCtl({"remove", "palvex", "PALVEX3400UP3300.exe"}, "y\n");
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Updates().find("PALVEX3400UP3300.exe"), std::string::npos);

  // Removing a module that is already gone fails even with --yes, with the library's code.
  Result gone = RunCtl({"remove", "PALVEX", "PALVEX3400UP3300.exe", "--yes"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("(code 9013, extended 0)"), std::string::npos) << gone.err;

  // With --json the question still goes to standard error and the result to standard output;
  // KRN110UP100.exe was the only KRN module, and no KRN row is left afterwards.
  Result all = RunCtl({"remove", "KRN-DSX", "--all", "--json"}, "y\n");
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.err.find("「KRN-DSX」の全てのアップデートを削除します。"),
            std::string::npos);
  EXPECT_NE(all.out.find(R"("removed": true,)"), std::string::npos) << all.out;
  EXPECT_EQ(Updates().find("KRN"), std::string::npos);
}

TEST_F(OrvallinectlTest, AnotherComputerReadsButDoesNotAdminister) {
  ASSERT_NO_FATAL_FAILURE(DemoLayout());
  server_.Use();
  const std::string local_clients = RunCtl({"clients"}).out;
  Result local_status = RunCtl({"status", "--json"});

  // From here on the program runs as WS1, where no server runs.
  ws1_.Use();
  Result status = RunCtl({"status", "--server", "SRV", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, local_status.out);
  Result clients = RunCtl({"clients", "--server", "SRV"});
  EXPECT_EQ(clients.status, 0) << clients.err;
  EXPECT_EQ(clients.out, local_clients);

  // Administration reaches only the server of this computer; none runs on WS1.
  Result remote_add =
      RunCtl({"add", "--server", "SRV", "--yes", Module("PALVEX3500UP3400.exe")});
  EXPECT_EQ(remote_add.status, 2);
  EXPECT_NE(remote_add.err.find("add does not take --server"), std::string::npos);
  Result add_here = RunCtl({"add", "--yes", Module("PALVEX3500UP3400.exe")});
  EXPECT_EQ(add_here.status, 1);
  EXPECT_NE(add_here.err.find("(code 9004"), std::string::npos) << add_here.err;
  server_.Use();
  EXPECT_EQ(Updates().find("PALVEX3500UP3400.exe"), std::string::npos);
}

// More workstations than one list reply holds (2,047): every one is listed, on the
// server's computer and from another one.
TEST_F(OrvallinectlTest, ListsEveryWorkstationBeyondOneListReply) {
  // 2500 is above the 2,047 that one list reply holds, so the program must fetch the list in more
  // than one reply.
  constexpr int kWorkstations = 2500;
  for (int i = 0; i < kWorkstations; ++i) {
    // Each raw request with a new name adds one workstation without an agent, as the client count
    // of 2500 below confirms.
    auto reply =
        server_.Request(orv::testing::RawHead(2002, "PC" + std::to_string(i), ""));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->result(), 0u);
  }
  // The header line comes first, so each listed PC row follows a newline.
  auto listed = [](const Result& result) {
    size_t lines = 0;
    for (size_t at = result.out.find("\nPC"); at != std::string::npos;
         at = result.out.find("\nPC", at + 1)) {
      ++lines;
    }
    return lines;
  };
  server_.Use();
  Result status = RunCtl({"status", "--json"});
  EXPECT_NE(status.out.find("\"clients\": 2500,"), std::string::npos) << status.out;
  Result here = RunCtl({"clients"});
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(listed(here), static_cast<size_t>(kWorkstations));
  EXPECT_NE(here.out.find("\nPC2499"), std::string::npos);
  ws1_.Use();
  Result remote = RunCtl({"clients", "--server", "SRV"});
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.out, here.out);
}

TEST_F(OrvallinectlTest, ServerStopStartAndADownServer) {
  server_.Use();
  // The stop is checked twice: by the exit status and by waiting for the server process itself to
  // exit.
  Result stop = RunCtl({"server", "stop", "--wait", "30000"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  ASSERT_TRUE(server_.WaitExit(30000).has_value());

  const std::string down_message =
      "Orvallineサーバーに接続できません。Orvallineサーバーが起動していないか、"
      "フリーズしている可能性があります。";
  // A server that is down still gives a status table showing it stopped, but the exit status is 1
  // and the error goes to standard error.
  Result status = RunCtl({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.out.find("停止中"), std::string::npos) << status.out;
  EXPECT_NE(status.err.find(down_message), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("(code 9004, extended"), std::string::npos) << status.err;
  for (const char* verb : {"clients", "updates", "check"}) {
    Result down = RunCtl({verb});
    EXPECT_EQ(down.status, 1) << verb;
    EXPECT_NE(down.err.find(down_message), std::string::npos) << verb;
  }
  Result other = RunCtl({"status", "--server", "NOSUCHPC.invalid"});
  EXPECT_EQ(other.status, 1);

  // The server left running here does not block RunCtl, which uses files rather than pipes; it is
  // stopped again before TearDown.
  Result start = RunCtl({"server", "start"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(RunCtl({"status"}).status, 0);
  EXPECT_EQ(RunCtl({"server", "stop"}).status, 0);
}

TEST_F(OrvallinectlTest, BadUsageSendsNothing) {
  server_.Use();
  // No verb, an unknown verb, an unknown option, a 64-character system name, --wait on add, and a
  // file name with non-ASCII bytes.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"status", "--bogus"},
      {"remove", std::string(64, 'S'), "F.exe", "--yes"},
      {"add", Module("PALVEX3300UP3200.exe"), "--wait", "5"},
      {"remove", "PALVEX", "\xE2\x82\xAC.exe", "--yes"},
  };
  for (const auto& args : bad) {
    Result result = RunCtl(args);
    // Bad usage sends nothing: the exit status is 2, standard output is empty, and the message
    // starts with the program's prefix and shows usage.
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("usage:"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.rfind("orvallinectl: ", 0), 0u) << result.err;
  }
  // Only the header is left, so not even the add with a valid module file registered anything.
  EXPECT_EQ(Updates(),
            "アプリケーションシステム名  ファイル  適用可能バージョン  "
            "アップデート後バージョン  表記  区分\n");
  // --help exits 0 and prints that verb's usage on standard output.
  Result help = RunCtl({"add", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: orvallinectl add PATH...", 0), 0u) << help.out;
}

}  // namespace
}  // namespace orv::ctl
