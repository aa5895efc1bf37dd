/*
 * UtlRoad over the shared library. LoadLibraryRoad binds the monitor's CUtlLibrary and opens the
 * same library file a second time to look up two listing calls for a named server. Server control,
 * update store and error calls go straight to CUtlLibrary; Fetch reads the local server through
 * the monitor's FetchMonitorData and a named server through the two looked-up calls. Bind must
 * succeed before any other call, which LoadLibraryRoad ensures by returning nullptr otherwise.
 */
#include "tools/ctl/utl_road.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "monitor/core/utl_library.h"
#include "platform/cp932.h"
#include "platform/shared_library.h"
#include "utl/OrvallineUtl.h"

namespace orv::ctl {
namespace {

// An array the library allocated; released with free.
template <typename T>
struct LibraryArray {
  // A count of zero or below makes size() 0, so loops over a failed or negative count never run.
  int32_t count = 0;
  T* items = nullptr;
  // The array is freed when the holder leaves scope, including the early return and the continue
  // in Fetch.
  ~LibraryArray() { std::free(items); }
  size_t size() const { return count > 0 ? static_cast<size_t>(count) : 0; }
};

// Library fields are fixed-size and need not end in a null; strnlen stops at the field's size.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

class LibraryRoad : public UtlRoad {
 public:
  bool Bind(std::string* error) {
    if (!library_.Bind()) {
      *error = library_.BindError();
      return false;
    }
    // The lists of a named server, beyond the monitor's table: the same file again
    // (the loader hands back the loaded library).
    const std::string path = monitor::CUtlLibrary::LibraryCandidate();
    if (!named_lists_.Open(path)) {
      *error = named_lists_.LastLoadError();
      return false;
    }
    // The symbols are cast to the exact function types declared in OrvallineUtl.h; a missing one
    // stays nullptr and is caught below.
    common_client_list_ = reinterpret_cast<decltype(&::ZUNQ_CommonGetClientList)>(
        named_lists_.Symbol("ZUNQ_CommonGetClientList"));
    common_client_apsys_list_ =
        reinterpret_cast<decltype(&::ZUNQ_CommonGetClientApsysList)>(
            named_lists_.Symbol("ZUNQ_CommonGetClientApsysList"));
    if (common_client_list_ == nullptr || common_client_apsys_list_ == nullptr) {
      *error =
          "ZUNQ_CommonGetClientList or ZUNQ_CommonGetClientApsysList is missing from " +
          path;
      return false;
    }
    return true;
  }

  bool ServerIsRunning() override { return library_.ZUNQ_ServerIsRunning() != 0; }
  uint32_t ServerRun() override { return library_.ZUNQ_ServerRun(); }
  bool ServerTerminate(uint32_t wait_ms) override {
    return library_.ZUNQ_ServerTerminate(wait_ms) != 0;
  }

  uint32_t ServerVersion(const std::optional<std::string>& server,
                         VersionNumber* version) override {
    // The version is written only when the call returns 0, so on failure the caller's value is
    // left as it was.
    ServerInformation info{};
    uint32_t result =
        server ? library_.ZUNQ_CommonGetServerInformation(server->c_str(), &info)
               : library_.ZUNQ_ServerGetInformation(&info);
    if (result == 0) *version = {info.versionHigh, info.versionLow};
    return result;
  }

  uint32_t Fetch(const std::optional<std::string>& server,
                 monitor::MonitorData* data) override {
    *data = {};
    // The server must answer before its lists mean anything: the monitor's fetch
    // leaves a list empty when its call fails.
    VersionNumber ignored;
    // Any non-zero result is returned as is, with data left empty.
    if (uint32_t result = ServerVersion(server, &ignored); result != 0) return result;
    if (!server) {
      monitor::FetchMonitorData(library_, /*server_mode=*/true, data);
      return 0;
    }
    LibraryArray<ClientListElement> clients;
    if (uint32_t result =
            common_client_list_(server->c_str(), &clients.count, &clients.items);
        result != 0)
      return result;
    // Ten thousand workstations: names are matched through an index (by the folded
    // name, as FindOrAddClient compares them) instead of a scan per name.
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string name =
          FieldText(clients.items[i].name, sizeof clients.items[i].name);
      // emplace hands back the existing slot when the folded name is already indexed, so names
      // differing only as NameKey folds them merge into one client; a new entry's index is the
      // size before the push below.
      auto [slot, added] = index.emplace(cp932::NameKey(name), data->clients.size());
      if (added) data->clients.push_back({name, {}});
      // The reference is used only in this iteration, before the next push_back could move the
      // clients.
      monitor::MonitorClient& client = data->clients[slot->second];
      LibraryArray<ApsysVersionRecord> systems;
      // A failing call skips this workstation's systems; it stays in the list with none.
      if (common_client_apsys_list_(server->c_str(), name.c_str(), &systems.count,
                                    &systems.items) != 0)
        continue;  // the workstation left meanwhile: shown without systems
      for (size_t k = 0; k < systems.size(); ++k) {
        const ApsysVersionRecord& record = systems.items[k];
        client.AddApsys({FieldText(record.name, sizeof record.name),
                         {record.versionHigh, record.versionLow},
                         record.notation,
                         record.division});
      }
    }
    return 0;
  }

  uint32_t AppendUpdate(const std::string& cp932_path, bool overwrite) override {
    return library_.ZUNQ_ServerAppendUpdate(cp932_path.c_str(), overwrite ? 1 : 0);
  }
  uint32_t RemoveUpdate(const std::string& system, const std::string& file) override {
    return library_.ZUNQ_ServerRemoveUpdate(system.c_str(), file.c_str());
  }

  RoadError LastError() override {
    RoadError error;
    error.code = library_.ZUNQ_GetLastErrorCode();
    error.extended = library_.ZUNQ_GetLastExErrorCode();
    error.message = library_.LastErrorMessage();
    return error;
  }

 private:
  monitor::CUtlLibrary library_;
  platform::SharedLibrary named_lists_;
  decltype(&::ZUNQ_CommonGetClientList) common_client_list_ = nullptr;
  decltype(&::ZUNQ_CommonGetClientApsysList) common_client_apsys_list_ = nullptr;
};

}  // namespace

// On failure Bind has set the error and nullptr is returned.
std::unique_ptr<UtlRoad> LoadLibraryRoad(std::string* error) {
  auto road = std::make_unique<LibraryRoad>();
  if (!road->Bind(error)) return nullptr;
  return road;
}

}  // namespace orv::ctl
