// OrvallineUpdater: applies an update the agent has downloaded.
#include <string>
#include <vector>

#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "updater/updater.h"

// Converts each UTF-8 argument to CP932 text, parses them with ParseUpdaterArguments and runs
// RunUpdater. A failed conversion or parse is written to the debug output and ends with
// kUpdaterBadArguments, and every exit path returns through ReportExitCode.
int main(int argc, char** argv) {
  using orv::updater::kUpdaterBadArguments;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string text;
    if (!orv::cp932::FromUtf8(argv[i], &text)) {
      orv::platform::DebugOutput("OrvallineUpdater: an argument is not CP932 text");
      return orv::platform::ReportExitCode(kUpdaterBadArguments);
    }
    arguments.push_back(std::move(text));
  }
  std::string error;
  std::optional<orv::updater::UpdaterArguments> parsed =
      orv::updater::ParseUpdaterArguments(arguments, &error);
  if (!parsed) {
    orv::platform::DebugOutput("OrvallineUpdater: " + error);
    return orv::platform::ReportExitCode(kUpdaterBadArguments);
  }
  return orv::platform::ReportExitCode(orv::updater::RunUpdater(*parsed));
}
