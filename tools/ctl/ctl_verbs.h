// The verbs of orvallinectl over the client library: what each one asks, prints and
// answers with its exit status (0 done, 1 the operation failed, 2 bad usage).
//
// Text output is UTF-8. With --json the result goes to standard output as JSON and
// every text meant for people (confirmations, warnings) to standard error. Questions
// are read from the console's input one line at a time; no line (end of input) is
// the answer no.
#ifndef ORVALLINE_TOOLS_CTL_CTL_VERBS_H_
#define ORVALLINE_TOOLS_CTL_CTL_VERBS_H_

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/ctl/ctl_command.h"
#include "tools/ctl/utl_road.h"

namespace orv::ctl {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Console {
  std::ostream& out;
  std::ostream& err;
  std::function<std::optional<std::string>()> read_line;
};

// Runs a parsed command. `road` may be null for the verbs that need no library
// (help); a null road for any other verb is a failure.
int RunCommand(const Command& command, UtlRoad* road, Console& console);

// The whole program: parse, bind the library, run.
int RunOrvallinectl(const std::vector<std::string>& args, Console& console);

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_CTL_VERBS_H_
