// What the setup library does on a computer: the server service, the agent's
// autostart entry, the event sources, application systems registered with the agent
// and the recorded server name.
//
// Every function returns an error code of the system's message table (0 success) and
// leaves the client library's last error alone, except where it forwards to the
// library (noted below). Texts are CP932.
//
// Thread safety: installation programs call these one at a time from one thread; the
// settings files are guarded against other processes (a held guard fails at once).
#ifndef ORVALLINE_SETUP_INSTALLATION_H_
#define ORVALLINE_SETUP_INSTALLATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup/utl_binding.h"

namespace orv::setup {

inline constexpr char kServerServiceName[] = "OrvallineServerService";
inline constexpr char kServerServiceDisplayName[] =
    "Tarsel Brouck Orvalline Server Service";
inline constexpr char kServerEventSource[] = "OrvallineServerService";
inline constexpr char kLocalEventSource[] = "OrvallineLocalService";
inline constexpr char kEventMessageFileValue[] = "EventMessageFile";
inline constexpr char kAutostartArgument[] = "/S";

// Longest texts accepted, NUL excluded (the widths of the agent's request fields).
inline constexpr size_t kMaxApsysNameLength = 63;
inline constexpr size_t kMaxRegistryTextLength = 259;
inline constexpr size_t kMaxServerNameLength = 31;
// Result for refused arguments: the system's "invalid parameter", as the client
// library answers for the same texts.
inline constexpr uint32_t kInvalidArgument = 87;

// Server service: 1018, 1019, 1024, 1015 (see SetupOrvallineUtl.h).
uint32_t InstallServerService();
// Event source and "ServiceMode" = 1 only (the steps after the service is created);
// 1015 on failure. Lets a repeated install complete what a failed one left.
uint32_t RegisterServerEventSource();
// 1018, 1020, 1021, 1024, 1015.
uint32_t UninstallServerService();
// True when the service is recorded (marked for delete or not).
bool ServerServiceExists();

// Agent: 1025, 1012, 1015, then the result of the monitor's registration.
uint32_t InstallLocalService(const UtlFunctions& utl);
uint32_t UninstallLocalService();
uint32_t MaintainLocalService();

// The autostart entry's path (start-up folder + ApName + ".desktop"), or nullopt when
// there is no start-up folder or ApName is not a plain file name.
std::optional<std::string> AutostartEntryPath();
// The desktop entry text for the agent program `program` (CP932 path); nullopt when
// a path does not convert to UTF-8 or holds a line break.
std::optional<std::string> AutostartEntryText(std::string_view name,
                                              std::string_view program);

struct ApsysRegistration {
  std::string name;
  uint8_t notation = 3;
  uint8_t division = 4;
  std::string version_key;
  std::string version_value;
  std::string program_key;
  std::string program_value;
};

// 87 when a text is empty (name), too long or holds a line break; else 0.
uint32_t CheckApsysRegistration(const ApsysRegistration& registration);
// Through the running agent (forwarding ZUNQ_LocalPutApsysRegistryKey, whose last
// error is then set), else directly into the data folder's AppsysInfo.ini: 8024,
// 8026.
uint32_t PutApsysRegistryKey(const UtlFunctions& utl,
                             const ApsysRegistration& registration);

// Settings.ini: the server name (empty when unavailable), and its recording through
// the installer location (false on failure or for a name longer than 31 bytes).
std::string GetServerName();
bool PutServerName(std::string_view name);

}  // namespace orv::setup

#endif  // ORVALLINE_SETUP_INSTALLATION_H_
