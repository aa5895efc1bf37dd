// OrvallineServiceController: the program the monitor starts with the parameter text
// "/S1" to bring the server of this computer up.
//
// "/S1" (also "/S" followed by "1"; "-" in place of "/"; letters in any case) starts
// the service "OrvallineServerService" when it is installed, else the server program
// (install folder of the server key + "bin/OrvallineServer") as a plain process, and
// waits until the server's pipe opens. The result is 0 when the server answers (also
// when it was running already), else a code of the message table: 2005 for other
// arguments, 9001 when the server is not installed, 1022 when the service cannot be
// started, 9003 (or the server's own exit code) when it ends or does not open its
// pipe within two minutes.
//
// Thread safety: one call at a time (it starts and polls processes).
#ifndef ORVALLINE_MONITOR_CONTROLLER_SERVICE_CONTROLLER_H_
#define ORVALLINE_MONITOR_CONTROLLER_SERVICE_CONTROLLER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orv::monitor {

struct ControllerResult {
  uint32_t code = 0;
  uint32_t extended = 0;
};

// `arguments` excludes the program name.
ControllerResult RunServiceControllerCommand(const std::vector<std::string>& arguments);

// The program's whole run: the command, a one-line message on standard error on
// failure, and the exit code to end with.
int ServiceControllerMain(int argc, char** argv);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CONTROLLER_SERVICE_CONTROLLER_H_
