#include "tools/ctl/utl_road.h"

#include <cstdlib>
#include <cstring>

#include "platform/cp932.h"
#include "platform/shared_library.h"
#include "utl/OrvallineUtl.h"

namespace orv::ctl {
namespace {

// The functions this tool calls, bound by name as every user of the library binds
// them.
#define ORV_CTL_FUNCTIONS(X)         \
  X(ZUNQ_GetLastErrorCode)           \
  X(ZUNQ_GetLastExErrorCode)         \
  X(ZUNQ_GetLastErrorMessage)        \
  X(ZUNQ_ServerIsRunning)            \
  X(ZUNQ_ServerRun)                  \
  X(ZUNQ_ServerTerminate)            \
  X(ZUNQ_ServerGetInformation)       \
  X(ZUNQ_CommonGetServerInformation) \
  X(ZUNQ_ServerGetClientList)        \
  X(ZUNQ_ServerGetClientApsysList)   \
  X(ZUNQ_CommonGetClientList)        \
  X(ZUNQ_CommonGetClientApsysList)   \
  X(ZUNQ_ServerGetApsysList)         \
  X(ZUNQ_ServerGetApsysUpdateList)   \
  X(ZUNQ_ServerAppendUpdate)         \
  X(ZUNQ_ServerRemoveUpdate)

// An array the library allocated; released with free.
template <typename T>
struct LibraryArray {
  int32_t count = 0;
  T* items = nullptr;
  ~LibraryArray() { std::free(items); }
  size_t size() const { return count > 0 ? static_cast<size_t>(count) : 0; }
};

std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

class LibraryRoad : public UtlRoad {
 public:
  bool Bind(const std::string& path, std::string* error) {
    if (!library_.Open(path)) {
      *error = library_.LastLoadError();
      return false;
    }
#define ORV_CTL_BIND(name)                                               \
  name##_ = reinterpret_cast<decltype(&::name)>(library_.Symbol(#name)); \
  if (name##_ == nullptr) {                                              \
    *error = std::string(#name) + " is missing from " + path;            \
    return false;                                                        \
  }
    ORV_CTL_FUNCTIONS(ORV_CTL_BIND)
#undef ORV_CTL_BIND
    return true;
  }

  bool ServerIsRunning() override { return ZUNQ_ServerIsRunning_() != 0; }
  uint32_t ServerRun() override { return ZUNQ_ServerRun_(); }
  bool ServerTerminate(uint32_t wait_ms) override {
    return ZUNQ_ServerTerminate_(wait_ms) != 0;
  }

  uint32_t ServerVersion(const std::optional<std::string>& server,
                         VersionNumber* version) override {
    ServerInformation info{};
    uint32_t result = server ? ZUNQ_CommonGetServerInformation_(server->c_str(), &info)
                             : ZUNQ_ServerGetInformation_(&info);
    if (result == 0) *version = {info.versionHigh, info.versionLow};
    return result;
  }

  uint32_t Clients(const std::optional<std::string>& server,
                   std::vector<Client>* clients) override {
    clients->clear();
    LibraryArray<ClientListElement> list;
    uint32_t result =
        server ? ZUNQ_CommonGetClientList_(server->c_str(), &list.count, &list.items)
               : ZUNQ_ServerGetClientList_(&list.count, &list.items);
    if (result != 0) return result;
    for (size_t i = 0; i < list.size(); ++i) {
      std::string name = FieldText(list.items[i].name, sizeof list.items[i].name);
      Client* client = nullptr;
      for (Client& known : *clients) {
        if (cp932::EqualsNoCase(known.name, name)) client = &known;
      }
      if (client == nullptr) {
        clients->push_back({name, {}});
        client = &clients->back();
      }
      LibraryArray<ApsysVersionRecord> systems;
      uint32_t read = server
                          ? ZUNQ_CommonGetClientApsysList_(server->c_str(), name.c_str(),
                                                           &systems.count, &systems.items)
                          : ZUNQ_ServerGetClientApsysList_(name.c_str(), &systems.count,
                                                           &systems.items);
      if (read != 0) continue;  // the workstation left meanwhile: shown without systems
      for (size_t k = 0; k < systems.size(); ++k) {
        const ApsysVersionRecord& record = systems.items[k];
        std::string system = FieldText(record.name, sizeof record.name);
        bool known = false;
        for (const ClientSystem& have : client->systems) {
          if (cp932::EqualsNoCase(have.name, system)) known = true;
        }
        if (!known) {
          client->systems.push_back({system,
                                     {record.versionHigh, record.versionLow},
                                     record.notation,
                                     record.division});
        }
      }
    }
    return 0;
  }

  uint32_t Store(std::vector<StoreSystem>* systems) override {
    systems->clear();
    LibraryArray<ApsysListElement> names;
    uint32_t result = ZUNQ_ServerGetApsysList_(&names.count, &names.items);
    if (result != 0) return result;
    for (size_t i = 0; i < names.size(); ++i) {
      StoreSystem system;
      system.name = FieldText(names.items[i].name, sizeof names.items[i].name);
      LibraryArray<UpdateModuleRecord> modules;
      result = ZUNQ_ServerGetApsysUpdateList_(system.name.c_str(), &modules.count,
                                              &modules.items);
      if (result != 0) return result;
      for (size_t k = 0; k < modules.size(); ++k) {
        const UpdateModuleRecord& record = modules.items[k];
        system.modules.push_back(
            {FieldText(record.fileName, sizeof record.fileName),
             {record.applicableVersionHigh, record.applicableVersionLow},
             {record.updatedVersionHigh, record.updatedVersionLow},
             record.notation,
             record.division});
      }
      systems->push_back(std::move(system));
    }
    return 0;
  }

  uint32_t AppendUpdate(const std::string& cp932_path, bool overwrite) override {
    return ZUNQ_ServerAppendUpdate_(cp932_path.c_str(), overwrite ? 1 : 0);
  }
  uint32_t RemoveUpdate(const std::string& system, const std::string& file) override {
    return ZUNQ_ServerRemoveUpdate_(system.c_str(), file.c_str());
  }

  RoadError LastError() override {
    RoadError error;
    error.code = ZUNQ_GetLastErrorCode_();
    error.extended = ZUNQ_GetLastExErrorCode_();
    std::string message(ZUNQ_GetLastErrorMessage_(nullptr) + 1, '\0');
    message.resize(ZUNQ_GetLastErrorMessage_(message.data()));
    error.message = message;
    return error;
  }

 private:
  platform::SharedLibrary library_;
#define ORV_CTL_POINTER(name) decltype(&::name) name##_ = nullptr;
  ORV_CTL_FUNCTIONS(ORV_CTL_POINTER)
#undef ORV_CTL_POINTER
};

}  // namespace

std::unique_ptr<UtlRoad> LoadLibraryRoad(const std::string& library_path,
                                         std::string* error) {
  std::vector<std::string> candidates;
  if (!library_path.empty()) {
    candidates.push_back(library_path);
  } else {
    std::string folder = platform::ProgramFolder();
    if (!folder.empty()) candidates.push_back(folder + "../lib/libOrvallineUtl.so");
    candidates.push_back("libOrvallineUtl.so");
  }
  std::string first_error;
  for (const std::string& candidate : candidates) {
    if (candidate.find('/') != std::string::npos &&
        !platform::RegularFileExists(candidate))
      continue;
    auto road = std::make_unique<LibraryRoad>();
    std::string why;
    if (road->Bind(candidate, &why)) return road;
    if (first_error.empty()) first_error = why;
  }
  *error = first_error.empty() ? "libOrvallineUtl.so not found" : first_error;
  return nullptr;
}

}  // namespace orv::ctl
