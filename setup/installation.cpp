/*
 * Carries out the setup steps on this computer and returns error codes instead of throwing. On a
 * server it creates the server service through the service manager and then records the event
 * source and "ServiceMode". On a workstation it deletes any old autostart entry, writes a new
 * desktop entry through a temporary file, then registers the event source and the monitor.
 * Application systems go to the running agent when it answers, else into AppsysInfo.ini. A failed
 * autostart entry is only logged and never changes a result.
 */
#include "setup/installation.h"

#include <string>

#include "common/error_codes.h"
#include "common/file_utils.h"
#include "common/settings.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"

namespace orv::setup {
namespace {

// Joins the parent key and the source with a backslash, for example the parent key followed by
// "\OrvallineLocalService".
std::string EventSourceKey(std::string_view source) {
  return std::string(platform::kEventSourceParentKey) + "\\" + std::string(source);
}

// Registers `source` with the message file when the file exists. False when the file
// is missing or the registry write fails.
bool RegisterEventSource(std::string_view source, const std::string& message_file) {
  // An empty path is refused before the file system is asked, so a folder that was never recorded
  // reads as a missing file.
  if (message_file.empty() || !platform::IsFile(message_file)) return false;
  return platform::RegistrySetText(EventSourceKey(source), kEventMessageFileValue,
                                   message_file);
}

// Deletes the source's key with its subkeys; a key that is gone already is success.
bool UnregisterEventSource(std::string_view source) {
  const std::string key = EventSourceKey(source);
  // A key that is already gone counts as removed, and nothing is deleted.
  if (!platform::RegistryKeyExists(key)) return true;
  // A delete that fails with file-not-found also counts as success, covering a key that vanished
  // after the existence check.
  return platform::RegistryDeleteKeyTree(key) ||
         platform::LastSystemError() == platform::kErrorFileNotFound;
}

void Debug(const std::string& utf8) {
  // The prefix is added in UTF-8, and the whole text is converted to CP932 before output.
  platform::DebugOutput(cp932::FromUtf8("setup: " + utf8));
}

// An argument of a desktop entry's Exec key, quoted: inside the quotes '"', '`', '$'
// and '\' take a backslash, and every backslash of the result is doubled again by the
// string rules of the file; '%' is doubled as a field-code escape.
std::string ExecArgument(std::string_view utf8) {
  // Worked example: a"b becomes "a\\"b" (two backslashes before the quote), a single backslash
  // becomes four, and 50% becomes "50%%".
  std::string quoted = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      quoted += "\\\\\\";
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  return quoted + "\"";
}

// A value of a desktop entry's string key: backslashes doubled.
std::string EntryString(std::string_view utf8) {
  std::string escaped;
  for (char c : utf8) {
    // Example: a\b becomes a\\b; no other character changes.
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Writes the agent's autostart entry at `path`. Any failure means that no entry was
// made; the caller's result does not change (as with a shortcut).
void CreateAutostartEntry(const std::string& path) {
  // Both the entry path and the agent program path are needed; either one empty means no file is
  // written.
  const std::string program = LocalProgramPath();
  if (path.empty() || program.empty()) {
    Debug("no autostart entry: the agent's install folder is not recorded");
    return;
  }
  std::optional<std::string> text = AutostartEntryText(LocalApName(), program);
  if (!text) {
    Debug("no autostart entry: the agent's path or name cannot be written");
    return;
  }
  // Writes the text to path.new and moves it over the entry, so the entry is either the old file
  // or the complete new one. The error is read before RemoveFile so that the cleanup cannot
  // replace it in the log.
  const std::string temp = path + ".new";
  if (!platform::WriteWholeFile(temp, *text) ||
      !platform::MovePath(temp, path, /*replace_existing=*/true)) {
    const uint32_t error = platform::LastSystemError();
    platform::RemoveFile(temp);
    Debug("no autostart entry: error " + std::to_string(error));
  }
}

}  // namespace

bool ServerServiceExists() { return platform::OpenService(kServerServiceName); }

uint32_t InstallServerService() {
  // Nothing is created unless the service manager opens; that failure gives 1018.
  if (!platform::OpenServiceManager()) return kErrOpenServiceManager;
  platform::ServiceConfig config;
  config.name = kServerServiceName;
  config.display_name = kServerServiceDisplayName;
  config.image_path = ServerProgramPath();
  config.start_type = platform::kServiceAutoStart;
  // The server's data folder is listed as writable only when it is recorded; an empty folder is
  // skipped.
  const std::string data = DataDir(InstallKey::kServer);
  if (!data.empty()) config.writable_folders.push_back(data);
  // Checked after the configuration is filled but before CreateService, so an unrecorded install
  // folder creates no service.
  if (config.image_path.empty()) {
    Debug("the server's install folder (InstallDir) is not recorded");
    return kErrCreateService;
  }
  if (!platform::CreateService(config)) {
    // A service still marked for deletion needs a restart, so it gets kErrRebootRequired instead
    // of kErrCreateService.
    return platform::LastSystemError() == platform::kErrorServiceMarkedForDelete
               ? kErrRebootRequired
               : kErrCreateService;
  }
  // Runs only after the service exists; a failure here leaves the service installed, and a later
  // call can finish these steps.
  return RegisterServerEventSource();
}

uint32_t RegisterServerEventSource() {
  // Both steps are stored in variables before they are combined, so "ServiceMode" is set even when
  // the event source fails.
  bool registered =
      RegisterEventSource(kServerEventSource, MessageFilePath(InstallKey::kServer));
  bool mode_set = SetServerServiceMode(1);
  return registered && mode_set ? kErrSuccess : kErrRegistryWrite;
}

uint32_t UninstallServerService() {
  if (!platform::OpenServiceManager()) return kErrOpenServiceManager;
  // A service that does not exist gives success with nothing touched; any other open failure gives
  // kErrOpenService.
  if (!platform::OpenService(kServerServiceName)) {
    return platform::LastSystemError() == platform::kErrorServiceDoesNotExist
               ? kErrSuccess
               : kErrOpenService;
  }
  if (!platform::DeleteService(kServerServiceName)) {
    return platform::LastSystemError() == platform::kErrorServiceMarkedForDelete
               ? kErrRebootRequired
               : kErrDeleteService;
  }
  // The event source and then "ServiceMode" are cleared only after the service is deleted; either
  // failure returns kErrRegistryWrite.
  if (!UnregisterEventSource(kServerEventSource)) return kErrRegistryWrite;
  if (!SetServerServiceMode(0)) return kErrRegistryWrite;
  return kErrSuccess;
}

std::optional<std::string> AutostartEntryPath() {
  const std::string folder = CommonStartupFolder();
  if (folder.empty()) return std::nullopt;
  const std::string name = LocalApName();
  // An ApName that is not a plain file name gives no path, which callers report as
  // kErrSpecialFolder.
  if (!cp932::IsPlainFileName(name)) return std::nullopt;
  return folder + name + ".desktop";
}

std::optional<std::string> AutostartEntryText(std::string_view name,
                                              std::string_view program) {
  std::string name_utf8, program_utf8;
  // Empty texts and line breaks are refused, because a line break would start a new key in the
  // entry file.
  if (!cp932::ToUtf8(name, &name_utf8) || !cp932::ToUtf8(program, &program_utf8) ||
      name_utf8.empty() || program_utf8.empty() || HasLineBreak(name_utf8) ||
      HasLineBreak(program_utf8))
    return std::nullopt;
  // Keeps the trailing slash: /opt/orv/bin/agent gives /opt/orv/bin/, and a bare name gives ".".
  const size_t slash = program_utf8.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : program_utf8.substr(0, slash + 1);
  // For the name Agent and program /opt/a, the text holds Exec="/opt/a" /S and Path=/opt/.
  return "[Desktop Entry]\nType=Application\nName=" + EntryString(name_utf8) +
         "\nComment=Orvalline workstation agent\nExec=" + ExecArgument(program_utf8) +
         " " + kAutostartArgument + "\nPath=" + EntryString(folder) +
         "\nTerminal=false\nNoDisplay=true\n";
}

uint32_t InstallLocalService(const UtlFunctions& utl) {
  std::optional<std::string> entry = AutostartEntryPath();
  if (!entry) return kErrSpecialFolder;
  // The old entry must go first; if it cannot be deleted, neither the event source nor the monitor
  // is touched.
  if (!DeleteFileRetry(*entry)) return kErrDeleteFile;
  // Its failure is only logged, so installation goes on to the event source.
  CreateAutostartEntry(*entry);
  if (!RegisterEventSource(kLocalEventSource, MessageFilePath(InstallKey::kLocal)))
    return kErrRegistryWrite;
  ApsysRegistration monitor;
  // The monitor is registered with the struct defaults (notation 3, division 4) and empty key
  // texts.
  monitor.name = MonitorNameOrDefault(InstallKey::kLocal);
  return PutApsysRegistryKey(utl, monitor);
}

uint32_t UninstallLocalService() {
  std::optional<std::string> entry = AutostartEntryPath();
  if (!entry) return kErrSpecialFolder;
  if (!DeleteFileRetry(*entry)) return kErrDeleteFile;
  if (!UnregisterEventSource(kLocalEventSource)) return kErrRegistryWrite;
  return kErrSuccess;
}

uint32_t MaintainLocalService() {
  std::optional<std::string> entry = AutostartEntryPath();
  if (!entry) return kErrSpecialFolder;
  if (!DeleteFileRetry(*entry)) return kErrDeleteFile;
  CreateAutostartEntry(*entry);
  return kErrSuccess;
}

uint32_t CheckApsysRegistration(const ApsysRegistration& r) {
  // The name must be 1 to 63 bytes, so a 64-byte name gives 87; each other text may be 0 to 259
  // bytes.
  if (r.name.empty() || r.name.size() > kMaxApsysNameLength || HasLineBreak(r.name))
    return kInvalidArgument;
  for (const std::string* text :
       {&r.version_key, &r.version_value, &r.program_key, &r.program_value}) {
    if (text->size() > kMaxRegistryTextLength || HasLineBreak(*text))
      return kInvalidArgument;
  }
  return kErrSuccess;
}

uint32_t PutApsysRegistryKey(const UtlFunctions& utl, const ApsysRegistration& r) {
  // A nonzero refusal is returned before the agent or the file is touched.
  if (uint32_t refused = CheckApsysRegistration(r)) return refused;
  const bool is_monitor =
      cp932::EqualsNoCase(r.name, MonitorNameOrDefault(InstallKey::kLocal));
  // With the agent running, its answer is the result, and the client library's last error is set
  // by that call.
  if (utl.ZUNQ_LocalIsRunning()) {
    return utl.ZUNQ_LocalPutApsysRegistryKey(
        r.name.c_str(), is_monitor ? 1 : 0, r.notation, r.division, r.version_key.c_str(),
        r.version_value.c_str(), r.program_key.c_str(), r.program_value.c_str());
  }
  // Written through the installer location; if the list cannot be used, 8024 is returned and
  // nothing is written.
  ApsysInfoList list(SettingsLocation::kInstaller);
  if (!list.IsAvailable()) return kErrApsysInfoRead;
  ApsysInfoRecord record;
  record.name = r.name;
  record.is_monitor = is_monitor;
  record.notation = r.notation;
  record.division = r.division;
  record.version_key = r.version_key;
  record.version_value = r.version_value;
  record.program_key = r.program_key;
  record.program_value = r.program_value;
  // Each registration resets this flag, including when it replaces an existing record.
  record.download_finished = false;
  list.AddOrReplace(record);
  return list.Write() ? kErrSuccess : kErrApsysInfoWrite;
}

std::string GetServerName() {
  // Reads the current location, while PutServerName writes the installer location.
  WorkstationSettings settings(SettingsLocation::kCurrent);
  return settings.IsAvailable() ? settings.ServerName() : std::string();
}

bool PutServerName(std::string_view name) {
  // A 32-byte name or one with a line break is refused before the settings file is opened.
  if (name.size() > kMaxServerNameLength || HasLineBreak(name)) return false;
  WorkstationSettings settings(SettingsLocation::kInstaller);
  if (!settings.IsAvailable()) return false;
  settings.SetServerName(name);
  return settings.Write();
}

}  // namespace orv::setup
