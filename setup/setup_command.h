// orvalline-setup: the command through which installers, packages and administrators
// install, start and stop Orvalline on a computer.
//
// Thread safety: one run at a time per process (it uses the settings-file guards).
#ifndef ORVALLINE_SETUP_SETUP_COMMAND_H_
#define ORVALLINE_SETUP_SETUP_COMMAND_H_

#include <ostream>
#include <string>
#include <vector>

namespace orv::setup {

// Exit codes of the command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the operation failed; its message is printed
inline constexpr int kExitUsage = 2;    // bad arguments

// Runs the command with `arguments` (UTF-8, without the program name). Results go to
// `out`, messages of failures to `err` (UTF-8). Returns the exit code.
int RunSetupCommand(const std::vector<std::string>& arguments, std::ostream& out,
                    std::ostream& err);

// The text of --help.
std::string SetupCommandUsage();

}  // namespace orv::setup

#endif  // ORVALLINE_SETUP_SETUP_COMMAND_H_
