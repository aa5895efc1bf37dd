// The reference updater: applies an update that the agent has downloaded.
//
// The agent starts it with one of two parameter texts:
//   "/L" LIST NAME KEY VALUE        the agent's own update
//   "/A" LIST NAME KEY VALUE PROGRAM  an application system's update
// LIST is the UpdateList.ini of the download (common/update_list.h), NAME the
// application-system name, KEY and VALUE the registry place (below
// HKEY_LOCAL_MACHINE) of the installed version, PROGRAM the application's main
// program (may be empty).
//
// A run reads and checks the whole list first, waits until the program being updated
// has ended, then runs each module in list order. A module is a program in the
// list's folder; it is started with the name, the version it starts from and the
// version it leaves installed as arguments, in the list's folder, and must end with
// 0. After each module the version it leaves is written to the registry value (in the
// application system's notation), so a failed run can be started again and goes on
// where it stopped: modules whose after version is not above the installed version are
// skipped. At the end:
//   "/A": EndUpdate (1115) is sent to the agent, followed by NotifyApsysVerToServer
//         (1113) so that the server sees the new version (when the agent is not
//         running, the download-finished flag is cleared in AppsysInfo.ini directly),
//         and the application is started again when PROGRAM was given;
//   "/L": DOWNLOADFINISHED= in Settings.ini is cleared, and the agent is started
//         again, also after a failed module (the flag then stays set, so the update
//         is offered again).
// Progress and failures go to the debug output.
//
// Thread safety: one run per process; the functions use no state of their own.
#ifndef ORVALLINE_UPDATER_UPDATER_H_
#define ORVALLINE_UPDATER_UPDATER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/update_list.h"

namespace orv::updater {

// Exit codes of OrvallineUpdater.
enum UpdaterExit : uint32_t {
  kUpdaterDone = 0,
  kUpdaterBadArguments = 1,  // wrong parameter text
  kUpdaterBadList = 2,       // UpdateList.ini unreadable, malformed or unsafe
  kUpdaterStillRunning = 3,  // the program being updated did not end in time
  kUpdaterModuleFailed = 4,  // a module could not be started or did not end with 0
  kUpdaterVersionWrite = 5,  // the installed version could not be written
};

enum class UpdaterMode { kAgent, kApsys };

struct UpdaterArguments {
  UpdaterMode mode = UpdaterMode::kApsys;
  std::string list_path;
  std::string name;
  std::string version_key;
  std::string version_value;
  std::string program_path;  // "/A" only; may be empty
};

// Parses the arguments after the program name ("/L" or "/A" in any letter case, with
// "/" or "-"). nullopt with *error set when they do not fit.
std::optional<UpdaterArguments> ParseUpdaterArguments(
    const std::vector<std::string>& arguments, std::string* error);

// Reads and checks the list: it must parse, hold at least one module, and every
// module must be an existing file directly in the list's own folder under a plain
// file name (a list edited to point elsewhere is refused as a whole). nullopt with
// *error set otherwise.
std::optional<std::vector<UpdateListEntry>> LoadUpdateList(std::string_view list_path,
                                                           std::string* error);

// How long a run waits for the updated program to end, and how often it looks.
struct UpdaterTimings {
  uint32_t program_end_wait_ms = 60000;
  uint32_t poll_ms = 100;
};

// The whole run; returns the exit code.
uint32_t RunUpdater(const UpdaterArguments& arguments,
                    const UpdaterTimings& timings = {});

// Sends EndUpdate (1115) for `name` to the local agent. Returns the agent's result, or
// 2007 with the pipe error in *system_error when the agent could not be reached.
uint32_t SendEndUpdate(std::string_view name, uint32_t* system_error);

// Sends the local request `code` with the name field when `name` is given, or no
// body; the result as SendEndUpdate gives it.
uint32_t SendAgentRequest(uint32_t code, std::optional<std::string_view> name,
                          uint32_t* system_error);

}  // namespace orv::updater

#endif  // ORVALLINE_UPDATER_UPDATER_H_
