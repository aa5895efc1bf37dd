/*
 * Fills MonitorData from the client library while keeping each list free of case-insensitive
 * duplicates. FetchMonitorData clears the data and stops if the library is unbound. In local mode
 * it first asks for a sync and records the library's message on failure. It then lists the clients
 * and each client's application systems, and in server mode the store's systems and their update
 * modules. Each library array sits in a LibraryArray that frees it with std::free when its scope
 * ends; names are read from fixed-width fields, and empty ones are skipped.
 */
#include "monitor/core/monitor_data.h"

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "monitor/core/utl_library.h"
#include "platform/cp932.h"

namespace orv::monitor {
namespace {

// Frees an array the library handed over.
template <typename T>
struct LibraryArray {
  // count and items are written by the library call through their addresses.
  int32_t count = 0;
  T* items = nullptr;
  ~LibraryArray() { std::free(items); }
  // size() is 0 for a null array or a negative count, so the loops never index a missing array.
  int32_t size() const { return items == nullptr || count < 0 ? 0 : count; }
};

std::string FieldText(const char* field, size_t size) {
  // A field that ReadField rejects reads as empty, and every caller skips empty names.
  return cp932::ReadField(field, size).value_or(std::string());
}

void FetchClientApsys(const CUtlLibrary& library, bool server_mode, MonitorClient* client,
                      const char* client_field) {
  LibraryArray<ApsysVersionRecord> records;
  uint32_t result = server_mode ? library.ZUNQ_ServerGetClientApsysList(
                                      client_field, &records.count, &records.items)
                                : library.ZUNQ_LocalGetServerClientApsysList(
                                      client_field, &records.count, &records.items);
  // A failed call leaves the client's systems as they were; records is still freed by its
  // destructor.
  if (result != 0) return;
  for (int32_t i = 0; i < records.size(); ++i) {
    const ApsysVersionRecord& record = records.items[i];
    std::string name = FieldText(record.name, sizeof record.name);
    if (name.empty()) continue;
    // AddApsys drops a later record of the same name, so the first one stays.
    client->AddApsys({name,
                      {record.versionHigh, record.versionLow},
                      record.notation,
                      record.division});
  }
}

void FetchClients(const CUtlLibrary& library, bool server_mode, MonitorData* data) {
  LibraryArray<ClientListElement> clients;
  uint32_t result =
      server_mode ? library.ZUNQ_ServerGetClientList(&clients.count, &clients.items)
                  : library.ZUNQ_LocalGetServerClientList(&clients.count, &clients.items);
  if (result != 0) return;
  // Thousands of workstations: names are looked up through an index (by the folded
  // name, as FindOrAddClient compares them) instead of a scan per name.
  std::unordered_map<std::string, size_t> index;
  // The index is seeded from clients already present; inside FetchMonitorData the list was just
  // cleared, so it starts empty there.
  for (size_t i = 0; i < data->clients.size(); ++i) {
    index.emplace(cp932::NameKey(data->clients[i].name), i);
  }
  for (int32_t i = 0; i < clients.size(); ++i) {
    const ClientListElement& element = clients.items[i];
    std::string name = FieldText(element.name, sizeof element.name);
    if (name.empty()) continue;
    // The current size is offered as the slot. For a new key, the slot is the position of the
    // client about to be pushed; for a known key, it points at the earlier client, so a name
    // repeated in another letter case merges into the first spelling.
    auto [slot, added] = index.emplace(cp932::NameKey(name), data->clients.size());
    if (added) data->clients.push_back({name, {}});
    // The reference is taken after any push_back, so a reallocation cannot invalidate it while the
    // systems are fetched.
    MonitorClient& client = data->clients[slot->second];
    // The request field is the listed name, NUL-terminated within its width.
    char field[ZUNQ_CLIENT_NAME_SIZE] = {};
    cp932::WriteField(field, sizeof field, name);
    FetchClientApsys(library, server_mode, &client, field);
  }
}

void FetchUpdates(const CUtlLibrary& library, MonitorData* data) {
  LibraryArray<ApsysListElement> systems;
  if (library.ZUNQ_ServerGetApsysList(&systems.count, &systems.items) != 0) return;
  for (int32_t i = 0; i < systems.size(); ++i) {
    std::string name = FieldText(systems.items[i].name, sizeof systems.items[i].name);
    if (name.empty()) continue;
    // A store system listed twice, in any letter case, shares one entry.
    MonitorApsysUpdates& entry = data->FindOrAddApsysUpdates(name);
    char field[ZUNQ_APSYS_NAME_SIZE] = {};
    cp932::WriteField(field, sizeof field, name);
    LibraryArray<UpdateModuleRecord> modules;
    // A failing module list leaves the system listed with no updates and moves on to the next one.
    if (library.ZUNQ_ServerGetApsysUpdateList(field, &modules.count, &modules.items) != 0)
      continue;
    for (int32_t m = 0; m < modules.size(); ++m) {
      const UpdateModuleRecord& record = modules.items[m];
      std::string file_name = FieldText(record.fileName, sizeof record.fileName);
      if (file_name.empty()) continue;
      // AddUpdate keeps the first module of each file name, ignoring letter case.
      entry.AddUpdate({file_name,
                       {record.applicableVersionHigh, record.applicableVersionLow},
                       {record.updatedVersionHigh, record.updatedVersionLow},
                       record.notation,
                       record.division});
    }
  }
}

}  // namespace

const MonitorClientApsys* MonitorClient::FindApsys(std::string_view apsys_name) const {
  for (const MonitorClientApsys& entry : apsys) {
    // Returns a pointer into apsys; a later AddApsys may reallocate the vector and invalidate it.
    if (cp932::EqualsNoCase(entry.name, apsys_name)) return &entry;
  }
  return nullptr;
}

bool MonitorClient::AddApsys(const MonitorClientApsys& entry) {
  if (FindApsys(entry.name) != nullptr) return false;
  apsys.push_back(entry);
  return true;
}

bool MonitorApsysUpdates::AddUpdate(const MonitorUpdate& update) {
  for (const MonitorUpdate& listed : updates) {
    if (cp932::EqualsNoCase(listed.file_name, update.file_name)) return false;
  }
  updates.push_back(update);
  return true;
}

// A linear scan; the returned reference becomes invalid once another client is appended.
MonitorClient& MonitorData::FindOrAddClient(std::string_view name) {
  for (MonitorClient& client : clients) {
    if (cp932::EqualsNoCase(client.name, name)) return client;
  }
  clients.push_back({std::string(name), {}});
  return clients.back();
}

MonitorApsysUpdates& MonitorData::FindOrAddApsysUpdates(std::string_view name) {
  for (MonitorApsysUpdates& entry : apsys_updates) {
    if (cp932::EqualsNoCase(entry.name, name)) return entry;
  }
  apsys_updates.push_back({std::string(name), {}});
  return apsys_updates.back();
}

std::vector<std::string> MonitorData::DistinctApsysNames() const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // folded names, as EqualsNoCase compares
  for (const MonitorClient& client : clients) {
    for (const MonitorClientApsys& entry : client.apsys) {
      // seen holds folded NameKey values, so names differing only in case count once, and the
      // first spelling is kept.
      if (seen.insert(cp932::NameKey(entry.name)).second) names.push_back(entry.name);
    }
  }
  return names;
}

FetchOutcome FetchMonitorData(const CUtlLibrary& library, bool server_mode,
                              MonitorData* data) {
  FetchOutcome outcome;
  // Clearing comes before the bound check, so an unbound library yields empty lists, not stale
  // ones.
  data->clients.clear();
  data->apsys_updates.clear();
  if (!library.IsBound()) return outcome;
  // A failed sync is reported but does not stop the fetch; the lists are still requested.
  if (!server_mode && library.ZUNQ_LocalSyncToServer() != 0) {
    outcome.sync_failure_message = library.LastErrorMessage();
  }
  FetchClients(library, server_mode, data);
  // The update store is read only in server mode.
  if (server_mode) FetchUpdates(library, data);
  return outcome;
}

}  // namespace orv::monitor
