// Reads of the registry hive and the settings files, as the settings getters make them
// on every call: one open, read and parse of a small file. Goal: a getter well under
// 100 microseconds with a hive of a few dozen keys (an installed workstation has
// fewer than ten).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/settings.h"
#include "platform/registry.h"

namespace {

// A hive like an installed workstation's, padded with 40 more keys.
void FillHive() {
  orv::platform::RegistrySetText(orv::kLocalRegistryKey, "InstallDir", "/opt/orvalline/");
  orv::platform::RegistrySetText(orv::kLocalRegistryKey, "DataDir",
                                 "/var/lib/orvalline/");
  orv::platform::RegistrySetText(orv::kLocalRegistryKey, "Version", "1.2.3.4");
  orv::platform::RegistrySetDword(orv::kLocalRegistryKey, "DebugMode", 0);
  for (int i = 0; i < 40; ++i) {
    std::string key = "SOFTWARE\\Vendor\\Application" + std::to_string(i);
    orv::platform::RegistrySetText(key, "Version", "3.0." + std::to_string(i));
    orv::platform::RegistrySetText(key, "ExePath",
                                   "/opt/app" + std::to_string(i) + "/bin/app");
  }
}

void BM_RegistryGetText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orv::platform::RegistryGetText(orv::kLocalRegistryKey, "Version"));
  }
}
BENCHMARK(BM_RegistryGetText);

void BM_DataDirGetter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orv::DataDir(orv::InstallKey::kLocal));
}
BENCHMARK(BM_DataDirGetter);

void BM_RegistrySetDword(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    orv::platform::RegistrySetDword(orv::kLocalRegistryKey, "Counter", ++i);
  }
}
BENCHMARK(BM_RegistrySetDword);

void BM_ParseApsysInfo(benchmark::State& state) {
  std::vector<orv::ApsysInfoRecord> records(20);
  for (size_t i = 0; i < records.size(); ++i)
    records[i].name = "APSYS" + std::to_string(i);
  std::string content = orv::FormatApsysInfoIni(records);
  for (auto _ : state) benchmark::DoNotOptimize(orv::ParseApsysInfoIni(content));
}
BENCHMARK(BM_ParseApsysInfo);

}  // namespace

int main(int argc, char** argv) {
  std::string root =
      (std::filesystem::temp_directory_path() / "orv-regbench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("ORVALLINE_ROOT", root.c_str(), 1);
  FillHive();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
