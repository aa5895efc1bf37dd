// The systemd unit of a service, checked by systemd's own tools (which work on unit
// files without a running systemd): it must verify, keep odd paths intact, and stay
// at a low exposure level.
#include "platform/service_systemd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

bool HaveSystemdAnalyze() {
  return std::system("command -v systemd-analyze >/dev/null") == 0;
}

std::string RunAndRead(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  *status = pclose(pipe);
  return output;
}

class SystemdUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvalline-unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes the unit for a program at `program` (made executable) and returns its path.
  std::string WriteUnit(const std::string& program) {
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    ServiceConfig config;
    config.name = "OrvallineServerService";
    config.display_name = "Tarsel Brouck Orvalline Server Service";
    config.image_path = program;  // ASCII: CP932 and UTF-8 agree
    config.writable_folders = {folder_ + "/data 50%/"};
    const std::string unit = folder_ + "/OrvallineServerService.service";
    std::ofstream(unit) << systemd::UnitFileText(config);
    return unit;
  }

  std::string folder_;
};

TEST_F(SystemdUnitTest, VerifiesWithOddPathsKept) {
  const std::string unit = WriteUnit(folder_ + "/in stall/bin/Orvalline 100% Server");
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("User=orvalline\n"), std::string::npos);
  EXPECT_NE(
      text.find("ExecStart=\"" + folder_ + "/in stall/bin/Orvalline 100%% Server\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("-\"" + folder_ + "/data 50%%/\""), std::string::npos) << text;
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "no systemd-analyze";
  int status = -1;
  std::string output = RunAndRead(
      "cd '" + folder_ + "' && systemd-analyze verify ./OrvallineServerService.service",
      &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("Unknown"), std::string::npos) << output;
}

TEST_F(SystemdUnitTest, ExposureStaysLow) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "no systemd-analyze";
  const std::string unit = WriteUnit(folder_ + "/bin/OrvallineServer");
  int status = -1;
  std::string output = RunAndRead("cd '" + folder_ +
                                      "' && systemd-analyze security --offline=true "
                                      "./OrvallineServerService.service",
                                  &status);
  const std::string marker =
      "Overall exposure level for OrvallineServerService.service: ";
  size_t at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  const double exposure = std::strtod(output.c_str() + at + marker.size(), nullptr);
  // What the server needs (network, a data folder, home folders to read update
  // programs from) puts it at 1.5; anything above 2.0 means a protection was lost.
  EXPECT_LE(exposure, 2.0) << output;
  std::printf("systemd exposure level: %.1f\n", exposure);
}

}  // namespace
}  // namespace orv::platform
