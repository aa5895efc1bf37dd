/*
 * Keeps the agent's list of application systems in step with AppsysInfo.ini and finds each
 * system's installed version. Load turns the file's records into AgentApsys items with FromRecord
 * and fills installed_version; Save turns them back with ToRecord and replaces every record in the
 * file. Both Load and DetermineInstalledVersion read the registry through ReadBoundedText. Dump
 * writes the list, and each system's running process ids, into a nested state dump.
 */
#include "local/agent_apsys.h"

#include "common/error_codes.h"
#include "common/event_report.h"
#include "common/settings.h"
#include "local/agent_settings.h"
#include "local/jp_text.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// Registry texts the agent reads for a record fit a 260-byte buffer with its NUL.
constexpr size_t kMaxRegistryText = 259;

// A text longer than kMaxRegistryText fails as a buffer too small would. A 300-byte value gives
// nullopt with kErrorMoreData as the last system error; a missing value fails however
// RegistryGetText reports it.
std::optional<std::string> ReadBoundedText(const std::string& key,
                                           const std::string& value) {
  std::optional<std::string> text = platform::RegistryGetText(key, value);
  if (!text) return std::nullopt;
  if (text->size() > kMaxRegistryText) {
    platform::SetLastSystemError(platform::kErrorMoreData);
    return std::nullopt;
  }
  return text;
}

// The two flags become 1 or 0. installed_version and running_processes keep their defaults, since
// the file holds neither.
AgentApsys FromRecord(const ApsysInfoRecord& record) {
  AgentApsys apsys;
  apsys.name = record.name;
  apsys.monitor_flag = record.is_monitor ? 1 : 0;
  apsys.notation = record.notation;
  apsys.division = record.division;
  apsys.version_key = record.version_key;
  apsys.version_value = record.version_value;
  apsys.program_key = record.program_key;
  apsys.program_value = record.program_value;
  apsys.download_finished = record.download_finished ? 1 : 0;
  return apsys;
}

ApsysInfoRecord ToRecord(const AgentApsys& apsys) {
  ApsysInfoRecord record;
  record.name = apsys.name;
  record.is_monitor = apsys.monitor_flag != 0;
  record.notation = apsys.notation;
  record.division = apsys.division;
  record.version_key = apsys.version_key;
  record.version_value = apsys.version_value;
  record.program_key = apsys.program_key;
  record.program_value = apsys.program_value;
  record.download_finished = apsys.download_finished != 0;
  return record;
}

}  // namespace

uint32_t AgentApsysList::Load() {
  ApsysInfoList file;
  // An unavailable file fails before items_ is touched, so the previous list stays as it was.
  if (!file.IsAvailable()) return kErrApsysInfoRead;
  std::vector<AgentApsys> loaded;
  loaded.reserve(file.Records().size());
  const VersionNumber own_version = ReadOwnVersion();
  for (const ApsysInfoRecord& record : file.Records()) {
    AgentApsys apsys = FromRecord(record);
    // Monitor records take the own version. For the others, an unreadable or over-long text leaves
    // installed_version at its default, and a text that does not parse gives 0.0 through
    // ParseVersionOrZero.
    if (apsys.monitor_flag != 0) {
      apsys.installed_version = own_version;
    } else if (std::optional<std::string> text =
                   ReadBoundedText(apsys.version_key, apsys.version_value)) {
      apsys.installed_version = ParseVersionOrZero(*text);
    }
    loaded.push_back(std::move(apsys));
  }
  // The whole list is replaced, so the running_processes gathered for the old items are dropped.
  items_ = std::move(loaded);
  return 0;
}

uint32_t AgentApsysList::Save() const {
  ApsysInfoList file;
  if (!file.IsAvailable()) return kErrApsysInfoWrite;
  // Names are collected before any Remove so the loop does not walk Records() while it changes.
  // Removing every old record before adding items_ means a system taken out of the list also
  // leaves the file.
  std::vector<std::string> stale;
  for (const ApsysInfoRecord& record : file.Records()) stale.push_back(record.name);
  for (const std::string& name : stale) file.Remove(name);
  for (const AgentApsys& apsys : items_) file.AddOrReplace(ToRecord(apsys));
  return file.Write() ? 0 : kErrApsysInfoWrite;
}

AgentApsys* AgentApsysList::Find(std::string_view name) {
  for (AgentApsys& apsys : items_) {
    if (cp932::EqualsNoCase(apsys.name, name)) return &apsys;
  }
  return nullptr;
}

void AgentApsysList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アプリケーション管理情報"));
  dump.Int(Sjis("アプリケーションシステム数"), static_cast<int>(items_.size()));
  DumpWriter system_dump = dump.Nested();
  for (const AgentApsys& apsys : items_) {
    system_dump.Section(Sjis("アプリケーションシステム情報"));
    system_dump.Text(Sjis("アプリケーションシステム名"), apsys.name);
    system_dump.Unsigned(Sjis("モニタフラグ"), apsys.monitor_flag);
    system_dump.Hex(Sjis("バージョン(上位)"), apsys.installed_version.versionHigh);
    system_dump.Hex(Sjis("バージョン(下位)"), apsys.installed_version.versionLow);
    system_dump.Int(Sjis("バージョン表記方法"), apsys.notation);
    system_dump.Int(Sjis("バージョン表記階層"), apsys.division);
    system_dump.Text(Sjis("バージョン記載レジストリキー"), apsys.version_key);
    system_dump.Text(Sjis("バージョン記載レジストリ値"), apsys.version_value);
    system_dump.Text(Sjis("メインEXEパス記載レジストリキー"), apsys.program_key);
    system_dump.Text(Sjis("メインEXEパス記載レジストリ値"), apsys.program_value);
    system_dump.Unsigned(Sjis("ダウンロード完了フラグ"), apsys.download_finished);
    system_dump.Int(Sjis("アプリケーション数"),
                    static_cast<int>(apsys.running_processes.size()));
    DumpWriter process_dump = system_dump.Nested();
    for (uint32_t pid : apsys.running_processes) {
      process_dump.Section(Sjis("アプリケーション情報"));
      process_dump.Unsigned(Sjis("プロセスID"), pid);
    }
  }
}

bool DetermineInstalledVersion(AgentApsys& record) {
  if (record.monitor_flag != 0) {
    record.installed_version = ReadOwnVersion();
    return true;
  }
  std::optional<std::string> program =
      ReadBoundedText(record.program_key, record.program_value);
  if (!program) return false;
  // An empty program path counts as a missing file.
  if (program->empty()) {
    platform::SetLastSystemError(platform::kErrorFileNotFound);
    return false;
  }
  if (!platform::IsFile(*program)) {
    // IsFile can fail without setting an error. FileNotFound is set then, so that a caller always
    // sees a non-zero cause.
    if (platform::LastSystemError() == 0)
      platform::SetLastSystemError(platform::kErrorFileNotFound);
    return false;
  }
  std::optional<std::string> text =
      ReadBoundedText(record.version_key, record.version_value);
  if (!text) return false;
  VersionNumber version;
  if (!ParseVersion(*text, &version)) {
    platform::SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  record.installed_version = version;
  return true;
}

}  // namespace orv::local
