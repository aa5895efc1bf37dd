#include "server/server_program.h"

#include <atomic>
#include <memory>
#include <string>

#include "common/error_codes.h"
#include "common/event_report.h"
#include "common/settings.h"
#include "platform/event_log.h"
#include "platform/machine_root.h"
#include "platform/named_mutex.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "server/request_listener.h"
#include "server/server_context.h"

namespace orv {
namespace {

constexpr uint32_t kStopWaitHintMs = 50000;

// Set by the service main; read by the dispatcher's caller after it returns.
std::atomic<uint32_t> g_service_result{0};
// The state last reported, for Interrogate.
std::atomic<platform::ServiceState> g_current_state{platform::ServiceState::kStopped};

platform::ServiceStatus StatusOf(platform::ServiceState state, uint32_t exit_code,
                                 uint32_t wait_hint) {
  platform::ServiceStatus status;
  status.state = state;
  status.controls_accepted =
      state == platform::ServiceState::kStopped ? 0 : platform::kServiceAcceptStop;
  status.service_exit_code = exit_code;
  status.win32_exit_code = exit_code == 0 ? 0 : platform::kErrorServiceSpecificError;
  status.wait_hint = wait_hint;
  return status;
}

void ServiceMain() {
  // Shared with the control handler, which the dispatcher may still be running when
  // this function returns.
  auto context = std::make_shared<ServerContext>();
  platform::RegisterServiceControlHandler(
      kServerServiceName, [context](platform::ServiceControl control) {
        if (control == platform::ServiceControl::kStop) {
          g_current_state = platform::ServiceState::kStopPending;
          platform::ReportServiceStatus(
              StatusOf(platform::ServiceState::kStopPending, 0, kStopWaitHintMs));
          // The handler never changes server state itself: it asks the server to
          // stop, through its own pipe under the name it started with.
          context->StopFromServiceControl();
        } else if (control == platform::ServiceControl::kInterrogate) {
          platform::ReportServiceStatus(StatusOf(g_current_state, 0, 0));
        }
      });
  g_current_state = platform::ServiceState::kRunning;
  platform::ReportServiceStatus(StatusOf(platform::ServiceState::kRunning, 0, 0));
  const uint32_t result = context->Run();
  g_service_result = result;
  g_current_state = platform::ServiceState::kStopped;
  platform::ReportServiceStatus(StatusOf(platform::ServiceState::kStopped, result, 0));
  context->Release();
}

}  // namespace

uint32_t RunServerProgram() {
  SetProcessEventSource(kServerEventSource);
  // A machine root that does not exist is a mistyped ORVALLINE_ROOT: say which, and
  // set nothing up there. Start-up failures name what is missing in the debug output;
  // the event keeps the system's message.
  std::string root_problem;
  if (!platform::CheckMachineRoot(&root_problem)) {
    const uint32_t error = platform::LastSystemError();
    platform::DebugOutput("OrvallineServer: cannot start: " + root_problem);
    return ReportEvent(kEventError, kErrBadEnvironment, error);
  }
  platform::NamedMutex multi_run_check;
  if (!multi_run_check.Create(kServerMultiRunMutex)) {
    const uint32_t error = platform::LastSystemError();
    if (error == platform::kErrorAlreadyExists) {
      return ReportEvent(kEventError, kErrServerAlreadyRunning);
    }
    return ReportEvent(kEventError, kErrMultiRunCheck, error);
  }
  platform::NamedMutex server_mutex;
  if (!server_mutex.Create(kServerMutex)) {
    const uint32_t error = platform::LastSystemError();
    if (error == platform::kErrorAlreadyExists) {
      return ReportEvent(kEventError, kErrServerAlreadyRunning);
    }
    return ReportEvent(kEventError, kErrMultiRunCheck, error);
  }

  uint32_t result = 0;
  if (ServerServiceMode()) {
    g_service_result = 0;
    // A process that was not started by the service manager ends at once with 0.
    if (platform::RunServiceDispatcher(kServerServiceName, ServiceMain)) {
      result = g_service_result;
    }
  } else {
    ServerContext context;
    result = context.Run();
    context.Release();
  }
  server_mutex.Close();
  multi_run_check.Close();
  return result;
}

}  // namespace orv
