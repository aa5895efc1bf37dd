// The agent's list of application systems (AgentApsysList), loaded from
// AppsysInfo.ini at start-up, and the rule that determines an application system's
// installed version.
//
// The list is owned by AgentContext and changed only under AgentLock. Texts are CP932.
#ifndef ORVALLINE_LOCAL_AGENT_APSYS_H_
#define ORVALLINE_LOCAL_AGENT_APSYS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

namespace orv {
class DumpWriter;
}

namespace orv::local {

struct AgentApsys {
  std::string name;
  uint32_t monitor_flag = 0;  // non-zero: the administration monitor (own version)
  VersionNumber installed_version;
  uint8_t notation = 3;
  uint8_t division = 4;
  std::string version_key;  // below HKEY_LOCAL_MACHINE
  std::string version_value;
  std::string program_key;  // below HKEY_LOCAL_MACHINE
  std::string program_value;
  uint32_t download_finished = 0;
  std::vector<uint32_t> running_processes;  // not stored in the file
};

class AgentApsysList {
 public:
  // Replaces the list by the records of AppsysInfo.ini: the own version for monitor
  // records, the version read from the registry (0.0 when unreadable) for the others.
  // A missing file gives an empty list. Returns 0, or 8024 when the file cannot be
  // read (also while another program holds it).
  uint32_t Load();

  // Writes the list to AppsysInfo.ini. Returns 0 or 8026.
  uint32_t Save() const;

  // The record of that name (case-insensitive, multibyte-aware), or nullptr.
  AgentApsys* Find(std::string_view name);

  std::vector<AgentApsys>& items() { return items_; }
  const std::vector<AgentApsys>& items() const { return items_; }

  // The "アプリケーション管理情報" section of the state dump.
  void Dump(DumpWriter& dump) const;

 private:
  std::vector<AgentApsys> items_;
};

// Determines the installed version of `record` now and stores it in the record.
// Monitor records take the agent's own version from the registry. Other records need
// a non-empty program path of at most 259 bytes in the registry that names an
// existing file, and a version text that parses. On failure returns false with the
// thread's last system error set and leaves the stored version unchanged.
bool DetermineInstalledVersion(AgentApsys& record);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_APSYS_H_
