// A fresh machine root for tests: a new temporary folder named by ORVALLINE_ROOT for
// the object's lifetime, removed with everything in it afterwards. The previous value
// of ORVALLINE_ROOT is restored. Not thread-safe (it changes the environment); create
// it before starting threads or child processes.
#ifndef ORVALLINE_PLATFORM_SCOPED_MACHINE_ROOT_H_
#define ORVALLINE_PLATFORM_SCOPED_MACHINE_ROOT_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orv::platform {

class ScopedMachineRoot {
 public:
  ScopedMachineRoot() {
    if (const char* old = std::getenv("ORVALLINE_ROOT")) previous_ = old;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvalline-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    setenv("ORVALLINE_ROOT", path_.c_str(), 1);
  }
  ~ScopedMachineRoot() {
    if (previous_) {
      setenv("ORVALLINE_ROOT", previous_->c_str(), 1);
    } else {
      unsetenv("ORVALLINE_ROOT");
    }
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::string& path() const { return path_; }

  // Whole content of a file below the root ("" when missing).
  std::string ReadFile(const std::string& relative) const {
    std::ifstream in(path_ + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::path file = path_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }

 private:
  std::optional<std::string> previous_;
  std::string path_;
};

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_SCOPED_MACHINE_ROOT_H_
