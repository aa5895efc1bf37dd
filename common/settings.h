// Installation paths, registry values and the workstation settings files.
//
// Registry getters read HKEY_LOCAL_MACHINE\SOFTWARE\Tarsel-Brouck\OrvallineServer and
// \OrvallineLocal anew on every call. A missing key or value reads as the empty text
// (texts) or as no value (numbers), never as an error. Folder values end with "/"
// (added when missing); a text longer than 259 bytes reads as missing.
//
// Path builders give CP932 native paths, empty when their folder value is empty.
//
// WorkstationSettings (Settings.ini) and ApsysInfoList (AppsysInfo.ini) are
// one-operation objects: construct (takes the guard mutex, reads the file), change,
// Write, destroy (releases the guard). The guard is never waited on: a second object
// of the same file, in any process, is unavailable while the first lives.
//
// Thread safety: the getters may be called from any thread; a file object belongs to
// one thread.
#ifndef ORVALLINE_COMMON_SETTINGS_H_
#define ORVALLINE_COMMON_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_mutex.h"

namespace orv {

inline constexpr char kServerRegistryKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer";
inline constexpr char kLocalRegistryKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal";

// The two installation keys.
enum class InstallKey { kServer, kLocal };

// kServerRegistryKey or kLocalRegistryKey.
const char* RegistryKeyOf(InstallKey key);

// Folder values with a trailing "/", or empty.
std::string InstallDir(InstallKey key);
std::string DataDir(InstallKey key);
// "Version" text (dotted version), or empty.
std::string VersionText(InstallKey key);
// "MonitorName" as stored, or empty; MonitorNameOrDefault gives
// kDefaultMonitorName for a missing or empty value.
std::string MonitorName(InstallKey key);
std::string MonitorNameOrDefault(InstallKey key);
// "DebugMode"; no value when missing.
std::optional<uint32_t> DebugMode(InstallKey key);

// The CP932 bytes of "Orvalline管理ツール".
extern const char kDefaultMonitorName[];

// Server key.
bool ServerServiceMode();  // true only when "ServiceMode" exists and equals 1
std::optional<uint32_t> ServerServiceModeValue();
std::optional<uint32_t> ServerPipeNameMode();
// ListPaging under the server's key: 0 turns paged client lists off.
std::optional<uint32_t> ServerListPaging();
std::string ServerIndicatePipeName();

// Agent key.
std::string LocalApName();

// Writers of the values the system itself changes; the key is created when missing.
// False with the last system error on failure.
bool SetServerServiceMode(uint32_t mode);
bool SetServerPipeNameMode(uint32_t mode);
bool SetServerIndicatePipeName(std::string_view name);

// Derived paths.
std::string ServerProgramPath();              // I(server) + "bin/OrvallineServer"
std::string LocalProgramPath();               // I(agent) + "bin/OrvallineLocal"
std::string MessageFilePath(InstallKey key);  // I + "share/ERRORMSG"
std::string SettingsIniPath();                // D(agent) + "Settings/Settings.ini"
std::string SettingsIniInstallerPath();       // D(agent) + "Settings.ini"
std::string ApsysInfoIniPath();               // D(agent) + "Settings/AppsysInfo.ini"
std::string ApsysInfoIniInstallerPath();      // D(agent) + "AppsysInfo.ini"

// Guard mutex names.
inline constexpr char kSettingsGuardName[] = "OrvallineLocalPropertyMultiRunCheck";
inline constexpr char kApsysInfoGuardName[] = "OrvallineLocalApplicationMultiRunCheck";

// Holds a guard mutex for the lifetime of a file object. Never waits.
class SettingsGuard {
 public:
  SettingsGuard() = default;
  // False (last error 183 or the error of the failing call) when the mutex exists or
  // cannot be created; the guard then holds nothing.
  bool Acquire(std::string_view mutex_name);
  void Release() { mutex_.Close(); }
  bool IsHeld() const { return mutex_.IsHeld(); }

 private:
  platform::NamedMutex mutex_;
};

// Which copy of a settings file a file object reads first and writes.
enum class SettingsLocation {
  kCurrent,    // "Settings/" below the data folder (agent, monitor, library)
  kInstaller,  // the data folder itself; a write removes the current copy (setup)
};

// Settings.ini.
class WorkstationSettings {
 public:
  explicit WorkstationSettings(SettingsLocation location = SettingsLocation::kCurrent);
  WorkstationSettings(const WorkstationSettings&) = delete;
  WorkstationSettings& operator=(const WorkstationSettings&) = delete;

  // False when the guard could not be taken or the file could not be read.
  bool IsAvailable() const { return available_; }

  const std::string& ServerName() const { return server_name_; }
  void SetServerName(std::string_view name) { server_name_ = name; }
  bool DownloadFinished() const { return download_finished_; }
  void SetDownloadFinished(bool finished) { download_finished_ = finished; }

  // Writes the file (see SettingsLocation). False when unavailable or the write
  // fails; the previous file then stays in place.
  bool Write();

 private:
  bool Read();

  SettingsLocation location_;
  SettingsGuard guard_;
  bool available_ = false;
  std::string server_name_;
  bool download_finished_ = false;
};

// One application system of AppsysInfo.ini. Texts are CP932.
struct ApsysInfoRecord {
  std::string name;
  bool is_monitor = false;
  uint8_t notation = 3;
  uint8_t division = 4;
  std::string version_key;
  std::string version_value;
  std::string program_key;
  std::string program_value;
  bool download_finished = false;
};

// AppsysInfo.ini: records in order of first appearance, names unique without regard
// to case.
class ApsysInfoList {
 public:
  explicit ApsysInfoList(SettingsLocation location = SettingsLocation::kCurrent);
  ApsysInfoList(const ApsysInfoList&) = delete;
  ApsysInfoList& operator=(const ApsysInfoList&) = delete;

  bool IsAvailable() const { return available_; }

  const std::vector<ApsysInfoRecord>& Records() const { return records_; }
  // The record of that name (case-insensitive), or nullptr.
  ApsysInfoRecord* Find(std::string_view name);
  // Replaces the record of the same name in place, or appends it.
  void AddOrReplace(const ApsysInfoRecord& record);
  // Removes the record of that name; false when there is none.
  bool Remove(std::string_view name);

  bool Write();

 private:
  bool Read();

  SettingsLocation location_;
  SettingsGuard guard_;
  bool available_ = false;
  std::vector<ApsysInfoRecord> records_;
};

// True when `text` can stand as a value in Settings.ini or AppsysInfo.ini: it holds
// no line break (which would split its line, perhaps into another key) and no NUL.
// The writers refuse a file with any other text.
bool FitsSettingsLine(std::string_view text);

// Finishes what a writer killed while it replaced Settings.ini or AppsysInfo.ini left
// behind, in both locations: a lone backup is restored, stale backups and temporary
// files are deleted (RecoverReplacedFile). Each file is handled under its guard; a
// file whose guard another party holds is left for the next start. Returns the number
// of files restored or deleted. For the agent's start-up.
int RecoverSettingsFiles();

// Parsing and formatting of the two files, exposed for tests and tools.
struct WorkstationSettingsContent {
  std::string server_name;
  bool download_finished = false;
};
WorkstationSettingsContent ParseSettingsIni(std::string_view content);
std::string FormatSettingsIni(const WorkstationSettingsContent& settings);
std::vector<ApsysInfoRecord> ParseApsysInfoIni(std::string_view content);
std::string FormatApsysInfoIni(const std::vector<ApsysInfoRecord>& records);

}  // namespace orv

#endif  // ORVALLINE_COMMON_SETTINGS_H_
