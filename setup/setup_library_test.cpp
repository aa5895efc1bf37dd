// The setup library as installers use it: bound at run time by path, in fresh machine
// roots with Orvalline "installed" (setup/setup_test_support.h).
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "common/settings.h"
#include "gtest/gtest.h"
#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/test_support.h"
#include "setup/setup_test_support.h"

namespace orv::setup::testing {
namespace {

// The registry keys of the server service and of both event sources, which the tests check for
// presence and removal.
constexpr char kServiceName[] = "OrvallineServerService";
const std::string kServiceKey =
    "SYSTEM\\CurrentControlSet\\Services\\OrvallineServerService";
const std::string kServerSourceKey =
    std::string(kEventParent) + "\\OrvallineServerService";
const std::string kLocalSourceKey = std::string(kEventParent) + "\\OrvallineLocalService";

// Turns UTF-8 literals into the CP932 bytes the library takes and writes.
std::string Sjis(const char* utf8) { return cp932::FromUtf8(utf8); }

class SetupLibraryTest : public ::testing::Test {
 protected:
  // Every test needs the library bound with all its exports and an open handle; an empty `missing`
  // means every expected name was found.
  void SetUp() override {
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    api_ = SetupApi::Load();
    ASSERT_NE(api_, nullptr) << dlerror();
    ASSERT_TRUE(api_->missing.empty());
    handle_ = api_->SOCommonStart();
    ASSERT_NE(handle_, nullptr);
  }
  // Ends both services and closes the handle even when the test failed, waiting up to 20000 ms for
  // each.
  void TearDown() override {
    if (handle_ != nullptr) {
      api_->SOServerEndService(handle_, 20000);
      api_->SOLocalEndService(handle_, 20000);
      api_->SOCommonEnd(handle_);
    }
  }

  std::optional<uint32_t> ServiceMode() {
    // nullopt when the value is not present at all.
    return platform::RegistryGetDword(kServerKey, "ServiceMode");
  }

  InstalledComputer computer_;
  std::unique_ptr<SetupApi> api_;
  SOHANDLE handle_ = nullptr;
};

TEST_F(SetupLibraryTest, ExportsExactlyTheSetupNames) {
  // Each output line of nm looks like "address type name", so the type letter sits just before the
  // last space.
  FILE* nm = popen(("nm -D --defined-only " + SetupLibraryPath()).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::string text(line);
    size_t space = text.find_last_of(' ');
    std::string type = text.substr(space - 1, 1);
    std::string name = text.substr(space + 1);
    name.erase(name.find_last_not_of("\n") + 1);
    // Only T symbols, i.e. functions defined in the text section, count as exports.
    if (type == "T") exported.insert(name);
  }
  pclose(nm);
  std::set<std::string> expected;
// ORV_SETUP_EXPORTS expands this macro once for each expected name, inserting it into `expected`.
#define ORV_SETUP_NAME(name) expected.insert(#name);
  ORV_SETUP_EXPORTS(ORV_SETUP_NAME)
#undef ORV_SETUP_NAME
  // Sanitizer builds add their own interface functions; only ours are compared.
  std::erase_if(exported,
                [](const std::string& name) { return name.rfind("SO", 0) != 0; });
  EXPECT_EQ(exported, expected);
}

// Every call with a null handle returns 0 and leaves its buffer untouched.
TEST_F(SetupLibraryTest, NullHandleDoesNothing) {
  char buffer[SO_BUFFER_SIZE] = "kept";
  struct Case {
    const char* name;
    int64_t result;
  } cases[] = {
      {"SOCommonGetLastErrorCode", api_->SOCommonGetLastErrorCode(nullptr)},
      {"SOCommonGetLastExErrorCode", api_->SOCommonGetLastExErrorCode(nullptr)},
      {"SOCommonGetLastErrorMessage", api_->SOCommonGetLastErrorMessage(nullptr, buffer)},
      {"SOCommonCheckServerName", api_->SOCommonCheckServerName(nullptr, "")},
      {"SOServerInstallService", api_->SOServerInstallService(nullptr)},
      {"SOServerUninstallService", api_->SOServerUninstallService(nullptr)},
      {"SOServerMaintenanceService", api_->SOServerMaintenanceService(nullptr)},
      {"SOServerIsActive", api_->SOServerIsActive(nullptr)},
      {"SOServerStartService", api_->SOServerStartService(nullptr)},
      {"SOServerEndService", api_->SOServerEndService(nullptr, 0)},
      {"SOServerAppendUpdate", api_->SOServerAppendUpdate(nullptr, "/x", 0)},
      {"SOLocalInstallService", api_->SOLocalInstallService(nullptr)},
      {"SOLocalUninstallService", api_->SOLocalUninstallService(nullptr)},
      {"SOLocalMaintenanceService", api_->SOLocalMaintenanceService(nullptr)},
      {"SOLocalIsActive", api_->SOLocalIsActive(nullptr)},
      {"SOLocalStartService", api_->SOLocalStartService(nullptr)},
      {"SOLocalEndService", api_->SOLocalEndService(nullptr, 0)},
      {"SOLocalPutApsysRegistryKey",
       api_->SOLocalPutApsysRegistryKey(nullptr, "PALVEX", 3, 4, "", "", "", "")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.name;
  EXPECT_STREQ(buffer, "kept");
  // Ending a null handle must not fail either.
  api_->SOCommonEnd(nullptr);
  // Nothing was installed, started or written.
  EXPECT_FALSE(platform::RegistryKeyExists(kServiceKey));
  EXPECT_FALSE(fs::exists(computer_.path() + "/data/local/AppsysInfo.ini"));
  EXPECT_FALSE(api_->SOLocalIsActive(handle_));
}

TEST_F(SetupLibraryTest, StartIsNullWithoutACompleteClientLibraryBesideIt) {
  // A copy of the setup library alone in a folder still loads, but SOCommonStart returns null
  // without the client library beside it.
  const std::string alone = computer_.path() + "/alone/";
  fs::create_directories(alone);
  fs::copy_file(SetupLibraryPath(), alone + "libSetupOrvallineUtl.so");
  auto lonely = SetupApi::Load(alone + "libSetupOrvallineUtl.so");
  ASSERT_NE(lonely, nullptr) << dlerror();
  EXPECT_EQ(lonely->SOCommonStart(), nullptr);

  // A library of that name that lacks the exports counts as missing too.
  const std::string wrong = computer_.path() + "/wrong/";
  fs::create_directories(wrong);
  fs::copy_file(SetupLibraryPath(), wrong + "libSetupOrvallineUtl.so");
  // A file with the client library's name that is only a copy of the setup library lacks the
  // client's exports, so start is refused as well.
  fs::copy_file(SetupLibraryPath(), wrong + "libOrvallineUtl.so");
  auto mismatched = SetupApi::Load(wrong + "libSetupOrvallineUtl.so");
  ASSERT_NE(mismatched, nullptr) << dlerror();
  EXPECT_EQ(mismatched->SOCommonStart(), nullptr);
}

TEST_F(SetupLibraryTest, LastErrorOfTheClientLibraryReadsThrough) {
  // An empty server name is refused with 9004, and the same code is then read back as the last
  // error.
  EXPECT_EQ(api_->SOCommonCheckServerName(handle_, ""), 9004u);
  EXPECT_EQ(api_->SOCommonGetLastErrorCode(handle_), 9004u);
  char buffer[SO_BUFFER_SIZE];
  // Filled with 'x' first, so a length equal to strlen shows that the library wrote a terminator
  // after the message.
  std::memset(buffer, 'x', sizeof buffer);
  uint32_t length = api_->SOCommonGetLastErrorMessage(handle_, buffer);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(length, std::strlen(buffer));
}

TEST_F(SetupLibraryTest, CompareVersion) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {
      {"3.4.0.0", "3.4.0.0", 0},  {"3.40", "3.4.0.0", 0},   {"3.3.9.9", "3.4", -1},
      {"3.10.0.0", "3.9.0.0", 1}, {"3.X", "3.9.9.9", 1},    {"", "0.0.0.0", 0},
      {"abc", "0.0.0.1", -1},     {nullptr, "1.0.0.0", -1}, {"1.0.0.0", nullptr, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_->SOCommonCompareVersion(c.a, c.b), c.expected)
        << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
}

TEST_F(SetupLibraryTest, ServerServiceRoundTrip) {
  ASSERT_EQ(api_->SOServerInstallService(handle_), 0u);
  // Installing records ServiceMode 1, the event source's message file and the service's program,
  // name and automatic start.
  EXPECT_EQ(ServiceMode(), 1u);
  EXPECT_EQ(platform::RegistryGetText(kServerSourceKey, "EventMessageFile"),
            computer_.install() + "share/ERRORMSG");
  platform::ServiceConfig config;
  ASSERT_TRUE(platform::QueryServiceConfig(kServiceName, &config));
  EXPECT_EQ(config.image_path, computer_.install() + "bin/OrvallineServer");
  EXPECT_EQ(config.display_name, "Tarsel Brouck Orvalline Server Service");
  EXPECT_EQ(config.start_type, platform::kServiceAutoStart);
  // Installed, not started.
  EXPECT_FALSE(api_->SOServerIsActive(handle_));
  // Installing once more while the service exists returns 1019.
  EXPECT_EQ(api_->SOServerInstallService(handle_), 1019u);

  ASSERT_EQ(api_->SOServerStartService(handle_), 0u);
  EXPECT_TRUE(api_->SOServerIsActive(handle_));
  platform::ServiceStatus status;
  ASSERT_TRUE(platform::QueryServiceStatus(kServiceName, &status));
  EXPECT_EQ(status.state, platform::ServiceState::kRunning);
  EXPECT_TRUE(api_->SOServerEndService(handle_, 20000));
  EXPECT_FALSE(api_->SOServerIsActive(handle_));
  EXPECT_TRUE(orv::testing::WaitUntil([&] {
    return platform::QueryServiceStatus(kServiceName, &status) &&
           status.state == platform::ServiceState::kStopped;
  }));

  // Removal clears the service, resets ServiceMode to 0 and deletes the event source, after which
  // a fresh install succeeds again.
  ASSERT_EQ(api_->SOServerUninstallService(handle_), 0u);
  EXPECT_FALSE(platform::OpenService(kServiceName));
  EXPECT_EQ(ServiceMode(), 0u);
  EXPECT_FALSE(platform::RegistryKeyExists(kServerSourceKey));
  // And again from the start.
  EXPECT_EQ(api_->SOServerInstallService(handle_), 0u);
}

TEST_F(SetupLibraryTest, RemovalPendingWhileTheServiceRuns) {
  ASSERT_EQ(api_->SOServerInstallService(handle_), 0u);
  ASSERT_EQ(api_->SOServerStartService(handle_), 0u);
  // Removing a running service marks it; it goes when it stops.
  EXPECT_EQ(api_->SOServerUninstallService(handle_), 0u);
  // While the removal is pending, both install and uninstall return 1024 until the service stops.
  EXPECT_EQ(api_->SOServerInstallService(handle_), 1024u);
  EXPECT_EQ(api_->SOServerUninstallService(handle_), 1024u);
  EXPECT_TRUE(api_->SOServerEndService(handle_, 20000));
  EXPECT_TRUE(
      orv::testing::WaitUntil([] { return !platform::OpenService(kServiceName); }));
  EXPECT_EQ(api_->SOServerInstallService(handle_), 0u);
}

// A missing message file fails the install with 1015, yet the service and ServiceMode 1 remain,
// and only the event source is absent.
TEST_F(SetupLibraryTest, MissingMessageFileStillCreatesTheService) {
  fs::remove(computer_.install() + "share/ERRORMSG");
  EXPECT_EQ(api_->SOServerInstallService(handle_), 1015u);
  EXPECT_TRUE(platform::OpenService(kServiceName));
  EXPECT_EQ(ServiceMode(), 1u);
  EXPECT_FALSE(platform::RegistryKeyExists(kServerSourceKey));
}

TEST_F(SetupLibraryTest, UninstallOfAMissingServiceTouchesNothing) {
  // Both values are set by hand; uninstall finds no service, returns 0 and leaves them as they
  // were.
  platform::RegistrySetDword(kServerKey, "ServiceMode", 1);
  platform::RegistrySetText(kServerSourceKey, "EventMessageFile", "/somewhere");
  EXPECT_EQ(api_->SOServerUninstallService(handle_), 0u);
  EXPECT_EQ(ServiceMode(), 1u);
  EXPECT_TRUE(platform::RegistryKeyExists(kServerSourceKey));
}

TEST_F(SetupLibraryTest, WorkstationInstallAndUninstall) {
  const std::string entry = "etc/xdg/autostart/OrvallineLocal.desktop";
  // An existing entry is overwritten, not kept.
  computer_.Write(entry, "old entry\n");
  ASSERT_EQ(api_->SOLocalInstallService(handle_), 0u);

  const std::string text = computer_.Read(entry);
  EXPECT_NE(text.find("Exec=\"" + computer_.install() + "bin/OrvallineLocal\" /S\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Path=" + computer_.install() + "bin/\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_EQ(platform::RegistryGetText(kLocalSourceKey, "EventMessageFile"),
            computer_.install() + "share/ERRORMSG");
  // The monitor is registered as an application system (agent stopped: directly).
  const std::string apsys = computer_.Read("data/local/AppsysInfo.ini");
  // The exact record that install-workstation registers, written directly because the agent is
  // stopped.
  EXPECT_EQ(apsys, "$START$\nNAME=" + Sjis("Orvalline管理ツール") +
                       "\nISMONITOR=1\nNOTATION=3\nDIVISION=4\nVERREGKEY=\nVERREGVAL=\n"
                       "EXEREGKEY=\nEXEREGVAL=\nDLFINISH=0\n$END$\n");

  // The desktop-file check runs only where the validator is installed.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(
        std::system(("desktop-file-validate " + computer_.path() + "/" + entry).c_str()),
        0);
  }

  // Maintenance writes the entry anew.
  fs::remove(computer_.path() + "/" + entry);
  EXPECT_EQ(api_->SOLocalMaintenanceService(handle_), 0u);
  // Maintenance rewrites the entry with the same text the install wrote.
  EXPECT_EQ(computer_.Read(entry), text);

  ASSERT_EQ(api_->SOLocalUninstallService(handle_), 0u);
  EXPECT_FALSE(fs::exists(computer_.path() + "/" + entry));
  EXPECT_FALSE(platform::RegistryKeyExists(kLocalSourceKey));
  // A second removal finds nothing to remove.
  EXPECT_EQ(api_->SOLocalUninstallService(handle_), 0u);
}

TEST_F(SetupLibraryTest, WorkstationInstallFailures) {
  // Without the message file the event source fails; the entry is written first.
  fs::remove(computer_.install() + "share/ERRORMSG");
  EXPECT_EQ(api_->SOLocalInstallService(handle_), 1015u);
  EXPECT_TRUE(fs::exists(computer_.path() + "/etc/xdg/autostart/OrvallineLocal.desktop"));
  // An agent name that is not a plain file name gives no entry path at all.
  platform::RegistrySetText(kLocalKey, "ApName", "../../escape");
  EXPECT_EQ(api_->SOLocalInstallService(handle_), 1025u);
  EXPECT_EQ(api_->SOLocalUninstallService(handle_), 1025u);
}

TEST_F(SetupLibraryTest, RegisterSystemWithTheAgentStopped) {
  // A copy under Settings/ (the agent's current location) goes with the write.
  computer_.Write("data/local/Settings/AppsysInfo.ini", "$START$\nNAME=OLD\n$END$\n");
  ASSERT_EQ(
      api_->SOLocalPutApsysRegistryKey(handle_, "PALVEX", 3, 4, "SOFTWARE\\Demo\\PALVEX",
                                       "Version", "SOFTWARE\\Demo\\PALVEX", "Program"),
      0u);
  // The Settings/ copy was read, then removed when the list was written back in its place.
  EXPECT_FALSE(fs::exists(computer_.path() + "/data/local/Settings/AppsysInfo.ini"));
  // The shadow copy was the one read, so OLD carries over.
  std::vector<ApsysInfoRecord> records =
      ParseApsysInfoIni(computer_.Read("data/local/AppsysInfo.ini"));
  // OLD from the copy comes first, then the new record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, "PALVEX");
  EXPECT_FALSE(records[1].is_monitor);
  EXPECT_EQ(records[1].version_key, "SOFTWARE\\Demo\\PALVEX");
  EXPECT_EQ(records[1].program_value, "Program");

  // The monitor's name in other letter case sets the monitor flag and replaces in
  // place.
  const std::string monitor = Sjis("ORVALLINE管理ツール");
  ASSERT_EQ(api_->SOLocalPutApsysRegistryKey(handle_, monitor.c_str(), 1, 2, nullptr,
                                             nullptr, nullptr, nullptr),
            0u);
  const std::string lower = Sjis("orvalline管理ツール");
  ASSERT_EQ(
      api_->SOLocalPutApsysRegistryKey(handle_, lower.c_str(), 3, 4, "", "", "", ""), 0u);
  records = ParseApsysInfoIni(computer_.Read("data/local/AppsysInfo.ini"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].name, lower);
  EXPECT_TRUE(records[2].is_monitor);
  EXPECT_EQ(records[2].notation, 3);
}

TEST_F(SetupLibraryTest, RegisterSystemRefusals) {
  const std::string long_name(64, 'A');
  const std::string long_text(260, 'k');
  const std::string name63(63, 'A');
  const std::string text259(259, 'k');
  struct Case {
    const char* what;
    const char* name;
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"null name", nullptr, "", 87},
      {"empty name", "", "", 87},
      {"name of 64 bytes", long_name.c_str(), "", 87},
      {"text of 260 bytes", "PALVEX", long_text.c_str(), 87},
      {"line break", "PAL\nVEX", "", 87},
      {"name of 63 bytes", name63.c_str(), text259.c_str(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_->SOLocalPutApsysRegistryKey(handle_, c.name, 3, 4, c.text, "", "", ""),
              c.expected)
        << c.what;
  }
  EXPECT_EQ(ParseApsysInfoIni(computer_.Read("data/local/AppsysInfo.ini")).size(), 1u);

  // The list is held by another party: unavailable at once.
  ApsysInfoList held(SettingsLocation::kCurrent);
  ASSERT_TRUE(held.IsAvailable());
  EXPECT_EQ(api_->SOLocalPutApsysRegistryKey(handle_, "PALVEX", 3, 4, "", "", "", ""),
            8024u);
}

TEST_F(SetupLibraryTest, ServerNameRoundTrip) {
  char buffer[SO_BUFFER_SIZE] = "stale";
  // With no name recorded, get returns 1 and writes an empty string.
  EXPECT_EQ(api_->SOLocalGetServerName(buffer), 1);
  EXPECT_STREQ(buffer, "");

  // The agent's own copy (with a finished download) shadows the installer's file.
  computer_.Write("data/local/Settings/Settings.ini",
                  "SERVERNAME=OLD\nDOWNLOADFINISHED=1\n");
  const std::string name = Sjis("サーバ1");
  EXPECT_EQ(api_->SOLocalPutServerName(name.c_str()), 1);
  EXPECT_FALSE(fs::exists(computer_.path() + "/data/local/Settings/Settings.ini"));
  EXPECT_EQ(computer_.Read("data/local/Settings.ini"),
            "SERVERNAME=" + name + "\nDOWNLOADFINISHED=1\n");
  EXPECT_EQ(api_->SOLocalGetServerName(buffer), 1);
  EXPECT_EQ(std::string(buffer), name);

  // A 32-byte name and a null name are refused with 0; get with a null buffer still returns 1.
  EXPECT_EQ(api_->SOLocalPutServerName(std::string(32, 'S').c_str()), 0);
  EXPECT_EQ(api_->SOLocalPutServerName(nullptr), 0);
  EXPECT_EQ(api_->SOLocalGetServerName(nullptr), 1);
  // While the settings are held, put returns 0 and get returns 1 with an empty name.
  WorkstationSettings held(SettingsLocation::kCurrent);
  ASSERT_TRUE(held.IsAvailable());
  EXPECT_EQ(api_->SOLocalPutServerName("OTHER"), 0);
  EXPECT_EQ(api_->SOLocalGetServerName(buffer), 1);
  EXPECT_STREQ(buffer, "");
}

TEST_F(SetupLibraryTest, ChooserWithoutADisplayIsCancelled) {
  struct Case {
    const char* display;
    const char* script;
  } cases[] = {{nullptr, nullptr}, {":99", "/nonexistent/script"}};
  // Without a display, or with a display but a prompt script set, the chooser returns 0 and leaves
  // the buffer unchanged.
  for (const Case& c : cases) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    if (c.display) setenv("DISPLAY", c.display, 1);
    if (c.script) setenv("ORVALLINE_PROMPT_SCRIPT", c.script, 1);
    char buffer[SO_BUFFER_SIZE] = "SRV-BEFORE";
    EXPECT_EQ(api_->SOLocalSelectServerDialog(nullptr, buffer), 0);
    EXPECT_STREQ(buffer, "SRV-BEFORE");
    unsetenv("DISPLAY");
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
  }
  // A null buffer also returns 0.
  EXPECT_EQ(api_->SOLocalSelectServerDialog(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace orv::setup::testing
