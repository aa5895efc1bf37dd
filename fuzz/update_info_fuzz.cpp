// Feeds arbitrary bytes as the server's UpdateInfo.ini and loads the update store from
// it. What loads must keep the store's order rules, save, and load back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/file_utils.h"
#include "fuzz/fuzz_support.h"
#include "platform/cp932.h"
#include "server/update_store.h"

namespace {

using orv::fuzz::Check;

std::string Listing(const orv::UpdateStore& store) {
  std::string text;
  for (const orv::UpdateApsys& apsys : store.apsys_list()) {
    text += apsys.apsys_name + "|" + apsys.folder_name + "|";
    for (const orv::UpdateModule& module : apsys.modules) {
      text += module.file_name + ":" + std::to_string(orv::VersionKey(module.target)) +
              "-" + std::to_string(orv::VersionKey(module.after)) + ":" +
              std::to_string(module.notation) + std::to_string(module.division) + ",";
    }
    text += ";";
  }
  return text;
}

void CheckRules(const orv::UpdateStore& store) {
  const auto& list = store.apsys_list();
  for (size_t i = 0; i < list.size(); ++i) {
    Check(!list[i].apsys_name.empty());
    Check(orv::cp932::IsPlainFileName(list[i].folder_name));
    for (size_t j = i + 1; j < list.size(); ++j) {
      Check(!orv::cp932::EqualsNoCase(list[i].apsys_name, list[j].apsys_name));
    }
    const auto& modules = list[i].modules;
    for (size_t m = 1; m < modules.size(); ++m) {
      Check(orv::VersionKey(modules[m - 1].after) < orv::VersionKey(modules[m].after));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    orv::FileCalls calls;
    calls.pause = [](uint32_t) {};
    static orv::ScopedFileCallsForTesting no_pauses(calls);
    return orv::fuzz::MachineRoot() + "/data/Update/";
  }();
  // Module files that hand-written definitions may name. A load removes the files its
  // definitions do not list, so they are put back before every input: without them no
  // input would reach the paths of a listed module whose file exists.
  for (const char* module : {"PALVEX/palvex-3.3.exe", "PALVEX/palvex-3.4.exe",
                             "KRN/k.exe", "A/a.exe", "_/x"}) {
    const std::string module_path = folder + module;
    if (access(module_path.c_str(), F_OK) != 0)
      orv::fuzz::WriteFile(module_path, "module");
  }
  const std::string path = folder + "UpdateInfo.ini";
  orv::fuzz::WriteFile(path, orv::fuzz::AsText(data, size));
  orv::UpdateStore store;
  store.Load(path);
  CheckRules(store);
  if (!store.Save()) return 0;
  orv::UpdateStore again;
  again.Load(path);
  Check(Listing(again) == Listing(store));
  return 0;
}
