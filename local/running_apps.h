// Running applications: the start of an application with its update checks (StartAp,
// local request 1002), its end (EndAp, 1003), the end of a watched process
// (ProcessEnded) and the registration of an application system
// (PutApsysRegistryKey, 1110).
//
// Every function here runs with AgentLock held: the request handlers on the worker
// thread, ProcessEnded also on a watch thread handing over the end of its process.
// Questions go through the context's prompter while the lock is held. Texts are CP932.
#ifndef ORVALLINE_LOCAL_RUNNING_APPS_H_
#define ORVALLINE_LOCAL_RUNNING_APPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_codes.h"
#include "common/frame.h"
#include "common/version.h"
#include "platform/prompt.h"

namespace orv::local {

class AgentContext;

// The questions before an update, captioned `caption` (the agent's own application
// system) about application system `name`: "「name」のアップデートを開始します。…" with
// OK and Cancel (an update that the agent starts without asking the server again) and
// "Orvallineサーバーに「name」のアップデートが登録されています。…" with Yes and No.
platform::PromptQuestion StartUpdateQuestion(std::string_view caption,
                                             std::string_view name);
platform::PromptQuestion UpdateRegisteredQuestion(std::string_view caption,
                                                  std::string_view name);

// The update-check request 2004: application-system name (64 bytes) and the installed
// version. {7001, 0} means an update is registered for that version.
ErrorPair CheckUpdate(AgentContext& context, std::string_view name,
                      const VersionNumber& version);

// Registers `process_id` as a running application of `name` after the update checks
// of the agent itself (only while no registered application runs) and of the
// application system (only while none of its processes runs). Results: {0, 0}
// registered; {2008, 0} unknown name; {7005, 0} an update of the agent or of the
// system is being downloaded or applied; {7002, 0} an update was started instead
// (the agent's own updater start also clears the running flag); {1017, system error}
// update folder; {1001, 0} download or updater watch not started; {1005, system
// error} watch thread (the process stays listed without a watch); or the failure of
// the update check.
ErrorPair StartAp(AgentContext& context, uint32_t process_id, std::string_view name);

// Unregisters `process_id` from every application system and stops its watch;
// {6003, 0} when no application system lists it.
ErrorPair EndAp(AgentContext& context, uint32_t process_id);

// Removes `process_id` from every application system and removes its watch. Nothing
// is sent to the server.
void ProcessEnded(AgentContext& context, uint32_t process_id);

// The body of PutApsysRegistryKey.
struct ApsysRegistration {
  std::string name;
  uint32_t monitor_flag = 0;
  uint8_t notation = 3;
  uint8_t division = 4;
  std::string version_key;
  std::string version_value;
  std::string program_key;
  std::string program_value;
};

// Takes the 1112-byte body; nullopt (no reply) when it cannot be taken or a text is
// not terminated within its field.
std::optional<ApsysRegistration> TakeApsysRegistration(FrameBuffer& buffer);

// Adds or replaces the record (a replaced record keeps its running processes; its
// version becomes 0.0 and its download-finished flag 0), writes AppsysInfo.ini
// ({8026, 0} on failure), determines the installed version ({1016, system error} on
// failure; the record stays) and reports the versions to the server (outcome
// ignored).
ErrorPair PutApsysRegistryKey(AgentContext& context,
                              const ApsysRegistration& registration);

// Installs the handlers of StartAp, EndAp and PutApsysRegistryKey in the context's
// dispatcher.
void RegisterApsysHandlers(AgentContext& context);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_RUNNING_APPS_H_
