// What orvallinectl asks of the client library: the server's version, its
// workstations with their application systems, its update store, registering and
// removing modules, starting and stopping it. One interface, so that the verbs can be
// read apart from how the library is bound.
//
// Every call that fails returns its error code; LastError() then gives the code, the
// extended code and the library's message (CP932). Not thread-safe: one caller.
#ifndef ORVALLINE_TOOLS_CTL_UTL_ROAD_H_
#define ORVALLINE_TOOLS_CTL_UTL_ROAD_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/version.h"

namespace orv::ctl {

struct ClientSystem {
  std::string name;  // CP932
  VersionNumber version;
  uint8_t notation = 3;
  uint8_t division = 4;
};

struct Client {
  std::string name;  // CP932
  std::vector<ClientSystem> systems;
};

struct StoreModule {
  std::string file;  // CP932
  VersionNumber applicable;
  VersionNumber updated;
  uint8_t notation = 3;
  uint8_t division = 4;
};

struct StoreSystem {
  std::string name;  // CP932
  std::vector<StoreModule> modules;
};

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
  // The workstations in the server's order, each with its systems (a client whose
  // systems cannot be read is kept with none, as the monitor keeps it).
  virtual uint32_t Clients(const std::optional<std::string>& server,
                           std::vector<Client>* clients) = 0;
  // The store of the server on this computer, in its order.
  virtual uint32_t Store(std::vector<StoreSystem>* systems) = 0;
  virtual uint32_t AppendUpdate(const std::string& cp932_path, bool overwrite) = 0;
  virtual uint32_t RemoveUpdate(const std::string& system, const std::string& file) = 0;

  virtual RoadError LastError() = 0;
};

// The library bound at run time from `library_path`, or from the build's layout
// beside the program (../lib/libOrvallineUtl.so) and then by its plain name. Null
// with `*error` filled when it cannot be loaded or misses a function.
std::unique_ptr<UtlRoad> LoadLibraryRoad(const std::string& library_path,
                                         std::string* error);

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_UTL_ROAD_H_
