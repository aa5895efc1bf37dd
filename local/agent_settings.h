// The agent's settings snapshot and its connection state.
//
// AgentSettings is filled once when the agent's context is created, from the
// registry, Settings.ini and the computer name. The connection fields (connected
// flag, ConnectionName, ServerStartStamp) and the server name are changed later by the
// server connection code only, on the worker thread under AgentLock.
//
// Texts are CP932. Paths are native paths; folders end with "/".
#ifndef ORVALLINE_LOCAL_AGENT_SETTINGS_H_
#define ORVALLINE_LOCAL_AGENT_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/version.h"

namespace orv {
class DumpWriter;
}

namespace orv::local {

// "\\.\PIPE\ZUNQ_LOCAL", the pipe the agent serves.
inline constexpr char kLocalRequestPipeName[] = "\\\\.\\PIPE\\ZUNQ_LOCAL";
// Wait-forever time-out recorded for the request pipe.
inline constexpr uint32_t kRequestPipeDefaultTimeout = 0xFFFFFFFFu;
// Single-instance mutexes of the agent.
inline constexpr char kMultiRunCheckMutexName[] = "OrvallineLocalMultiRunCheck";
inline constexpr char kRunningMutexName[] = "OrvallineLocal";

// "\\SERVER\PIPE\ZUNQ_SERVER_SERVER" with `server_name` in both places; empty for
// an empty name.
std::string ServerRequestPipeName(std::string_view server_name);

struct AgentSettings {
  std::string install_folder;
  std::string data_folder;
  std::string computer_name;    // at most 31 bytes; empty when unreadable
  std::string connection_name;  // the name the server knows this workstation by
  std::string server_name;      // SERVERNAME= of Settings.ini
  std::string own_apsys_name;   // registry ApName
  VersionNumber own_version;    // registry Version
  std::string request_pipe_name = kLocalRequestPipeName;
  std::string server_side_pipe_name;  // "\\.\PIPE\ZUNQ_LOCAL_%s"; shown in the dump only
  uint32_t request_pipe_timeout = kRequestPipeDefaultTimeout;
  std::string server_request_pipe_name;
  std::string updater_path;  // install folder + "bin/OrvallineUpdater"
  bool connected = false;
  std::string server_start_stamp;  // at most 23 bytes
  bool debug = false;

  // Sets the server name and rebuilds the two pipe names that derive from it.
  void SetServerName(std::string_view name);

  // Back to "not connected": flag cleared, stamp empty, name = computer name.
  void ResetConnection();

  // The "クライアント設定情報" section of the state dump.
  void Dump(DumpWriter& dump) const;
};

// Builds the settings from the registry (OrvallineLocal key), Settings.ini and the
// computer name. Never fails: what cannot be read stays empty or zero.
AgentSettings LoadAgentSettings();

// The agent's own version as the registry holds it now; 0.0 when it cannot be read.
VersionNumber ReadOwnVersion();

// Re-reads SERVERNAME= from Settings.ini; empty when the file cannot be read.
std::string ReadServerNameSetting();

// Writes `name` as SERVERNAME= of Settings.ini, keeping DOWNLOADFINISHED=. Returns 0,
// or the system error of the failure (183 while another program holds the file).
uint32_t WriteServerNameSetting(std::string_view name);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_SETTINGS_H_
