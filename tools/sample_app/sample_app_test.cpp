// The sample application without an agent: which application-system name it starts
// under (given, from the environment, or the embedded one) and its refusals of bad
// arguments.
#include "tools/sample_app/sample_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scoped_machine_root.h"

namespace orv::tools {
namespace {

struct Case {
  std::vector<std::string> arguments;
  std::optional<std::string> environment_name;  // ORVALLINE_SAMPLE_APSYS
  int exit_status;
  std::string out_prefix;  // empty: nothing on out
};

TEST(SampleAppTest, StartsUnderTheGivenEnvironmentOrEmbeddedName) {
  // No agent runs in the fresh machine root, so every start is refused with a line
  // that names the application system the start was asked for.
  platform::ScopedMachineRoot root;
  const Case cases[] = {
      {{}, std::nullopt, 1, "PALVEX: cannot start: "},
      {{}, "", 1, "PALVEX: cannot start: "},
      {{}, "CAD", 1, "CAD: cannot start: "},
      {{"--hold-ms", "5"}, "CAD", 1, "CAD: cannot start: "},
      {{"DRAW"}, "CAD", 1, "DRAW: cannot start: "},
      {{"DRAW", "--version-key", "SOFTWARE\\Draw"},
       std::nullopt,
       1,
       "DRAW: cannot start: "},
      // Bad arguments stay refused whatever the default name.
      {{"DRAW", "CAD"}, std::nullopt, 2, ""},
      {{"--hold-ms", "x"}, std::nullopt, 2, ""},
      {{"--hold-ms"}, std::nullopt, 2, ""},
      {{"--unknown"}, "CAD", 2, ""},
  };
  for (const Case& c : cases) {
    if (c.environment_name) {
      setenv("ORVALLINE_SAMPLE_APSYS", c.environment_name->c_str(), 1);
    } else {
      unsetenv("ORVALLINE_SAMPLE_APSYS");
    }
    std::ostringstream out, err;
    std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(RunSampleApp(c.arguments, out, err), c.exit_status) << label;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(out.str(), "") << label;
      EXPECT_EQ(err.str().rfind("usage: orvalline-sample-app", 0), 0u) << label;
    } else {
      EXPECT_EQ(out.str().rfind(c.out_prefix, 0), 0u) << label << ": " << out.str();
      EXPECT_EQ(out.str().find('\n'), out.str().size() - 1) << label;
      // The line names the computer (machine root) where the agent was looked for.
      EXPECT_NE(out.str().find("(agent pipe " + root.path() + "/run/pipe/ZUNQ_LOCAL)"),
                std::string::npos)
          << out.str();
      EXPECT_EQ(err.str(), "") << label;
    }
  }
  unsetenv("ORVALLINE_SAMPLE_APSYS");
}

TEST(SampleAppTest, AMissingMachineRootIsNamedAndNotCreated) {
  platform::ScopedMachineRoot root;
  const std::string missing = root.path() + "/mistyped";
  setenv("ORVALLINE_ROOT", missing.c_str(), 1);
  std::ostringstream out, err;
  EXPECT_EQ(RunSampleApp({"CAD"}, out, err), 1);
  EXPECT_EQ(out.str(), "CAD: cannot start: machine root " + missing +
                           " (ORVALLINE_ROOT) does not exist (agent pipe " + missing +
                           "/run/pipe/ZUNQ_LOCAL)\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace orv::tools
