/*
 * Reads installation values from the registry, derives the programs' paths from them, and reads
 * and writes the workstation files Settings.ini and AppsysInfo.ini. Each file has a current copy
 * under Settings/ and an installer copy directly in the data folder; a read takes the current copy
 * first, and a write goes to the chosen location through ReplaceFileSafely. WorkstationSettings
 * and ApsysInfoList take a named guard in their constructor and read the file there, and Write
 * saves it back. RecoverSettingsFiles takes the same guards to clean up after interrupted
 * replacements.
 */
#include "common/settings.h"

#include <cstdio>

#include "common/file_utils.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv {
namespace {

// Registry texts are read into a 260-byte buffer: longer ones do not fit and read as
// missing.
constexpr size_t kRegistryTextBuffer = 260;

// The registry read leaves the last system error as it was, so a caller still sees the code of its
// own earlier failure. A text of 260 bytes or more reads as missing; 259 bytes is the longest
// kept.
std::string ReadText(InstallKey key, const char* value) {
  uint32_t saved = platform::LastSystemError();
  std::optional<std::string> text = platform::RegistryGetText(RegistryKeyOf(key), value);
  platform::SetLastSystemError(saved);
  if (!text || text->size() > kRegistryTextBuffer - 1) return {};
  return *text;
}

// Saves and restores the last error in the same way; a missing value gives nullopt, not 0.
std::optional<uint32_t> ReadNumber(InstallKey key, const char* value) {
  uint32_t saved = platform::LastSystemError();
  std::optional<uint32_t> number = platform::RegistryGetDword(RegistryKeyOf(key), value);
  platform::SetLastSystemError(saved);
  return number;
}

// A folder always ends in "/", so Under can append a relative path directly. A missing or empty
// value stays empty.
std::string ReadFolder(InstallKey key, const char* value) {
  std::string folder = ReadText(key, value);
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

// An unknown folder gives an empty path rather than a relative one such as
// "Settings/Settings.ini". ReadSettingsFile skips an empty path, and WriteSettingsFile refuses
// one.
std::string Under(const std::string& folder, const char* relative) {
  if (folder.empty()) return {};
  return folder + relative;
}

// ---- File formats ----

constexpr std::string_view kServerNameKey = "SERVERNAME=";
// Keys match only at the very start of a line, case-sensitively, with no blanks allowed before
// them.
constexpr std::string_view kDownloadFinishedKey = "DOWNLOADFINISHED=";
constexpr std::string_view kStartMark = "$START$";
constexpr std::string_view kEndMark = "$END$";
constexpr std::string_view kNameKey = "NAME=";
constexpr std::string_view kIsMonitorKey = "ISMONITOR=";
constexpr std::string_view kNotationKey = "NOTATION=";
constexpr std::string_view kDivisionKey = "DIVISION=";
constexpr std::string_view kVersionKeyKey = "VERREGKEY=";
constexpr std::string_view kVersionValueKey = "VERREGVAL=";
constexpr std::string_view kProgramKeyKey = "EXEREGKEY=";
constexpr std::string_view kProgramValueKey = "EXEREGVAL=";
constexpr std::string_view kDownloadFinishKey = "DLFINISH=";

// Only spaces and tabs are trimmed; ForEachLine has already removed a trailing carriage return.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Leading decimal digits; 0 when there are none. Values beyond 32 bits stay at the
// largest number, so a huge flag still reads as set.
uint32_t LeadingNumber(std::string_view text) {
  // "007" reads 7, "12ab" reads 12, and "-1" reads 0 because the sign stops the scan.
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > UINT32_MAX) number = UINT32_MAX;
  }
  return static_cast<uint32_t>(number);
}

// Calls `on_line` for each line of `content` without its "\n" or "\r\n".
template <typename OnLine>
void ForEachLine(std::string_view content, OnLine&& on_line) {
  // The content "a\r\n\nb" gives the lines "a", "" and "b". A final "\n" adds no empty line,
  // because the loop stops once start reaches the size.
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    start = end + 1;
  }
}

// The trimmed text after `key` when the line starts with it.
bool KeyValue(std::string_view line, std::string_view key, std::string_view* value) {
  // substr clamps to the line's length, so a line shorter than the key simply fails to match.
  if (line.substr(0, key.size()) != key) return false;
  *value = TrimBlanks(line.substr(key.size()));
  return true;
}

bool StartsWith(std::string_view line, std::string_view mark) {
  return line.substr(0, mark.size()) == mark;
}

void AppendText(std::string* out, std::string_view key, std::string_view text) {
  out->append(key);
  out->append(text);
  out->push_back('\n');
}

void AppendNumber(std::string* out, std::string_view key, int number) {
  out->append(key);
  out->append(std::to_string(number));
  out->push_back('\n');
}

// A text with a line break would split its line and turn the rest into a line of
// its own, possibly another key: such texts are refused, not written.
bool FitsOnOneLine(std::string_view text) {
  // The length 3 is needed to include the NUL; a view built from the literal alone would end
  // before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads the first existing of `current` and `installer` into *content; a missing
// pair leaves it empty. False (with the last error) when a file exists but cannot
// be read.
bool ReadSettingsFile(const std::string& current, const std::string& installer,
                      std::string* content) {
  content->clear();
  // The current copy wins whenever it exists, even when it is empty. A path that cannot be read
  // fails the call instead of falling back to the installer copy.
  for (const std::string* path : {&current, &installer}) {
    if (path->empty() || !platform::PathExists(*path)) continue;
    return platform::ReadWholeFile(*path, content);
  }
  return true;
}

// Writes a settings file at the location chosen by `location`. With the installer
// location the copy at the current location is removed afterwards, and the write
// succeeds only when that removal does.
bool WriteSettingsFile(SettingsLocation location, const std::string& current,
                       const std::string& installer, const std::string& content) {
  const std::string& target =
      location == SettingsLocation::kInstaller ? installer : current;
  // An empty target means the data folder is unknown.
  if (target.empty()) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  ExtraStep remove_shadow;
  if (location == SettingsLocation::kInstaller) {
    // Removing the current copy in the same replacement keeps it from hiding the new installer
    // copy, since reads take the current copy first.
    remove_shadow = [&current] { return DeleteFileRetry(current); };
  }
  return ReplaceFileSafely(
      target,
      [&content](std::string& out) {
        out += content;
        return true;
      },
      remove_shadow);
}

}  // namespace

extern const char kDefaultMonitorName[] =
    "Orvalline\x8A\xC7\x97\x9D\x83\x63\x81\x5B\x83\x8B";  // "Orvalline管理ツール"

// Every key other than kServer maps to the workstation's registry key.
const char* RegistryKeyOf(InstallKey key) {
  return key == InstallKey::kServer ? kServerRegistryKey : kLocalRegistryKey;
}

std::string InstallDir(InstallKey key) { return ReadFolder(key, "InstallDir"); }
std::string DataDir(InstallKey key) { return ReadFolder(key, "DataDir"); }
std::string VersionText(InstallKey key) { return ReadText(key, "Version"); }
std::string MonitorName(InstallKey key) { return ReadText(key, "MonitorName"); }

// A missing value, or one too long to read, falls back to the built-in name.
std::string MonitorNameOrDefault(InstallKey key) {
  std::string name = MonitorName(key);
  return name.empty() ? std::string(kDefaultMonitorName) : name;
}

std::optional<uint32_t> DebugMode(InstallKey key) { return ReadNumber(key, "DebugMode"); }

// Only exactly 1 counts as service mode; 0, 2 or a missing value give false.
// ServerServiceModeValue returns the raw value.
bool ServerServiceMode() {
  std::optional<uint32_t> mode = ServerServiceModeValue();
  return mode && *mode == 1;
}

std::optional<uint32_t> ServerServiceModeValue() {
  return ReadNumber(InstallKey::kServer, "ServiceMode");
}

std::optional<uint32_t> ServerPipeNameMode() {
  return ReadNumber(InstallKey::kServer, "PipeNameMode");
}

std::optional<uint32_t> ServerListPaging() {
  return ReadNumber(InstallKey::kServer, "ListPaging");
}

std::string ServerIndicatePipeName() {
  return ReadText(InstallKey::kServer, "IndicatePipeName");
}

std::string LocalApName() { return ReadText(InstallKey::kLocal, "ApName"); }

// Unlike the reads, the setters leave a failure in the last system error, for the caller to
// report.
bool SetServerServiceMode(uint32_t mode) {
  return platform::RegistrySetDword(kServerRegistryKey, "ServiceMode", mode);
}

bool SetServerPipeNameMode(uint32_t mode) {
  return platform::RegistrySetDword(kServerRegistryKey, "PipeNameMode", mode);
}

bool SetServerIndicatePipeName(std::string_view name) {
  return platform::RegistrySetText(kServerRegistryKey, "IndicatePipeName", name);
}

std::string ServerProgramPath() {
  return Under(InstallDir(InstallKey::kServer), "bin/OrvallineServer");
}

std::string LocalProgramPath() {
  return Under(InstallDir(InstallKey::kLocal), "bin/OrvallineLocal");
}

std::string MessageFilePath(InstallKey key) {
  return Under(InstallDir(key), "share/ERRORMSG");
}

std::string SettingsIniPath() {
  return Under(DataDir(InstallKey::kLocal), "Settings/Settings.ini");
}

std::string SettingsIniInstallerPath() {
  return Under(DataDir(InstallKey::kLocal), "Settings.ini");
}

std::string ApsysInfoIniPath() {
  return Under(DataDir(InstallKey::kLocal), "Settings/AppsysInfo.ini");
}

std::string ApsysInfoIniInstallerPath() {
  return Under(DataDir(InstallKey::kLocal), "AppsysInfo.ini");
}

bool SettingsGuard::Acquire(std::string_view mutex_name) {
  return mutex_.Create(mutex_name);
}

bool FitsSettingsLine(std::string_view text) { return FitsOnOneLine(text); }

// Each file's guard is taken before its copies are recovered, and a file whose guard cannot be
// taken is skipped. The result adds up removed leftovers and restored files over both copies of
// both files: for example, two removals and one restore give 3.
int RecoverSettingsFiles() {
  int changed = 0;
  struct File {
    const char* guard;
    std::string current;
    std::string installer;
  };
  const File files[] = {
      {kSettingsGuardName, SettingsIniPath(), SettingsIniInstallerPath()},
      {kApsysInfoGuardName, ApsysInfoIniPath(), ApsysInfoIniInstallerPath()},
  };
  for (const File& file : files) {
    SettingsGuard guard;
    if (!guard.Acquire(file.guard)) continue;
    for (const std::string* path : {&file.current, &file.installer}) {
      if (path->empty()) continue;
      RecoveryResult result = RecoverReplacedFile(*path);
      changed += result.removed + (result.restored ? 1 : 0);
    }
  }
  return changed;
}

// ---- Settings.ini ----

WorkstationSettingsContent ParseSettingsIni(std::string_view content) {
  // Lines with other keys are ignored, and for a repeated key the last line wins.
  // DOWNLOADFINISHED=2 reads as true.
  WorkstationSettingsContent settings;
  ForEachLine(content, [&](std::string_view line) {
    std::string_view value;
    if (KeyValue(line, kServerNameKey, &value)) {
      settings.server_name = value;
    } else if (KeyValue(line, kDownloadFinishedKey, &value)) {
      settings.download_finished = LeadingNumber(value) != 0;
    }
  });
  return settings;
}

// Always writes both keys, even for an empty name, with the flag as 0 or 1. Unknown lines from an
// earlier read are not carried over.
std::string FormatSettingsIni(const WorkstationSettingsContent& settings) {
  std::string out;
  AppendText(&out, kServerNameKey, settings.server_name);
  AppendNumber(&out, kDownloadFinishedKey, settings.download_finished ? 1 : 0);
  return out;
}

// A failed guard or read leaves available_ false, so Write fails with invalid-handle. After a
// failed read the guard is released so that others are not blocked.
WorkstationSettings::WorkstationSettings(SettingsLocation location)
    : location_(location) {
  if (!guard_.Acquire(kSettingsGuardName)) return;
  if (!Read()) {
    guard_.Release();
    return;
  }
  available_ = true;
}

// When neither file exists, the read succeeds with an empty name and the flag false.
bool WorkstationSettings::Read() {
  std::string content;
  if (!ReadSettingsFile(SettingsIniPath(), SettingsIniInstallerPath(), &content)) {
    return false;
  }
  WorkstationSettingsContent parsed = ParseSettingsIni(content);
  server_name_ = std::move(parsed.server_name);
  download_finished_ = parsed.download_finished;
  return true;
}

bool WorkstationSettings::Write() {
  if (!available_) {
    platform::SetLastSystemError(platform::kErrorInvalidHandle);
    return false;
  }
  // The name is refused before anything is written, so the file on disk stays unchanged.
  if (!FitsOnOneLine(server_name_)) {
    platform::SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  std::string content = FormatSettingsIni({server_name_, download_finished_});
  return WriteSettingsFile(location_, SettingsIniPath(), SettingsIniInstallerPath(),
                           content);
}

// ---- AppsysInfo.ini ----

namespace {

// Names are compared case-insensitively as CP932. A match is overwritten in place, so it keeps its
// position and takes the new record's spelling of the name.
void AddOrReplaceIn(std::vector<ApsysInfoRecord>& records,
                    const ApsysInfoRecord& record) {
  for (ApsysInfoRecord& existing : records) {
    if (cp932::EqualsNoCase(existing.name, record.name)) {
      existing = record;
      return;
    }
  }
  records.push_back(record);
}

}  // namespace

// A record is added only at "$END$" and only when it has a name. A later record with the same name
// replaces the earlier one in its position, and a record not closed by "$END$" before the content
// ends is dropped.
std::vector<ApsysInfoRecord> ParseApsysInfoIni(std::string_view content) {
  std::vector<ApsysInfoRecord> records;
  ApsysInfoRecord current;
  ForEachLine(content, [&](std::string_view line) {
    std::string_view value;
    if (StartsWith(line, kStartMark)) {
      // StartsWith means that a line such as "$START$ x" also starts a record.
      current = ApsysInfoRecord();
    } else if (StartsWith(line, kEndMark)) {
      // The current record stays as it is: key lines after "$END$" change what the
      // next "$END$" adds.
      if (!current.name.empty()) AddOrReplaceIn(records, current);
    } else if (KeyValue(line, kNameKey, &value)) {
      current.name = value;
    } else if (KeyValue(line, kIsMonitorKey, &value)) {
      current.is_monitor = LeadingNumber(value) != 0;
    } else if (KeyValue(line, kNotationKey, &value)) {
      current.notation = static_cast<uint8_t>(LeadingNumber(value));
    } else if (KeyValue(line, kDivisionKey, &value)) {
      current.division = static_cast<uint8_t>(LeadingNumber(value));
    } else if (KeyValue(line, kVersionKeyKey, &value)) {
      current.version_key = value;
    } else if (KeyValue(line, kVersionValueKey, &value)) {
      current.version_value = value;
    } else if (KeyValue(line, kProgramKeyKey, &value)) {
      current.program_key = value;
    } else if (KeyValue(line, kProgramValueKey, &value)) {
      current.program_value = value;
    } else if (KeyValue(line, kDownloadFinishKey, &value)) {
      current.download_finished = LeadingNumber(value) != 0;
    }
  });
  return records;
}

// Every field is written, even an empty one. AppendNumber takes an int, so the uint8_t fields
// print as decimal numbers rather than as characters.
std::string FormatApsysInfoIni(const std::vector<ApsysInfoRecord>& records) {
  std::string out;
  for (const ApsysInfoRecord& record : records) {
    out.append(kStartMark);
    out.push_back('\n');
    AppendText(&out, kNameKey, record.name);
    AppendNumber(&out, kIsMonitorKey, record.is_monitor ? 1 : 0);
    AppendNumber(&out, kNotationKey, record.notation);
    AppendNumber(&out, kDivisionKey, record.division);
    AppendText(&out, kVersionKeyKey, record.version_key);
    AppendText(&out, kVersionValueKey, record.version_value);
    AppendText(&out, kProgramKeyKey, record.program_key);
    AppendText(&out, kProgramValueKey, record.program_value);
    AppendNumber(&out, kDownloadFinishKey, record.download_finished ? 1 : 0);
    out.append(kEndMark);
    out.push_back('\n');
  }
  return out;
}

// Takes the guard and reads the file exactly as WorkstationSettings does, with the same handling
// of failures.
ApsysInfoList::ApsysInfoList(SettingsLocation location) : location_(location) {
  if (!guard_.Acquire(kApsysInfoGuardName)) return;
  if (!Read()) {
    guard_.Release();
    return;
  }
  available_ = true;
}

bool ApsysInfoList::Read() {
  std::string content;
  if (!ReadSettingsFile(ApsysInfoIniPath(), ApsysInfoIniInstallerPath(), &content)) {
    return false;
  }
  records_ = ParseApsysInfoIni(content);
  return true;
}

// The pointer stays valid only until records_ changes: an AddOrReplace that appends, or a Remove,
// can invalidate it.
ApsysInfoRecord* ApsysInfoList::Find(std::string_view name) {
  for (ApsysInfoRecord& record : records_) {
    if (cp932::EqualsNoCase(record.name, name)) return &record;
  }
  return nullptr;
}

void ApsysInfoList::AddOrReplace(const ApsysInfoRecord& record) {
  AddOrReplaceIn(records_, record);
}

// Removes every record with that name, ignoring case; returns true when at least one was removed.
bool ApsysInfoList::Remove(std::string_view name) {
  size_t removed = std::erase_if(records_, [&](const ApsysInfoRecord& record) {
    return cp932::EqualsNoCase(record.name, name);
  });
  return removed > 0;
}

bool ApsysInfoList::Write() {
  if (!available_) {
    platform::SetLastSystemError(platform::kErrorInvalidHandle);
    return false;
  }
  // All text fields of all records are checked before anything is written, so one bad field fails
  // the whole write and leaves the file unchanged.
  for (const ApsysInfoRecord& record : records_) {
    for (const std::string* text :
         {&record.name, &record.version_key, &record.version_value, &record.program_key,
          &record.program_value}) {
      if (!FitsOnOneLine(*text)) {
        platform::SetLastSystemError(platform::kErrorInvalidParameter);
        return false;
      }
    }
  }
  // Records are written in list order, and this order is kept when the file is read back.
  return WriteSettingsFile(location_, ApsysInfoIniPath(), ApsysInfoIniInstallerPath(),
                           FormatApsysInfoIni(records_));
}

}  // namespace orv
