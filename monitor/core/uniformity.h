// The version-uniformity search of the status line: do all connected workstations
// run the same version of every application system?
//
// Shared by the monitor's pages and by command-line tools, so that every place that
// reports uniformity searches in the same order. Pure functions over MonitorData.
#ifndef ORVALLINE_MONITOR_CORE_UNIFORMITY_H_
#define ORVALLINE_MONITOR_CORE_UNIFORMITY_H_

#include <string>

#include "monitor/core/monitor_data.h"

namespace orv::monitor {

struct UniformityResult {
  enum class Kind {
    kNoClients,  // no workstation is connected
    kUniform,    // no system differs (also when clients have no systems)
    kDiffers,    // `apsys_name` is the first system found to differ
  };
  Kind kind = Kind::kNoClients;
  // For kDiffers: the system's name as the differing client records it.
  std::string apsys_name;
};

// For each distinct system name in first-appearance order, walk the clients in list
// order: the first client that has the system gives the reference version, and the
// first later client whose version differs (versionHigh and versionLow; notation and
// division are ignored) ends the whole search.
UniformityResult FindVersionDifference(const MonitorData& data);

// The status line of a result (CP932): "接続中クライアントはありません。",
// "接続クライアントのシステムバージョンは統一されています。" or
// "%s バージョンが統一されていません。".
std::string UniformityText(const UniformityResult& result);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_UNIFORMITY_H_
