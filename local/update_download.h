// Update download and hand-over to the updater: the update folder of an application
// system, the download thread with its progress window, UpdateList.ini, the start of
// OrvallineUpdater with its "/L" and "/A" parameter texts, the watch of a running
// updater and the local request EndUpdate (1115).
//
// Unless told otherwise, the functions below are called by the worker thread while it
// holds AgentLock (from StartAp and the request dispatch). Messages they show go
// through the context's prompter. Texts are CP932; folders end with "/".
#ifndef ORVALLINE_LOCAL_UPDATE_DOWNLOAD_H_
#define ORVALLINE_LOCAL_UPDATE_DOWNLOAD_H_

#include <memory>
#include <string>
#include <string_view>

#include "common/error_codes.h"
#include "common/version.h"

namespace orv::platform {
class Process;
}

namespace orv::local {

class AgentContext;
struct AgentApsys;
struct AgentSettings;

// The file the agent writes into an update folder once a download has completed.
inline constexpr char kUpdateListFileName[] = "UpdateList.ini";

// `name` made safe for a folder name: blanks around it removed, then each of
// \ / : * ? " < > | replaced by "_". Multibyte-aware (a trail byte is never replaced).
std::string SafeFolderName(std::string_view name);

// Data folder + "Update/" + SafeFolderName(name) + "/"; empty when the data folder
// is unknown. Any thread.
std::string UpdateFolderOf(const AgentSettings& settings, std::string_view name);

// The UpdateList.ini path of `name`. Any thread.
std::string UpdateListPathOf(const AgentSettings& settings, std::string_view name);

// Creates `folder` with its missing parents. False with the thread's last system
// error when it does not exist afterwards. Any thread.
bool CreateUpdateFolder(std::string_view folder);

// Starts the download of `name`'s update into `update_folder`, based on the
// installed `version`; `program_path` is the main program of the application that
// asked (restarted by the updater). When a download of that name runs already, that
// one is used and nothing new starts. False (nothing started) when the thread or its
// event cannot be created.
bool StartDownload(AgentContext& context, std::string_view name,
                   const VersionNumber& version, std::string_view update_folder,
                   std::string_view program_path);

// The agent's own download: creates the update folder of the own application-system
// name and starts its download. Shows the reason of a failure and returns false.
bool StartAgentDownload(AgentContext& context);

// Starts the updater with the "/L" parameter text for the agent's own update and
// closes the process handle at once. Shows the reason of a failure (unless the start
// was cancelled) and returns false.
bool StartUpdaterForAgent(AgentContext& context);

// Starts the updater with the "/A" parameter text for `record`; `program_path` is
// the application's main program. Returns the updater's process, or nullptr after
// showing the reason (unless the start was cancelled).
std::unique_ptr<platform::Process> StartUpdaterForApsys(AgentContext& context,
                                                        const AgentApsys& record,
                                                        std::string_view program_path);

// Watches a started updater of `name` until it ends (replacing an older watch of
// the same name). False when the watch cannot be created; the process handle is
// then closed.
bool AddUpdaterWatch(AgentContext& context, std::string_view name,
                     std::unique_ptr<platform::Process> updater);

// EndUpdate (1115): {2008, 0} when the name is not registered; otherwise stops the
// updater watch of that name, clears the download-finished flag, writes
// AppsysInfo.ini and answers {0, 0} or {8026, 0}.
ErrorPair EndUpdate(AgentContext& context, std::string_view name);

// Installs the handler of EndUpdate (1115) in the context's dispatcher.
void RegisterUpdateHandlers(AgentContext& context);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_UPDATE_DOWNLOAD_H_
