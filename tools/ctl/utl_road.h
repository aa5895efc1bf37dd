// What orvallinectl asks of the client library: the server's version, the monitor's
// data (workstations with their application systems, the update store), registering
// and removing modules, starting and stopping the server. One interface, so that the
// verbs read apart from how the library is bound.
//
// Every call that fails returns its error code; LastError() then gives the code, the
// extended code and the library's message (CP932). Not thread-safe: one caller.
#ifndef ORVALLINE_TOOLS_CTL_UTL_ROAD_H_
#define ORVALLINE_TOOLS_CTL_UTL_ROAD_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/version.h"
#include "monitor/core/monitor_data.h"

namespace orv::ctl {

struct RoadError {
  uint32_t code = 0;
  uint32_t extended = 0;
  std::string message;  // CP932, composed by the library
};

class UtlRoad {
 public:
  virtual ~UtlRoad() = default;

  virtual bool ServerIsRunning() = 0;
  virtual uint32_t ServerRun() = 0;
  // True when the server no longer answers at the end.
  virtual bool ServerTerminate(uint32_t wait_ms) = 0;

  // `server`: a computer name, or none for this computer.
  virtual uint32_t ServerVersion(const std::optional<std::string>& server,
                                 VersionNumber* version) = 0;
  // The monitor's data from the server: its workstations and, for this computer's
  // server, its update store, read the way the monitor reads them. Fails (with the
  // library's error) when the server does not answer at all; a list that fails
  // afterwards stays empty, as in the monitor.
  virtual uint32_t Fetch(const std::optional<std::string>& server,
                         monitor::MonitorData* data) = 0;
  virtual uint32_t AppendUpdate(const std::string& cp932_path, bool overwrite) = 0;
  virtual uint32_t RemoveUpdate(const std::string& system, const std::string& file) = 0;

  virtual RoadError LastError() = 0;
};

// The library bound as the monitor binds it (beside the program, then ../lib/, then
// by its plain name). Null with `*error` filled when it cannot be loaded or misses
// a function.
std::unique_ptr<UtlRoad> LoadLibraryRoad(std::string* error);

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_UTL_ROAD_H_
