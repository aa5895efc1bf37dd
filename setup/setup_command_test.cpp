// orvalline-setup run as a program in fresh machine roots.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/pinned_keys.h"
#include "common/settings.h"
#include "gtest/gtest.h"
#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/test_support.h"
#include "setup/setup_test_support.h"

namespace orv::setup::testing {
namespace {

// -1 stays when the shell did not exit normally, e.g. it was ended by a signal.
struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Wraps a text in single quotes for sh and turns each ' into '\'', so it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Output goes through a file: a server that the command starts keeps the streams it
// inherited, so a pipe would stay open after the command ends.
Outcome RunSetup(const std::vector<std::string>& arguments) {
  // ORVALLINE_ROOT must already be set; the output file goes inside that root.
  const std::string output_file = std::string(getenv("ORVALLINE_ROOT")) + "/setup-output";
  std::string command = ORV_BUILD_DIR "/bin/orvalline-setup";
  for (const std::string& argument : arguments) command += " " + Quote(argument);
  // Both streams go into the one file, and stdin comes from /dev/null so the command cannot wait
  // for input.
  command += " >" + Quote(output_file) + " 2>&1 </dev/null";
  Outcome outcome;
  int status = std::system(command.c_str());
  // std::system returns a wait status, which is decoded into the program's exit code.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read in binary so the output's bytes, CP932 or UTF-8, come back unchanged.
  std::ifstream in(output_file, std::ios::binary);
  outcome.output.assign(std::istreambuf_iterator<char>(in), {});
  return outcome;
}

class SetupCommandTest : public ::testing::Test {
 protected:
  // With no display and no prompt script, no command can show a chooser or wait for answers.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
  }
  // Stops any server and agent a test left running, so the next fresh root starts without those
  // processes; the results are not checked.
  void TearDown() override {
    RunSetup({"stop-server", "--wait", "20000"});
    if (auto api = SetupApi::Load()) {
      if (SOHANDLE handle = api->SOCommonStart()) {
        api->SOLocalEndService(handle, 20000);
        api->SOCommonEnd(handle);
      }
    }
  }

  InstalledComputer computer_;
};

TEST_F(SetupCommandTest, RefusesBadArguments) {
  // One byte more than the 63-byte name limit the expected message names.
  const std::string long_name(64, 'N');
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{}, "Usage"},
      {{"frobnicate"}, "unknown command"},
      {{"install-server", "extra"}, "no arguments"},
      {{"register-system", "PALVEX", "3"}, "register-system takes"},
      {{"register-system", "PALVEX", "3", "4", "KEY"}, "register-system takes"},
      {{"register-system", "PALVEX", "2", "4"}, "NOTATION must be one of 1, 3"},
      {{"register-system", "PALVEX", "3", "x"}, "DIVISION must be one of"},
      {{"register-system", long_name, "3", "4"}, "longer than 63 bytes"},
      {{"register-system", "PAL\xF0\x9F\x98\x80", "3", "4"}, "Shift-JIS"},
      {{"register-system", "", "3", "4"}, "NAME is empty"},
      {{"server-name", std::string(32, 'S')}, "longer than 31 bytes"},
      {{"server-name", "A", "B"}, "at most one NAME"},
      {{"add-update"}, "one PATH"},
      {{"stop-server", "--wait", "soon"}, "--wait MILLISECONDS"},
  };
  for (const Case& c : cases) {
    Outcome outcome = RunSetup(c.arguments);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.output;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(fs::exists(computer_.path() + "/data/local/AppsysInfo.ini"));
  EXPECT_FALSE(fs::exists(computer_.path() + "/data/local/Settings.ini"));

  Outcome help = RunSetup({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("register-system NAME NOTATION DIVISION"),
            std::string::npos);
}

TEST_F(SetupCommandTest, AFailedInstallIsCompletedByRunningItAgain) {
  // Without the message file the install fails after the service itself was created.
  fs::remove(computer_.install() + "share/ERRORMSG");
  Outcome failed = RunSetup({"install-server"});
  EXPECT_EQ(failed.exit_code, 1);
  // Output is searched for the bracketed code that Fail prints.
  EXPECT_NE(failed.output.find("[1015]"), std::string::npos) << failed.output;
  EXPECT_TRUE(platform::OpenService("OrvallineServerService"));

  // With the file back, a second install registers the event source for the existing service.
  std::ofstream(computer_.install() + "share/ERRORMSG") << "messages\n";
  Outcome completed = RunSetup({"install-server"});
  EXPECT_EQ(completed.exit_code, 0) << completed.output;
  EXPECT_TRUE(platform::RegistryKeyExists(std::string(kEventParent) +
                                          "\\OrvallineServerService"));

  Outcome started = RunSetup({"start-server"});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  Outcome removed = RunSetup({"uninstall-server"});  // stops it first
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  // Removal is polled because the service may disappear only after it has stopped.
  EXPECT_TRUE(orv::testing::WaitUntil(
      [] { return !platform::OpenService("OrvallineServerService"); }));
  EXPECT_EQ(platform::RegistryGetDword(kServerKey, "ServiceMode"), 0u);
}

TEST_F(SetupCommandTest, ServerStartStopAndUpdates) {
  // An install folder without the server makes start-server fail; the real folder is restored
  // afterwards.
  platform::RegistrySetText(kServerKey, "InstallDir", computer_.path() + "/nothing/");
  Outcome missing = RunSetup({"start-server"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("[9001]"), std::string::npos) << missing.output;
  platform::RegistrySetText(kServerKey, "InstallDir", computer_.install());

  ASSERT_EQ(RunSetup({"start-server"}).exit_code, 0);
  const std::string module = computer_.path() + "/PALVEX3400UP3300.exe";
  std::ofstream(module) << "update program";
  Outcome added = RunSetup({"add-update", module});
  EXPECT_EQ(added.exit_code, 0) << added.output;
  // A second registration of the same program fails unless --overwrite is given.
  Outcome again = RunSetup({"add-update", module});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("[7001]"), std::string::npos) << again.output;
  EXPECT_EQ(RunSetup({"add-update", "--overwrite", module}).exit_code, 0);
  // A file that is no update program is refused with its own code.
  Outcome not_update = RunSetup({"add-update", computer_.install() + "share/ERRORMSG"});
  EXPECT_EQ(not_update.exit_code, 1);
  EXPECT_NE(not_update.output.find("[9012]"), std::string::npos) << not_update.output;

  EXPECT_EQ(RunSetup({"stop-server"}).exit_code, 0);
  EXPECT_EQ(RunSetup({"stop-server"}).exit_code, 0);  // not running: nothing to do
}

TEST_F(SetupCommandTest, ServerNameRoundTrip) {
  // No name recorded yet, so only the line break is printed.
  EXPECT_EQ(RunSetup({"server-name"}).output, "\n");
  EXPECT_EQ(RunSetup({"server-name", "サーバ1"}).exit_code, 0);
  EXPECT_EQ(computer_.Read("data/local/Settings.ini"),
            "SERVERNAME=" + cp932::FromUtf8("サーバ1") + "\nDOWNLOADFINISHED=0\n");
  EXPECT_EQ(RunSetup({"server-name"}).output, "サーバ1\n");
}

// The server publishes its key at its first start; the setup pins that file for the
// recorded server name (or a given one), and refuses a file that holds no key.
TEST_F(SetupCommandTest, ServerKeyPinsWhatTheServerPublishes) {
  ASSERT_EQ(RunSetup({"start-server"}).exit_code, 0);
  const std::string published = computer_.path() + "/data/server/ServerKey.pub";
  // The server writes its key file some time after it starts, so this waits up to 30 seconds.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return fs::exists(published); },
                                      std::chrono::seconds(30)));
  PublicKey key{};
  ASSERT_TRUE(ReadPublicKeyFile(published, &key));

  // Without a recorded name and without NAME, server-key is a usage error.
  EXPECT_EQ(RunSetup({"server-key", published}).exit_code, 2);  // no server name yet
  ASSERT_EQ(RunSetup({"server-name", "SRV"}).exit_code, 0);
  Outcome pinned = RunSetup({"server-key", published});
  EXPECT_EQ(pinned.exit_code, 0) << pinned.output;
  EXPECT_NE(pinned.output.find(HexText(key)), std::string::npos) << pinned.output;
  EXPECT_EQ(ReadPinnedKey("SRV"), key);
  EXPECT_EQ(RunSetup({"server-key", published, "OTHER"}).exit_code, 0);
  EXPECT_EQ(ReadPinnedKey("OTHER"), key);

  const std::string junk = computer_.path() + "/junk.key";
  std::ofstream(junk) << "abc\n";
  EXPECT_EQ(RunSetup({"server-key", junk}).exit_code, 1);
  // A refused file leaves the earlier pin as it was.
  EXPECT_EQ(ReadPinnedKey("SRV"), key);  // unchanged
}

TEST_F(SetupCommandTest, RegisterSystemWithTheAgentStoppedAndRunning) {
  Outcome direct =
      RunSetup({"register-system", "PALVEX", "3", "4", "SOFTWARE\\Demo\\PALVEX",
                "Version", "SOFTWARE\\Demo\\PALVEX", "Program"});
  // With the agent stopped, the record goes straight into AppsysInfo.ini.
  EXPECT_EQ(direct.exit_code, 0) << direct.output;
  EXPECT_NE(direct.output.find("in AppsysInfo.ini"), std::string::npos);
  std::vector<ApsysInfoRecord> records =
      ParseApsysInfoIni(computer_.Read("data/local/AppsysInfo.ini"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version_value, "Version");

  auto api = SetupApi::Load();
  ASSERT_NE(api, nullptr);
  SOHANDLE handle = api->SOCommonStart();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(api->SOLocalStartService(handle), 0u);
  ASSERT_TRUE(api->SOLocalIsActive(handle));
  // With the agent running, the record goes through it; no version keys were given, so the version
  // is reported unreadable while the command still exits 0.
  Outcome through_agent = RunSetup({"register-system", "設計システム", "1", "2"});
  EXPECT_EQ(through_agent.exit_code, 0) << through_agent.output;
  // Stored by the agent, which cannot read a version from keys it was not given.
  EXPECT_NE(through_agent.output.find("with the running agent; its version cannot"),
            std::string::npos)
      << through_agent.output;
  // With both registry values present, the agent can read the version and the plain success line
  // follows.
  platform::RegistrySetText("SOFTWARE\\Demo\\PALVEX", "Version", "3.4.0.0");
  platform::RegistrySetText("SOFTWARE\\Demo\\PALVEX", "Program",
                            computer_.install() + "bin/OrvallineUpdater");
  Outcome with_version =
      RunSetup({"register-system", "palvex", "3", "4", "SOFTWARE\\Demo\\PALVEX",
                "Version", "SOFTWARE\\Demo\\PALVEX", "Program"});
  EXPECT_EQ(with_version.exit_code, 0) << with_version.output;
  EXPECT_NE(with_version.output.find("palvex with the running agent.\n"),
            std::string::npos)
      << with_version.output;
  EXPECT_TRUE(api->SOLocalEndService(handle, 20000));
  api->SOCommonEnd(handle);

  // The agent keeps its list at its current location, with both systems.
  records = ParseApsysInfoIni(computer_.Read("data/local/Settings/AppsysInfo.ini"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, cp932::FromUtf8("設計システム"));
  EXPECT_EQ(records[1].notation, 1);
  EXPECT_EQ(records[1].division, 2);
}

TEST_F(SetupCommandTest, WorkstationInstallAndUninstall) {
  Outcome installed = RunSetup({"install-workstation"});
  EXPECT_EQ(installed.exit_code, 0) << installed.output;
  // The autostart entry lives under the machine root's etc/xdg/autostart.
  EXPECT_TRUE(fs::exists(computer_.path() + "/etc/xdg/autostart/OrvallineLocal.desktop"));
  Outcome removed = RunSetup({"uninstall-workstation"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(
      fs::exists(computer_.path() + "/etc/xdg/autostart/OrvallineLocal.desktop"));
}

}  // namespace
}  // namespace orv::setup::testing
