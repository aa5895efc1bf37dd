// The machine root: checked, created only on request, never created on the way to a
// facility below it.
#include "platform/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

class MachineRootTest : public ::testing::Test {
 protected:
  void Point(const std::string& root) { setenv("ORVALLINE_ROOT", root.c_str(), 1); }

  ScopedMachineRoot outer_;  // holds the roots of the cases; restored at the end
};

TEST_F(MachineRootTest, CheckNamesTheRootAndWhatIsWrong) {
  outer_.WriteFile("file", "x");
  struct Case {
    std::string root;
    bool usable;
    uint32_t error;
    std::string problem;
  } cases[] = {
      {outer_.path(), true, 0, ""},
      {outer_.path() + "/", true, 0, ""},
      {outer_.path() + "/missing", false, kErrorPathNotFound,
       "machine root " + outer_.path() + "/missing (ORVALLINE_ROOT) does not exist"},
      {outer_.path() + "/file/below", false, kErrorPathNotFound,
       "machine root " + outer_.path() + "/file/below (ORVALLINE_ROOT) does not exist"},
      {outer_.path() + "/file", false, kErrorDirectory,
       "machine root " + outer_.path() + "/file (ORVALLINE_ROOT) is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Point(c.root);
    std::string problem;
    SetLastSystemError(0);
    EXPECT_EQ(CheckMachineRoot(&problem), c.usable);
    EXPECT_EQ(problem, c.problem);
    if (!c.usable) {
      EXPECT_EQ(LastSystemError(), c.error);
    }
  }
  // The system layout needs no folder of ours.
  unsetenv("ORVALLINE_ROOT");
  EXPECT_TRUE(CheckMachineRoot());
}

TEST_F(MachineRootTest, FacilitiesNeverCreateAMissingRoot) {
  const std::string missing = outer_.path() + "/mistyped";
  Point(missing);
  for (Facility facility : {Facility::kRegistry, Facility::kPipes, Facility::kMutexes,
                            Facility::kLmhosts, Facility::kStartupFolder, Facility::kTemp,
                            Facility::kEventLog, Facility::kDebugLog}) {
    EXPECT_EQ(FacilityPath(facility).rfind(missing + "/", 0), 0u);
  }
  // Writers fail instead of setting a computer up by accident.
  EXPECT_FALSE(RegistrySetText("SOFTWARE\\Vendor", "A", "x"));
  DebugOutput("goes to standard error only");
  EXPECT_FALSE(fs::exists(missing));

  // Created on request; then its facilities are created on first use.
  ASSERT_TRUE(CreateMachineRoot());
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_TRUE(fs::is_directory(FacilityPath(Facility::kPipes)));
  EXPECT_EQ(fs::status(FacilityPath(Facility::kPipes)).permissions() & fs::perms::all,
            fs::perms::all);
  EXPECT_TRUE(RegistrySetText("SOFTWARE\\Vendor", "A", "x"));
  EXPECT_TRUE(CreateMachineRoot());  // exists already
}

}  // namespace
}  // namespace orv::platform
