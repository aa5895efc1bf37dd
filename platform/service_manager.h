// Services: the control side (create, open, start, stop, query, delete) used by the
// installers and the client library, and the service side (dispatcher, control
// handler, status reports) used by a program that runs as a service.
//
// Two backends stand behind the same calls:
// - systemd, with the system layout (no ORVALLINE_ROOT) on a host run by systemd: a
//   service is the unit NAME.service (Type=notify, running as its own system user
//   "orvalline"), controlled through systemctl; the service side reports through
//   NOTIFY_SOCKET.
// - the in-root service manager otherwise: a service is recorded under
//   HKLM\SYSTEM\CurrentControlSet\Services\NAME (ImagePath, DisplayName, Start, Type);
//   its run state lives in a status file of the machine root. Start spawns the
//   program detached, with ORVALLINE_SERVICE_NAME=NAME in its environment; the stop
//   control is SIGTERM.
//
// Errors are the Windows ones: 1056 already running, 1060 does not exist, 1062 not
// active, 1072 marked for delete, 1073 exists, 1053 the service did not report in
// time, 1067 its process ended before it reported running.
//
// Names are CP932 and compared without regard to ASCII letter case.
// Thread safety: the control calls may be used from any thread. The service side is
// one per process: RunServiceDispatcher is called once, from the main thread.
#ifndef ORVALLINE_PLATFORM_SERVICE_MANAGER_H_
#define ORVALLINE_PLATFORM_SERVICE_MANAGER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Windows service states.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

enum ServiceStartType : uint32_t {
  kServiceAutoStart = 2,
  kServiceDemandStart = 3,
  kServiceDisabled = 4,
};

inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;  // 0 when stopped
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string image_path;  // CP932 path of the program
  uint32_t start_type = kServiceAutoStart;
  // Folders (CP932) the service writes to besides the run-time folders of the
  // platform. The systemd backend lets the unit write there and gives them to the
  // service user; the in-root manager does not need them.
  std::vector<std::string> writable_folders = {};
};

// ---- Control side ----

// Connects to the service manager, as the other control calls do first: true when
// it can be reached. Otherwise false with the system error: under systemd, that of
// starting systemctl, or 1063 when systemctl cannot reach the manager; in a machine
// root, that of the folder of service state files, which cannot be made or is no
// folder.
bool OpenServiceManager();
// Records a new service. 1073 when a service of that name exists, 1072 when it is
// marked for delete.
bool CreateService(const ServiceConfig& config);
// True when the service exists (marked for delete or not); false with 1060 otherwise.
bool OpenService(std::string_view name);
// The recorded configuration; false with 1060 when missing.
bool QueryServiceConfig(std::string_view name, ServiceConfig* config);
// Starts the service and waits until it reports running (or ends). 1056 when it runs
// already, 1072 when marked for delete, 1060 when missing, 1067 when its process ended
// before reporting running, 1053 when it did not report in time.
bool StartService(std::string_view name);
// Sends the stop control and returns the status that follows (normally stop-pending
// or stopped). 1062 when the service is not running.
bool ControlServiceStop(std::string_view name, ServiceStatus* status);
// Current status; a service whose process died without reporting reads as stopped
// with win32 exit code 1067.
bool QueryServiceStatus(std::string_view name, ServiceStatus* status);
// Deletes a stopped service at once; a running one is marked for delete and goes
// when it stops. 1072 when it is marked already, 1060 when missing.
bool DeleteService(std::string_view name);
// Waits up to timeout_ms for the service to reach `state`; false (1460) on time-out.
bool WaitForServiceState(std::string_view name, ServiceState state, uint32_t timeout_ms);

// True when the systemd backend is in use for this process.
bool UsesSystemdServiceManager();

// ---- Service side ----

enum class ServiceControl : uint32_t { kStop = 1, kInterrogate = 4 };

using ServiceMainFunction = std::function<void()>;
using ServiceControlHandler = std::function<void(ServiceControl control)>;

// Hands the calling thread to the dispatcher: runs `service_main` on a new thread and
// delivers controls (SIGTERM, SIGINT: stop) to the registered handler on the calling
// thread until service_main returns. Fails at once with 1063 when this process was not
// started as the service `name` by a service manager.
bool RunServiceDispatcher(std::string_view name, const ServiceMainFunction& service_main);

// Called from the service main: the handler receives the controls.
bool RegisterServiceControlHandler(std::string_view name, ServiceControlHandler handler);

// Reports the service's status to the service manager (process_id is filled in).
bool ReportServiceStatus(const ServiceStatus& status);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_SERVICE_MANAGER_H_
