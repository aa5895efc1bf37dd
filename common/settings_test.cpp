/*
 * Tests the settings module through its public functions only: table-driven parsing and formatting
 * of the two ini formats, then the registry getters and derived paths, then the file objects' read
 * and write locations, failure paths and guard mutexes. Registry and file tests each own a
 * platform::ScopedMachineRoot, and the tests start with no values installed, so nothing set in one
 * test is seen by the next. File failures are injected by swapping file operations through
 * ScopedFileCallsForTesting, which acts only while it is in scope. The cross-process guard test
 * forks a child that holds a guard until it is killed.
 */
#include "common/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_utils.h"
#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// ---- File formats ----

TEST(SettingsIniFormatTest, ParsingRules) {
  // Each row is raw file content with the server name and flag it must parse to; rows with a
  // trailing remark show the rule that decides the outcome.
  struct Case {
    const char* content;
    const char* server_name;
    bool download_finished;
  } cases[] = {
      {"", "", false},
      {"SERVERNAME=ORVSRV01\nDOWNLOADFINISHED=1\n", "ORVSRV01", true},
      {"SERVERNAME=  spaced name \t\r\nDOWNLOADFINISHED=  7 \r\n", "spaced name", true},
      {" SERVERNAME=ignored\n\tDOWNLOADFINISHED=1\n", "", false},  // key not at the start
      {"SERVERNAME=first\nSERVERNAME=last\n", "last", false},      // last one wins
      {"DOWNLOADFINISHED=1\nDOWNLOADFINISHED=0\n", "", false},
      {"DOWNLOADFINISHED=yes\n", "", false},  // no leading digits: 0
      {"DOWNLOADFINISHED=00\n", "", false},
      {"DOWNLOADFINISHED=12abc\n", "", true},                 // leading digits count
      {"DOWNLOADFINISHED=99999999999999999999\n", "", true},  // huge stays non-zero
      {"servername=lower case key\n", "", false},
      {"garbage\n\x82\xff\nSERVERNAME=ok", "ok", false},  // no final line end
  };
  // Streaming the content into each failure message names the row, because rows hold no label of
  // their own.
  for (const Case& c : cases) {
    WorkstationSettingsContent parsed = ParseSettingsIni(c.content);
    EXPECT_EQ(parsed.server_name, c.server_name) << c.content;
    EXPECT_EQ(parsed.download_finished, c.download_finished) << c.content;
  }
  // Formatting always writes both keys in a fixed order, each line ended by "\n", with the flag as
  // 1 or 0, so an empty name still gives "SERVERNAME=".
  EXPECT_EQ(FormatSettingsIni({"ORVSRV01", true}),
            "SERVERNAME=ORVSRV01\nDOWNLOADFINISHED=1\n");
  EXPECT_EQ(FormatSettingsIni({"", false}), "SERVERNAME=\nDOWNLOADFINISHED=0\n");
}

// Flattens records to their names in order, so the order, count and letter case of a parse or an
// edit can be checked with one comparison.
std::vector<std::string> Names(const std::vector<ApsysInfoRecord>& records) {
  std::vector<std::string> names;
  for (const ApsysInfoRecord& record : records) names.push_back(record.name);
  return names;
}

// The cases show that $END$ alone closes a record, so key lines need no $START$ before them; that
// a block without $END$ is lost; and that a later block with the same name in other case keeps the
// earlier position but takes the later spelling.
TEST(ApsysInfoIniFormatTest, BlocksNamesAndDefaults) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> names;
  } cases[] = {
      {"empty file", "", {}},
      {"block without NAME is dropped", "$START$\nNOTATION=2\n$END$\n", {}},
      {"blank before a key hides it", "$START$\n NAME=PALVEX\n$END$\n", {}},
      {"same name in another case replaces in place",
       "$START$\nNAME=PALVEX\n$END$\n$START$\nNAME=KORVAN\n$END$\n"
       "$START$\nNAME=palvex\n$END$\n",
       {"palvex", "KORVAN"}},
      {"$END$ keeps the current record",
       "$START$\nNAME=ONE\n$END$\nNAME=TWO\n$END$\n",
       {"ONE", "TWO"}},
      {"key lines before any $START$", "NAME=EARLY\n$END$\n", {"EARLY"}},
      {"$START$ without $END$ adds nothing", "$START$\nNAME=LOST\n", {}},
      {"marks count at the start of a line only",
       "$START$\nNAME=A\n $END$\n$END$ trailing text\n",
       {"A"}},
      {"CRLF lines", "$START$\r\nNAME=CRLF\r\n$END$\r\n", {"CRLF"}},
  };
  // `what` labels each failure, since the contents are too alike to tell apart.
  for (const Case& c : cases) {
    EXPECT_EQ(Names(ParseApsysInfoIni(c.content)), c.names) << c.what;
  }
}

// One block sets every key and one sets only NAME, so both parsed values and defaults are checked;
// NAME2 checks that a key is matched whole and not by its prefix.
TEST(ApsysInfoIniFormatTest, FieldValues) {
  // Converted to CP932 so the comparisons are made on the same bytes that the file holds.
  const std::string japanese = cp932::FromUtf8("表示アプリ");
  std::vector<ApsysInfoRecord> records = ParseApsysInfoIni(
      "$START$\n"
      "NAME=  " +
      japanese +
      "  \n"
      "ISMONITOR=1\n"
      "NOTATION=abc\n"
      "DIVISION=2\n"
      "VERREGKEY=SOFTWARE\\Tarsel-Brouck\\Palvex\n"
      "VERREGVAL=Version\n"
      "EXEREGKEY=SOFTWARE\\Tarsel-Brouck\\Palvex\n"
      "EXEREGVAL=ExePath\n"
      "DLFINISH=1\n"
      "NAME2=not a key\n"
      "$END$\n"
      "$START$\n"
      "NAME=DEFAULTS\n"
      "$END$\n");
  // Exactly two records: the NAME2 line adds neither a record nor a field.
  ASSERT_EQ(records.size(), 2u);
  const ApsysInfoRecord& full = records[0];
  EXPECT_EQ(full.name, japanese);
  EXPECT_TRUE(full.is_monitor);
  // A NOTATION with no leading digits reads as 0 and does not fall back to the default 3.
  EXPECT_EQ(full.notation, 0) << "NOTATION without digits reads as 0";
  EXPECT_EQ(full.division, 2);
  EXPECT_EQ(full.version_key, "SOFTWARE\\Tarsel-Brouck\\Palvex");
  EXPECT_EQ(full.version_value, "Version");
  EXPECT_EQ(full.program_key, "SOFTWARE\\Tarsel-Brouck\\Palvex");
  EXPECT_EQ(full.program_value, "ExePath");
  EXPECT_TRUE(full.download_finished);

  const ApsysInfoRecord& defaults = records[1];
  EXPECT_FALSE(defaults.is_monitor);
  EXPECT_EQ(defaults.notation, 3);
  EXPECT_EQ(defaults.division, 4);
  EXPECT_TRUE(defaults.version_key.empty());
  EXPECT_FALSE(defaults.download_finished);

  // Writing gives the fixed layout, and reading it back gives the same records.
  std::string written = FormatApsysInfoIni({records[1]});
  // Every field is written, empty ones included, in one fixed order between $START$ and $END$.
  EXPECT_EQ(written,
            "$START$\nNAME=DEFAULTS\nISMONITOR=0\nNOTATION=3\nDIVISION=4\nVERREGKEY=\n"
            "VERREGVAL=\nEXEREGKEY=\nEXEREGVAL=\nDLFINISH=0\n$END$\n");
  // Round trip: notation 0 is written as NOTATION=0 and reads back as 0, and the CP932 name
  // survives both conversions.
  std::vector<ApsysInfoRecord> again = ParseApsysInfoIni(FormatApsysInfoIni(records));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].name, japanese);
  EXPECT_EQ(again[0].notation, 0);
  EXPECT_EQ(again[0].program_value, "ExePath");
  EXPECT_TRUE(again[0].download_finished);
}

// ---- Registry values and paths ----

class SettingsRegistryTest : public ::testing::Test {
 protected:
  // Owned by the fixture, so each test gets its own root for the registry and files, removed after
  // the test.
  platform::ScopedMachineRoot root_;
};

TEST_F(SettingsRegistryTest, FolderValuesAndPaths) {
  // Nothing installed: everything empty.
  EXPECT_EQ(InstallDir(InstallKey::kServer), "");
  EXPECT_EQ(ServerProgramPath(), "");
  EXPECT_EQ(SettingsIniPath(), "");
  EXPECT_EQ(DebugMode(InstallKey::kLocal), std::nullopt);

  // "/opt/srv" is stored without a trailing "/" and "/opt/local/" with one, to show the getter
  // adds "/" only when it is missing.
  ASSERT_TRUE(platform::RegistrySetText(kServerRegistryKey, "InstallDir", "/opt/srv"));
  ASSERT_TRUE(platform::RegistrySetText(kLocalRegistryKey, "InstallDir", "/opt/local/"));
  ASSERT_TRUE(platform::RegistrySetText(kLocalRegistryKey, "DataDir", "/var/orv"));
  EXPECT_EQ(InstallDir(InstallKey::kServer), "/opt/srv/");
  EXPECT_EQ(InstallDir(InstallKey::kLocal), "/opt/local/");
  // Only the agent key has DataDir, so the server's data folder stays empty; the two keys are read
  // independently.
  EXPECT_EQ(DataDir(InstallKey::kServer), "");
  EXPECT_EQ(ServerProgramPath(), "/opt/srv/bin/OrvallineServer");
  EXPECT_EQ(LocalProgramPath(), "/opt/local/bin/OrvallineLocal");
  EXPECT_EQ(MessageFilePath(InstallKey::kServer), "/opt/srv/share/ERRORMSG");
  EXPECT_EQ(SettingsIniPath(), "/var/orv/Settings/Settings.ini");
  EXPECT_EQ(SettingsIniInstallerPath(), "/var/orv/Settings.ini");
  EXPECT_EQ(ApsysInfoIniPath(), "/var/orv/Settings/AppsysInfo.ini");
  EXPECT_EQ(ApsysInfoIniInstallerPath(), "/var/orv/AppsysInfo.ini");

  // A folder that needs all 260 bytes with its "/" fits; one byte more does not.
  std::string longest = "/" + std::string(258, 'd');
  ASSERT_TRUE(platform::RegistrySetText(kLocalRegistryKey, "DataDir", longest));
  EXPECT_EQ(DataDir(InstallKey::kLocal), longest + "/");
  ASSERT_TRUE(platform::RegistrySetText(kLocalRegistryKey, "DataDir", longest + "d"));
  EXPECT_EQ(DataDir(InstallKey::kLocal), "");
  // A missing folder value empties every path derived from it.
  EXPECT_EQ(ApsysInfoIniPath(), "");
  // A value of the wrong type is missing too.
  ASSERT_TRUE(platform::RegistrySetDword(kLocalRegistryKey, "DataDir", 5));
  EXPECT_EQ(DataDir(InstallKey::kLocal), "");
}

// ServiceMode counts as on only when it is exactly 1; 0xffffffff checks that the full unsigned
// range reads back unchanged.
TEST_F(SettingsRegistryTest, NumbersAndServiceMode) {
  struct Case {
    std::optional<uint32_t> stored;
    bool service_mode;
  } cases[] = {
      {std::nullopt, false}, {0, false}, {1, true}, {2, false}, {0xffffffff, false}};
  for (const Case& c : cases) {
    // The value is deleted before each case, so each case starts from no value; the result is
    // ignored because the value may not exist yet.
    platform::RegistryDeleteValue(kServerRegistryKey, "ServiceMode");
    if (c.stored) {
      ASSERT_TRUE(SetServerServiceMode(*c.stored));
    }
    // 12345 only labels the failure message of the missing-value case.
    EXPECT_EQ(ServerServiceMode(), c.service_mode) << c.stored.value_or(12345);
    EXPECT_EQ(ServerServiceModeValue(), c.stored);
  }
  ASSERT_TRUE(SetServerPipeNameMode(1));
  ASSERT_TRUE(SetServerIndicatePipeName("192.168.10.5"));
  EXPECT_EQ(ServerPipeNameMode(), 1u);
  EXPECT_EQ(ServerIndicatePipeName(), "192.168.10.5");
  ASSERT_TRUE(platform::RegistrySetDword(kLocalRegistryKey, "DebugMode", 0));
  EXPECT_EQ(DebugMode(InstallKey::kLocal), 0u);
  // DebugMode is set only under the agent key, so the server key still reads as no value.
  EXPECT_EQ(DebugMode(InstallKey::kServer), std::nullopt);

  // With no MonitorName stored, the default name is returned.
  EXPECT_EQ(MonitorNameOrDefault(InstallKey::kLocal), kDefaultMonitorName);
  EXPECT_EQ(std::string(kDefaultMonitorName), cp932::FromUtf8("Orvalline管理ツール"));
  ASSERT_TRUE(platform::RegistrySetText(kLocalRegistryKey, "MonitorName", "Admin"));
  EXPECT_EQ(MonitorNameOrDefault(InstallKey::kLocal), "Admin");
  EXPECT_EQ(MonitorName(InstallKey::kServer), "");
}

// ---- File objects ----

class SettingsFilesTest : public ::testing::Test {
 protected:
  // DataDir is stored already ending in "/", and only the data folder itself is created here.
  void SetUp() override {
    data_ = root_.path() + "/data/";
    fs::create_directories(data_);
    ASSERT_TRUE(platform::RegistrySetText(kLocalRegistryKey, "DataDir", data_));
  }
  std::string Read(const std::string& relative) const {
    return root_.ReadFile("data/" + relative);
  }
  void Write(const std::string& relative, const std::string& text) const {
    root_.WriteFile("data/" + relative, text);
  }
  bool Exists(const std::string& relative) const { return fs::exists(data_ + relative); }
  // Counts .bak files anywhere below the data folder; the tests expect none after a finished
  // write, whether it succeeded or failed.
  int BackupFiles() const {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
      count += entry.path().extension() == ".bak" ? 1 : 0;
    }
    return count;
  }

  platform::ScopedMachineRoot root_;
  std::string data_;
};

// With neither copy present, the object is still available with default values, and Write creates
// the file under Settings/ only.
TEST_F(SettingsFilesTest, NoFilesGiveDefaultsAndWritesGoToTheCurrentLocation) {
  {
    WorkstationSettings settings;
    ASSERT_TRUE(settings.IsAvailable());
    EXPECT_EQ(settings.ServerName(), "");
    EXPECT_FALSE(settings.DownloadFinished());
    settings.SetServerName("ORVSRV01");
    settings.SetDownloadFinished(true);
    ASSERT_TRUE(settings.Write());
  }
  EXPECT_EQ(Read("Settings/Settings.ini"), "SERVERNAME=ORVSRV01\nDOWNLOADFINISHED=1\n");
  EXPECT_FALSE(Exists("Settings.ini"));
  // This succeeds only because the first object released its guard when its scope ended.
  WorkstationSettings again;
  ASSERT_TRUE(again.IsAvailable());
  EXPECT_EQ(again.ServerName(), "ORVSRV01");
  EXPECT_TRUE(again.DownloadFinished());
}

// With no copy under Settings/, reading falls back to the installer file. The write goes to
// Settings/ and leaves the installer file as it was, and from then on hand edits to the installer
// file are ignored.
TEST_F(SettingsFilesTest, CurrentLocationShadowsTheInstallerFile) {
  Write("AppsysInfo.ini", "$START$\nNAME=FROM_INSTALLER\n$END$\n");
  {
    ApsysInfoList list;
    ASSERT_TRUE(list.IsAvailable());
    EXPECT_EQ(Names(list.Records()), std::vector<std::string>{"FROM_INSTALLER"});
    ApsysInfoRecord record;
    record.name = "PALVEX";
    list.AddOrReplace(record);
    ASSERT_TRUE(list.Write());
  }
  // The agent's write created the copy under Settings/, which is read from now on.
  EXPECT_EQ(Read("AppsysInfo.ini"), "$START$\nNAME=FROM_INSTALLER\n$END$\n");
  Write("AppsysInfo.ini", "$START$\nNAME=CHANGED_BY_HAND\n$END$\n");
  ApsysInfoList list;
  ASSERT_TRUE(list.IsAvailable());
  EXPECT_EQ(Names(list.Records()),
            (std::vector<std::string>{"FROM_INSTALLER", "PALVEX"}));
}

// The installer location still reads the Settings/ copy first, but writes to the data folder and
// deletes the Settings/ copy, so the agent then reads the installer's file.
TEST_F(SettingsFilesTest, InstallerWriteRemovesTheShadowCopy) {
  Write("Settings/Settings.ini", "SERVERNAME=OLD_SHADOW\n");
  {
    WorkstationSettings settings(SettingsLocation::kInstaller);
    ASSERT_TRUE(settings.IsAvailable());
    EXPECT_EQ(settings.ServerName(), "OLD_SHADOW");  // reading starts at the shadow
    settings.SetServerName("NEWSRV");
    ASSERT_TRUE(settings.Write());
  }
  EXPECT_FALSE(Exists("Settings/Settings.ini"));
  EXPECT_EQ(Read("Settings.ini"), "SERVERNAME=NEWSRV\nDOWNLOADFINISHED=0\n");
  {
    WorkstationSettings agent;
    ASSERT_TRUE(agent.IsAvailable());
    EXPECT_EQ(agent.ServerName(), "NEWSRV");
  }

  // Same for the list; without a shadow copy the write succeeds as well.
  {
    ApsysInfoList list(SettingsLocation::kInstaller);
    ASSERT_TRUE(list.IsAvailable());
    ApsysInfoRecord record;
    record.name = "KORVAN";
    list.AddOrReplace(record);
    ASSERT_TRUE(list.Write());
  }
  EXPECT_FALSE(Exists("Settings/AppsysInfo.ini"));
  EXPECT_EQ(Names(ParseApsysInfoIni(Read("AppsysInfo.ini"))),
            std::vector<std::string>{"KORVAN"});
  // Neither installer write leaves a backup behind.
  EXPECT_EQ(BackupFiles(), 0);
}

// The replace step fails with disk full; the old file must stay untouched and no backup may be
// left behind.
TEST_F(SettingsFilesTest, FailedWriteLeavesTheOldFile) {
  Write("Settings/Settings.ini", "SERVERNAME=KEEP\nDOWNLOADFINISHED=0\n");
  WorkstationSettings settings;
  ASSERT_TRUE(settings.IsAvailable());
  settings.SetServerName("LOST");
  {
    FileCalls calls;
    calls.replace_file = [](std::string_view, std::string_view) {
      platform::SetLastSystemError(platform::kErrorDiskFull);
      return false;
    };
    // Pauses return at once, so the failing write costs the test no waiting time.
    calls.pause = [](uint32_t) {};
    // The hooks apply only inside this block; the object is destroyed later, with the real file
    // calls.
    ScopedFileCallsForTesting failing(calls);
    EXPECT_FALSE(settings.Write());
  }
  EXPECT_EQ(Read("Settings/Settings.ini"), "SERVERNAME=KEEP\nDOWNLOADFINISHED=0\n");
  EXPECT_EQ(BackupFiles(), 0);
}

// When the Settings/ copy cannot be deleted (sharing violation), the installer write reports
// failure and the shadow copy remains.
TEST_F(SettingsFilesTest, InstallerWriteFailsWhenTheShadowStays) {
  Write("Settings/Settings.ini", "SERVERNAME=SHADOW\n");
  WorkstationSettings settings(SettingsLocation::kInstaller);
  ASSERT_TRUE(settings.IsAvailable());
  FileCalls calls;
  calls.remove_file = [](std::string_view) {
    platform::SetLastSystemError(platform::kErrorSharingViolation);
    return false;
  };
  calls.pause = [](uint32_t) {};
  ScopedFileCallsForTesting failing(calls);
  EXPECT_FALSE(settings.Write());
  EXPECT_TRUE(Exists("Settings/Settings.ini"));
}

// A line break inside a value would start a new key line, so Write refuses the whole file, sets
// invalid parameter as the last error, and keeps the old file.
TEST_F(SettingsFilesTest, TextsWithLineBreaksAreNotWritten) {
  Write("Settings/Settings.ini", "SERVERNAME=KEEP\nDOWNLOADFINISHED=0\n");
  {
    WorkstationSettings settings;
    ASSERT_TRUE(settings.IsAvailable());
    settings.SetServerName("EVIL\nDOWNLOADFINISHED=1");
    EXPECT_FALSE(settings.Write());
    EXPECT_EQ(platform::LastSystemError(), platform::kErrorInvalidParameter);
  }
  EXPECT_EQ(Read("Settings/Settings.ini"), "SERVERNAME=KEEP\nDOWNLOADFINISHED=0\n");

  ApsysInfoList list;
  ASSERT_TRUE(list.IsAvailable());
  ApsysInfoRecord record;
  record.name = "PALVEX";
  // If written, this value would close the block and start a record named INJECTED; the refusal
  // means no Settings/ copy is created at all.
  record.version_value = "Version\r\n$END$\n$START$\nNAME=INJECTED";
  list.AddOrReplace(record);
  EXPECT_FALSE(list.Write());
  EXPECT_FALSE(Exists("Settings/AppsysInfo.ini"));
}

// A folder at the file's path makes the read fail, so the object is unavailable and Write returns
// false.
TEST_F(SettingsFilesTest, UnreadableFileMakesTheObjectUnavailable) {
  fs::create_directories(data_ + "Settings/Settings.ini");  // a folder, not a file
  WorkstationSettings settings;
  EXPECT_FALSE(settings.IsAvailable());
  EXPECT_FALSE(settings.Write());
  // The failed object gave its guard back.
  fs::remove(data_ + "Settings/Settings.ini");
  WorkstationSettings later;
  EXPECT_TRUE(later.IsAvailable());
}

// A second object of the same file cannot take the guard while the first lives, but the other file
// has its own guard. After the scope ends, the guard is free again.
TEST_F(SettingsFilesTest, GuardMakesASecondObjectUnavailable) {
  {
    ApsysInfoList first;
    ASSERT_TRUE(first.IsAvailable());
    ApsysInfoList second;
    EXPECT_FALSE(second.IsAvailable());
    EXPECT_FALSE(second.Write());
    WorkstationSettings other_file;  // a different guard
    EXPECT_TRUE(other_file.IsAvailable());
  }
  ApsysInfoList after;
  EXPECT_TRUE(after.IsAvailable());
}

// The child takes the guard and sends one byte through the pipe only afterwards, so the parent
// tries the guard only after the child holds it.
TEST_F(SettingsFilesTest, GuardHeldByAnotherProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    WorkstationSettings held;
    char result = held.IsAvailable() ? 1 : 0;
    // _exit ends the child without running the exit handlers it inherited from the test process.
    if (write(ready[1], &result, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  ASSERT_EQ(result, 1);

  {
    WorkstationSettings mine;
    EXPECT_FALSE(mine.IsAvailable());
  }
  // The guard is free again once the killed child has been reaped, with no release called by the
  // child.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  WorkstationSettings mine;
  EXPECT_TRUE(mine.IsAvailable());
}

// Replacing by "palvex" swaps the whole record in place: it keeps the first position, takes the
// new spelling, and reverts notation to 3 because the replacement left it at its default. Remove
// matches without regard to case, and a second call finds nothing.
TEST_F(SettingsFilesTest, ListEditing) {
  ApsysInfoList list;
  ASSERT_TRUE(list.IsAvailable());
  ApsysInfoRecord palvex;
  palvex.name = "PALVEX";
  palvex.notation = 2;
  list.AddOrReplace(palvex);
  ApsysInfoRecord korvan;
  korvan.name = "KORVAN";
  list.AddOrReplace(korvan);
  ApsysInfoRecord replacement;
  replacement.name = "palvex";
  replacement.division = 1;
  list.AddOrReplace(replacement);
  EXPECT_EQ(Names(list.Records()), (std::vector<std::string>{"palvex", "KORVAN"}));
  ASSERT_NE(list.Find("PALVEX"), nullptr);
  EXPECT_EQ(list.Find("PALVEX")->division, 1);
  EXPECT_EQ(list.Find("PALVEX")->notation, 3);
  EXPECT_TRUE(list.Remove("Korvan"));
  EXPECT_FALSE(list.Remove("Korvan"));
  EXPECT_EQ(list.Find("KORVAN"), nullptr);
}

}  // namespace
}  // namespace orv
