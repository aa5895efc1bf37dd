// The data every page of the monitor shows: the connected workstations with the
// versions of their application systems and, in server mode, the update store's
// systems with their update modules; and its fetch through the client library.
//
// Names are CP932 and unique within their list without regard to letter case
// (multibyte-aware); the first spelling stays. Ownership: plain values, copied freely.
// Thread safety: none; the monitor's one user-interface thread owns its copy.
#ifndef ORVALLINE_MONITOR_CORE_MONITOR_DATA_H_
#define ORVALLINE_MONITOR_CORE_MONITOR_DATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

namespace orv::monitor {

class CUtlLibrary;

struct MonitorClientApsys {
  std::string name;
  VersionNumber version;
  uint8_t notation = kDefaultNotation;
  uint8_t division = kDefaultDivision;
};

struct MonitorClient {
  std::string name;
  std::vector<MonitorClientApsys> apsys;

  // The system of that name (case-insensitive), or null.
  const MonitorClientApsys* FindApsys(std::string_view apsys_name) const;
  // Appends the system unless one of that name is listed; true when added.
  bool AddApsys(const MonitorClientApsys& entry);
};

struct MonitorUpdate {
  std::string file_name;
  VersionNumber applicable_version;
  VersionNumber updated_version;
  uint8_t notation = kDefaultNotation;
  uint8_t division = kDefaultDivision;
};

struct MonitorApsysUpdates {
  std::string name;
  std::vector<MonitorUpdate> updates;

  // Appends the update unless one of that file name is listed; true when added.
  bool AddUpdate(const MonitorUpdate& update);
};

struct MonitorData {
  std::vector<MonitorClient> clients;
  std::vector<MonitorApsysUpdates> apsys_updates;  // server mode only

  // The client of that name, appended when missing (case-insensitive).
  MonitorClient& FindOrAddClient(std::string_view name);
  // The update-store system of that name, appended when missing.
  MonitorApsysUpdates& FindOrAddApsysUpdates(std::string_view name);

  // Distinct application-system names over all clients in first-appearance order: for
  // each client in list order its systems in order, a name added when no
  // case-insensitive equal is present.
  std::vector<std::string> DistinctApsysNames() const;
};

// What a fetch went through.
struct FetchOutcome {
  // Local mode: the synchronisation with the server failed; the library's message.
  std::optional<std::string> sync_failure_message;
};

// Fetches everything anew into *data (cleared first). Local mode first asks the agent
// to synchronise with its server. A list call that fails leaves its list empty and the
// fetch goes on; arrays from the library are released with free. An unbound library
// leaves everything empty.
FetchOutcome FetchMonitorData(const CUtlLibrary& library, bool server_mode,
                              MonitorData* data);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_MONITOR_DATA_H_
