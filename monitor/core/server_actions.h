// What the monitor does to the server and the agent beyond reading lists: starting the
// server through the service controller, restarting it after a change of pipe-name
// mode, changing the agent's server and reading the configured server name.
//
// Texts are CP932. Thread safety: the user-interface thread (calls block while the
// controller or the library works).
#ifndef ORVALLINE_MONITOR_CORE_SERVER_ACTIONS_H_
#define ORVALLINE_MONITOR_CORE_SERVER_ACTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::monitor {

class CUtlLibrary;

// Starts install_dir + "bin/OrvallineServiceController" with the parameter text "/S1"
// and waits without limit for it to end. Its exit code (0 = the server runs), or the
// system error when it cannot be started.
uint32_t RunServiceController(const std::string& install_dir);

// "Orvallineサーバーの起動に失敗しました。\n\n%s" with the message of `code`; empty when
// that message is empty (nothing is to be shown).
std::string ServerStartFailureMessage(uint32_t code);

// Restart after a change of pipe-name mode: stop the running server (wait 30000 ms),
// then start it through the service controller.
struct RestartOutcome {
  enum class Kind { kStarted, kTerminateFailed, kStartFailed };
  Kind kind = Kind::kStarted;
  uint32_t code = 0;  // kStartFailed: the controller's exit code
};
RestartOutcome RestartServer(const CUtlLibrary& library, const std::string& install_dir);
// "Orvallineサーバーの終了に失敗しました。\n\nOrvallineサーバーがフリーズしている可能性があります。"
std::string ServerTerminateFailureMessage();

// The server name of the agent's settings file, under its guard mutex; empty when the
// file is missing, unreadable or held by another program.
std::string ReadConfiguredServerName();

// Makes the agent use `name`: through the running agent, else by writing the settings
// file under its guard. 0 on success, the library's code, 87 for a name the agent
// would refuse (32 bytes or more, or a line end), or 1014 when the file cannot be
// written (also when another program holds its guard).
uint32_t ChangeServerTo(const CUtlLibrary& library, std::string_view name);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_SERVER_ACTIONS_H_
