// Save and load of the update store's UpdateInfo.ini with 100 and 300 modules (ten
// modules per application system), beside the way they used to work: one profile
// call per value, each reading the whole file again and each write rewriting it and
// flushing it to disk, which makes both grow with the square of the store. The store
// does both under the server's request lock (a save after every AppendUpdate and
// RemoveUpdate, a load at start), so the goal is a few milliseconds at 300 modules.
//
// Run: <build>/bench/profile_bench. The files live in a temporary folder removed at
// the end. The per-value runs take seconds each and run once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "common/digest.h"
#include "common/file_utils.h"
#include "platform/file_system.h"
#include "platform/profile.h"
#include "platform/scoped_machine_root.h"
#include "server/update_store.h"

namespace {

namespace p = orv::platform;

constexpr int kModulesPerSystem = 10;

// A store of `modules` registered modules with their files on disk.
struct StoreFiles {
  std::string update_folder;
  std::string info_path;
  std::unique_ptr<orv::UpdateStore> store;
};

p::ScopedMachineRoot& Root() {
  static p::ScopedMachineRoot root;
  return root;
}

StoreFiles& FilesFor(int modules) {
  static std::map<int, StoreFiles> made;
  auto found = made.find(modules);
  if (found != made.end()) return found->second;
  StoreFiles& files = made[modules];
  files.update_folder = Root().path() + "/store" + std::to_string(modules) + "/Update/";
  files.info_path = files.update_folder + "UpdateInfo.ini";
  files.store = std::make_unique<orv::UpdateStore>(files.update_folder, files.info_path);
  for (int m = 0; m < modules; ++m) {
    const std::string name = "APSYS-" + std::to_string(m / kModulesPerSystem);
    orv::UpdateApsys& apsys = files.store->FindOrCreateApsys(name, {});
    const std::string file_name = "update" + std::to_string(m) + ".exe";
    const std::string path = files.store->ModulePath(apsys, file_name);
    Root().WriteFile(path.substr(Root().path().size() + 1), "module");
    orv::UpdateModule module;
    module.file_name = file_name;
    orv::ReadFileStatus(path, &module.file_status);
    module.target = {static_cast<uint32_t>(m), 0};
    module.after = {static_cast<uint32_t>(m + 1), 0};
    apsys.PutModule(std::move(module));
  }
  return files;
}

std::string ReadText(const std::string& path) {
  std::string text;
  p::ReadWholeFile(path, &text);
  return text;
}

// The save as it used to be: one WriteProfileText per value into "<file>.new", then
// the rename.
bool SaveValueByValue(const orv::UpdateStore& store) {
  const std::string temp = store.update_info_path() + ".new";
  if (!orv::DeleteFileRetry(temp)) return false;
  bool ok = true;
  auto write = [&](const std::string& section, const char* key,
                   const std::string& value) {
    if (ok) ok = p::WriteProfileText(temp, section, key, value);
  };
  const auto& systems = store.apsys_list();
  write("APSYS", "COUNT", std::to_string(systems.size()));
  for (size_t i = 0; i < systems.size(); ++i) {
    const std::string section = "APSYS" + std::to_string(i + 1);
    write(section, "NAME", systems[i].apsys_name);
    write(section, "DIR", systems[i].folder_name);
    write(section, "UPDATECOUNT", std::to_string(systems[i].modules.size()));
    for (size_t j = 0; j < systems[i].modules.size(); ++j) {
      const orv::UpdateModule& module = systems[i].modules[j];
      const std::string module_section = section + "_UPDATE" + std::to_string(j + 1);
      write(module_section, "FILE", module.file_name);
      write(module_section, "TGTVERMS", std::to_string(module.target.versionHigh));
      write(module_section, "TGTVERLS", std::to_string(module.target.versionLow));
      write(module_section, "AFTVERMS", std::to_string(module.after.versionHigh));
      write(module_section, "AFTVERLS", std::to_string(module.after.versionLow));
      write(module_section, "VERNOTATION", std::to_string(module.notation));
      write(module_section, "VERDIVISION", std::to_string(module.division));
    }
  }
  return ok && p::MovePath(temp, store.update_info_path(), true);
}

// The reads of the load as it used to be: one GetProfileText per value (the checks
// between them cost nothing beside the reads and are left out). Returns the number of
// modules whose file status was read.
int LoadValueByValue(const std::string& file, const std::string& update_folder) {
  auto read = [&](const std::string& section, const char* key) {
    return p::GetProfileText(file, section, key, "", orv::kProfileValueBufferSize);
  };
  benchmark::DoNotOptimize(p::GetProfileSectionNames(file));
  int modules = 0;
  const int systems = std::atoi(read("APSYS", "COUNT").c_str());
  for (int i = 1; i <= systems; ++i) {
    const std::string section = "APSYS" + std::to_string(i);
    benchmark::DoNotOptimize(read(section, "NAME"));
    const std::string folder = read(section, "DIR");
    const int count = std::atoi(read(section, "UPDATECOUNT").c_str());
    for (int j = 1; j <= count; ++j) {
      const std::string module_section = section + "_UPDATE" + std::to_string(j);
      const std::string file_name = read(module_section, "FILE");
      for (const char* key : {"TGTVERMS", "TGTVERLS", "AFTVERMS", "AFTVERLS",
                              "VERNOTATION", "VERDIVISION"}) {
        benchmark::DoNotOptimize(read(module_section, key));
      }
      orv::FileStatusRecord status;
      if (orv::ReadFileStatus(update_folder + folder + "/" + file_name, &status)) {
        ++modules;
      }
    }
  }
  return modules;
}

void BM_StoreSave(benchmark::State& state) {
  StoreFiles& files = FilesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!files.store->Save()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_StoreSave)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_StoreLoad(benchmark::State& state) {
  StoreFiles& files = FilesFor(static_cast<int>(state.range(0)));
  if (!files.store->Save()) state.SkipWithError("save failed");
  size_t loaded = 0;
  for (auto _ : state) {
    orv::UpdateStore store;
    store.Load(files.info_path);
    loaded = 0;
    for (const orv::UpdateApsys& apsys : store.apsys_list()) {
      loaded += apsys.modules.size();
    }
  }
  if (loaded != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("the load did not give every module back");
  }
}
BENCHMARK(BM_StoreLoad)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_StoreSaveValueByValue(benchmark::State& state) {
  StoreFiles& files = FilesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!SaveValueByValue(*files.store)) state.SkipWithError("save failed");
  }
  // Both ways write the same bytes.
  const std::string by_value = ReadText(files.info_path);
  if (!files.store->Save() || ReadText(files.info_path) != by_value) {
    state.SkipWithError("the two saves wrote different files");
  }
}
BENCHMARK(BM_StoreSaveValueByValue)
    ->Arg(100)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StoreLoadValueByValue(benchmark::State& state) {
  StoreFiles& files = FilesFor(static_cast<int>(state.range(0)));
  if (!files.store->Save()) state.SkipWithError("save failed");
  int loaded = 0;
  for (auto _ : state) loaded = LoadValueByValue(files.info_path, files.update_folder);
  if (loaded != state.range(0)) state.SkipWithError("not every module was read");
}
BENCHMARK(BM_StoreLoadValueByValue)
    ->Arg(100)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Registration of a 128 MiB module (AppendUpdate, overwriting the same module each
// time) beside its parts: the copy into the store alone, and one read of the copy
// with its SHA-256. Registration should cost the copy plus at most that one read.
constexpr size_t kRegisteredModuleSize = size_t{128} << 20;

struct Registration {
  std::string source;
  std::string copy;
  std::unique_ptr<orv::UpdateStore> store;
};

Registration& RegistrationFiles() {
  static Registration made = [] {
    Registration files;
    const std::string folder = Root().path() + "/register/Update/";
    files.source = Root().path() + "/register/source.bin";
    files.copy = Root().path() + "/register/copy.bin";
    std::string bytes(kRegisteredModuleSize, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    Root().WriteFile("register/source.bin", bytes);
    files.store = std::make_unique<orv::UpdateStore>(folder, folder + "UpdateInfo.ini");
    return files;
  }();
  return made;
}

void BM_RegisterModule(benchmark::State& state) {
  Registration& files = RegistrationFiles();
  orv::AppendUpdateFields fields;
  fields.apsys_name = "CAD";
  fields.target = {1, 0};
  fields.after = {2, 0};
  fields.source_path = files.source;
  fields.overwrite = true;
  for (auto _ : state) {
    if (files.store->AppendUpdate(fields, [] {}).code != 0) {
      state.SkipWithError("AppendUpdate failed");
      break;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kRegisteredModuleSize));
}
BENCHMARK(BM_RegisterModule)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopyModule(benchmark::State& state) {
  Registration& files = RegistrationFiles();
  for (auto _ : state) {
    if (!orv::CopyFileRetry(files.source, files.copy, false)) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kRegisteredModuleSize));
}
BENCHMARK(BM_CopyModule)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashModule(benchmark::State& state) {
  Registration& files = RegistrationFiles();
  orv::CopyFileRetry(files.source, files.copy, false);
  orv::Sha256Digest digest{};
  for (auto _ : state) {
    if (!orv::Sha256File(files.copy, &digest)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kRegisteredModuleSize));
}
BENCHMARK(BM_HashModule)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv::bench::MeanTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double registration = 0, copy = 0, hash = 0;
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("BM_RegisterModule", 0) == 0) registration = time;
    if (name.rfind("BM_CopyModule", 0) == 0) copy = time;
    if (name.rfind("BM_HashModule", 0) == 0) hash = time;
  }
  // What registration costs beyond the copy, in reads-with-digest of the module.
  if (registration > 0 && copy > 0 && hash > 0) {
    orv::bench::ReportGoal("128 MiB registration beyond the copy, in reads of the module",
                           (registration - copy) / hash, true, 1.1);
  }
  return 0;
}
