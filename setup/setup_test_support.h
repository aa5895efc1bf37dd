// Test support for the setup library: the built libSetupOrvallineUtl.so bound at run
// time by path as installers bind it, and a computer (machine root) with Orvalline
// "installed": an install folder whose programs link to the build's, a data folder and
// the registry values an installer writes.
#ifndef ORVALLINE_SETUP_SETUP_TEST_SUPPORT_H_
#define ORVALLINE_SETUP_SETUP_TEST_SUPPORT_H_

#include <dlfcn.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/test_support.h"
#include "setup/SetupOrvallineUtl.h"

namespace orv::setup::testing {

namespace fs = std::filesystem;

inline constexpr char kServerKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer";
inline constexpr char kLocalKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal";
inline constexpr char kNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";
inline constexpr char kEventParent[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

#define ORV_SETUP_EXPORTS(X)     \
  X(SOCommonStart)               \
  X(SOCommonEnd)                 \
  X(SOCommonGetLastErrorCode)    \
  X(SOCommonGetLastExErrorCode)  \
  X(SOCommonGetLastErrorMessage) \
  X(SOCommonCompareVersion)      \
  X(SOCommonCheckServerName)     \
  X(SOServerInstallService)      \
  X(SOServerUninstallService)    \
  X(SOServerMaintenanceService)  \
  X(SOServerIsActive)            \
  X(SOServerStartService)        \
  X(SOServerEndService)          \
  X(SOServerAppendUpdate)        \
  X(SOLocalInstallService)       \
  X(SOLocalUninstallService)     \
  X(SOLocalMaintenanceService)   \
  X(SOLocalIsActive)             \
  X(SOLocalStartService)         \
  X(SOLocalEndService)           \
  X(SOLocalPutApsysRegistryKey)  \
  X(SOLocalGetServerName)        \
  X(SOLocalPutServerName)        \
  X(SOLocalSelectServerDialog)

inline std::string SetupLibraryPath() {
  return ORV_BUILD_DIR "/lib/libSetupOrvallineUtl.so";
}

// The setup library loaded from `path`, each export through a pointer of its type.
struct SetupApi {
#define ORV_SETUP_POINTER(name) decltype(&::name) name = nullptr;
  ORV_SETUP_EXPORTS(ORV_SETUP_POINTER)
#undef ORV_SETUP_POINTER
  void* handle = nullptr;
  std::vector<std::string> missing;

  static std::unique_ptr<SetupApi> Load(const std::string& path = SetupLibraryPath()) {
    auto api = std::make_unique<SetupApi>();
    api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api->handle == nullptr) return nullptr;
#define ORV_SETUP_BIND(name)                                                  \
  api->name = reinterpret_cast<decltype(&::name)>(dlsym(api->handle, #name)); \
  if (api->name == nullptr) api->missing.push_back(#name);
    ORV_SETUP_EXPORTS(ORV_SETUP_BIND)
#undef ORV_SETUP_BIND
    return api;
  }
  // Left loaded: a library with Qt inside is not unloaded safely mid-process.
};

// A computer with Orvalline installed in `root/opt/`: bin/ links to the build's
// programs, lib/ to its libraries, share/ERRORMSG exists; the data folders are
// root/data/server/ and root/data/local/.
class InstalledComputer {
 public:
  InstalledComputer() {
    install_ = root_.path() + "/opt/";
    fs::create_directories(install_ + "bin");
    fs::create_directories(install_ + "share");
    fs::create_directories(root_.path() + "/data/server");
    fs::create_directories(root_.path() + "/data/local");
    for (const char* program :
         {"OrvallineServer", "OrvallineLocal", "OrvallineUpdater"}) {
      std::error_code ignored;
      fs::create_symlink(std::string(ORV_BUILD_DIR "/bin/") + program,
                         install_ + "bin/" + program, ignored);
    }
    std::ofstream(install_ + "share/ERRORMSG") << "messages\n";
    platform::RegistrySetText(kServerKey, "InstallDir", install_);
    platform::RegistrySetText(kServerKey, "DataDir", root_.path() + "/data/server/");
    platform::RegistrySetText(kLocalKey, "InstallDir", install_);
    platform::RegistrySetText(kLocalKey, "DataDir", root_.path() + "/data/local/");
    platform::RegistrySetText(kLocalKey, "ApName", "OrvallineLocal");
    platform::RegistrySetDword(kNetworkKey, "Port", orv::testing::PickFreePort());
  }
  ~InstalledComputer() {
    // Whatever a failed test left running in this root must not outlive it.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream environ(entry.path() / "environ");
      std::string variable;
      while (std::getline(environ, variable, '\0')) {
        if (variable == "ORVALLINE_ROOT=" + root_.path() &&
            std::stoi(name) != static_cast<int>(getpid()))
          kill(std::stoi(name), SIGKILL);
      }
    }
  }

  const std::string& path() const { return root_.path(); }
  const std::string& install() const { return install_; }
  std::string Read(const std::string& relative) const { return root_.ReadFile(relative); }
  void Write(const std::string& relative, const std::string& content) const {
    root_.WriteFile(relative, content);
  }

 private:
  platform::ScopedMachineRoot root_;
  std::string install_;
};

}  // namespace orv::setup::testing

#endif  // ORVALLINE_SETUP_SETUP_TEST_SUPPORT_H_
