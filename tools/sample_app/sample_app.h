// orvalline-sample-app: the smallest application of an application system. It
// announces its start to the local agent (ZUNQ_LocalStartAp), shows its installed
// version, and announces its end (ZUNQ_LocalEndAp); when the agent answers that an
// update of the application has begun, it says so and ends at once, as applications
// of the system do.
//
// Usage: orvalline-sample-app [NAME] [--version-key KEY] [--version-value VALUE]
//                                    [--hold-ms N]
//   NAME            application-system name as registered with the agent; without
//                   it (the updater restarts an application without arguments) the
//                   name is ORVALLINE_SAMPLE_APSYS when set, else "PALVEX"
//   --version-key   registry key (below HKEY_LOCAL_MACHINE) of the version text;
//                   without NAME it defaults to "SOFTWARE\Demo\" + the name
//   --version-value value name of the version text (default "Version")
//   --hold-ms       stay running N milliseconds between start and end
//
// Output lines (UTF-8) on `out`:
//   "NAME: started, version V"        (V from the registry, or "unknown")
//   "NAME: ended"
//   "NAME: an update is running; the application ends"     (answer 8012)
//   "NAME: cannot start: CODE (EXTENDED) MESSAGE"           (any other failure)
// Exit status: 0 after a normal run and after an update began, 1 when the agent
// refused the start, 2 for bad arguments.
#ifndef ORVALLINE_TOOLS_SAMPLE_APP_SAMPLE_APP_H_
#define ORVALLINE_TOOLS_SAMPLE_APP_SAMPLE_APP_H_

#include <ostream>
#include <string>
#include <vector>

namespace orv::tools {

// Runs the application with the arguments after the program name.
int RunSampleApp(const std::vector<std::string>& arguments, std::ostream& out,
                 std::ostream& err);

}  // namespace orv::tools

#endif  // ORVALLINE_TOOLS_SAMPLE_APP_SAMPLE_APP_H_
