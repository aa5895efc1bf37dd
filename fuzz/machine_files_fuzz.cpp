// Feeds arbitrary bytes as the registry hive or the LMHOSTS file of a machine root
// (the first byte chooses), then reads and writes through the public readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/lmhosts.h"
#include "platform/registry.h"

namespace {

using orv::fuzz::Check;

void Hive(std::string_view bytes) {
  orv::fuzz::WriteFile(orv::platform::RegistryHivePath(), bytes);
  const char* keys[] = {"SOFTWARE\\Tarsel-Brouck\\OrvallineServer",
                        "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal",
                        "SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "SOFTWARE"};
  // Each read parses the whole hive again: one text and one number per key reach
  // every path of the reader.
  for (const char* key : keys) {
    orv::platform::RegistryGetText(key, "DataDir");
    orv::platform::RegistryGetDword(key, "Port");
  }
  // A write keeps what it did not touch readable, and reads back what it wrote.
  if (orv::platform::RegistrySetText("SOFTWARE\\Fuzz", "Value", "written")) {
    std::optional<std::string> back =
        orv::platform::RegistryGetText("SOFTWARE\\Fuzz", "Value");
    Check(back && *back == "written");
  }
}

void Lmhosts(std::string_view bytes) {
  orv::fuzz::WriteFile(orv::fuzz::MachineRoot() + "/etc/lmhosts", bytes);
  std::vector<orv::platform::LmhostsEntry> entries = orv::platform::ReadLmhostsEntries();
  for (const orv::platform::LmhostsEntry& entry : entries) {
    Check(!entry.address.empty() && !entry.name.empty());
  }
  Check(orv::platform::LmhostsComputerNames().size() <= entries.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::fuzz::MachineRoot();
  if (size == 0) return 0;
  const std::string_view bytes = orv::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Hive(bytes);
  } else {
    Lmhosts(bytes);
  }
  return 0;
}
