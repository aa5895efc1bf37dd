// Test support for update downloads: a server computer with registered update modules
// and a workstation machine root with one application system ("CAD"), both simulated
// in machine roots of their own on loopback addresses that share one pipe network
// port.
#ifndef ORVALLINE_LOCAL_UPDATE_TEST_SUPPORT_H_
#define ORVALLINE_LOCAL_UPDATE_TEST_SUPPORT_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/settings.h"
#include "common/version.h"
#include "local/agent_test_support.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "server/server_test_support.h"

namespace orv::local::testing {

inline constexpr char kUpdateLmhosts[] =
    "127.0.0.2 SRV\n127.0.0.3 WS1\n127.0.0.4 WS2\n127.0.0.5 WS3\n";
inline constexpr char kCadKey[] = "SOFTWARE\\Maker\\CAD";

// A module script: appends "<file> <args>" to `log` when it runs; `padding` bytes of
// comment make it as large as a test needs.
inline std::string ModuleScript(const std::string& file, const std::string& log,
                                size_t padding = 0) {
  std::string script = "#!/bin/sh\necho \"" + file + " $1 $2 $3\" >> '" + log + "'\n";
  if (padding > 0) script += "# " + std::string(padding, 'p') + "\n";
  return script;
}

// Registers `content` as the module `file` of `apsys` at the running server.
inline uint32_t RegisterModule(const orv::testing::SimulatedComputer& server,
                               const std::string& apsys, VersionNumber target,
                               VersionNumber after, const std::string& file,
                               const std::string& content) {
  const std::string source_folder = server.root() + "/incoming/";
  std::filesystem::create_directories(source_folder);
  std::ofstream(source_folder + file, std::ios::binary | std::ios::trunc) << content;
  std::string payload =
      orv::testing::RawHead(2114, server.name(), "--------_------") + Field(apsys, 64) +
      U32(target.versionHigh) + U32(target.versionLow) + U32(after.versionHigh) +
      U32(after.versionLow) + std::string(1, char(3)) + std::string(1, char(4)) +
      Field(source_folder + file, 260) + std::string(2, '\0') + U32(0);
  std::optional<orv::testing::Reply> reply = server.Request(payload);
  return reply && reply->payload.size() == 8 ? reply->result() : 0xFFFFFFFFu;
}

// A workstation machine root: the agent installed (programs of the build), the
// server "SRV", and the application system "CAD" at version 1.0.0.0 whose main
// program is the stand-in `apps/cad` (a script that notes each start in
// `cad-starts`).
class WorkstationRoot {
 public:
  WorkstationRoot(std::string computer_name, std::string address, uint16_t port)
      : computer_name_(std::move(computer_name)) {
    char pattern[] = "/tmp/orv-update-test-XXXXXX";
    root_ = mkdtemp(pattern);
    Use();
    InstallAgentRegistry(computer_name_, root_ + "/data");
    platform::RegistrySetDword(orv::testing::kPipeNetworkKey, "Port", port);
    platform::RegistrySetText(orv::testing::kPipeNetworkKey, "BindAddress", address);
    WriteFile("etc/lmhosts", kUpdateLmhosts);
    WriteFile("data/Settings/Settings.ini", "SERVERNAME=SRV\n");
    WriteFile("apps/cad", "#!/bin/sh\necho started >> '" + root_ + "/cad-starts'\n");
    chmod((root_ + "/apps/cad").c_str(), 0755);
    WriteFile("data/Settings/AppsysInfo.ini",
              std::string("$START$\nNAME=CAD\nVERREGKEY=") + kCadKey +
                  "\nVERREGVAL=Version\nEXEREGKEY=" + kCadKey +
                  "\nEXEREGVAL=Program\n$END$\n");
    platform::RegistrySetText(kCadKey, "Version", "1.0.0.0");
    platform::RegistrySetText(kCadKey, "Program", root_ + "/apps/cad");
  }
  ~WorkstationRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  WorkstationRoot(const WorkstationRoot&) = delete;
  WorkstationRoot& operator=(const WorkstationRoot&) = delete;

  void Use() const { setenv("ORVALLINE_ROOT", root_.c_str(), 1); }
  const std::string& root() const { return root_; }
  std::string UpdateFolder(const std::string& name = "CAD") const {
    return root_ + "/data/Update/" + name + "/";
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::path file = root_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  std::string ReadFile(const std::string& relative) const {
    return orv::testing::ReadWholeFile(root_ + "/" + relative);
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(root_ + "/" + relative);
  }

  // Read in this root (the caller's ORVALLINE_ROOT must be this root).
  std::string CadVersion() const {
    return platform::RegistryGetText(kCadKey, "Version").value_or("");
  }
  // Observers read the two settings files without taking their guard mutexes: a test
  // that held a guard while polling would make the agent's or the updater's own read
  // or write of that moment fail (the guard is never waited for).
  bool CadDownloadFinished() const {
    for (const ApsysInfoRecord& record : ParseApsysInfoIni(
             ReadSettingsFile(ApsysInfoIniPath(), ApsysInfoIniInstallerPath()))) {
      if (cp932::EqualsNoCase(record.name, "CAD")) return record.download_finished;
    }
    return false;
  }
  bool SettingsDownloadFinished() const {
    return ParseSettingsIni(ReadSettingsFile(SettingsIniPath(), SettingsIniInstallerPath()))
        .download_finished;
  }

 private:
  // The file at its current location, else at the installer location, else empty.
  static std::string ReadSettingsFile(const std::string& current,
                                      const std::string& installer) {
    std::string content;
    if (platform::ReadWholeFile(current, &content)) return content;
    content.clear();
    if (platform::ReadWholeFile(installer, &content)) return content;
    return {};
  }

  std::string computer_name_;
  std::string root_;
};

}  // namespace orv::local::testing

#endif  // ORVALLINE_LOCAL_UPDATE_TEST_SUPPORT_H_
