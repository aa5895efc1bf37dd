/*
 * Starts, probes and stops the server on this computer, with the server pipe opening as the sign
 * that it runs. RunServer first waits for a server that already answers, then starts one through
 * the service manager or as a detached process. Either way it polls until the pipe opens, the
 * start ends or 120 s pass, and records the outcome with SetLibraryError. TerminateServer sends a
 * terminate request over the pipe, in service mode also asks the manager to stop, and reports
 * whether the pipe still opens.
 */
#include "utl/server_control.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/error_codes.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/computer_name.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "utl/exchange.h"
#include "utl/last_error.h"

namespace orv::utl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// RunServer probes up to this many times, one kProbeInterval apart, so it waits about 10 s for a
// server seen running.
constexpr int kProbeAttempts = 10;
constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
// A started server that neither opens its pipe nor ends within this time is given
// up on (reported as a failed start with the time-out error).
constexpr auto kStartLimit = std::chrono::seconds(120);

constexpr uint32_t kTerminateServerRequest = 2001;

// Opens and closes the server pipe of this computer; false with the system error.
bool ServerPipeOpens() {
  std::string pipe = ThisComputerServerPipeName();
  if (pipe.empty()) {
    // An empty pipe name still leaves a system error for callers that read it.
    platform::SetLastSystemError(platform::kErrorFileNotFound);
    return false;
  }
  PipeChannel channel;
  if (!OpenPipe(pipe, &channel)) {
    // The channel's own error is taken, not the global one.
    platform::SetLastSystemError(channel.LastError());
    return false;
  }
  return true;
}

// Sends TerminateServer (no fields) and receives the reply; true when both succeed.
bool SendTerminateRequest() {
  std::string pipe = ThisComputerServerPipeName();
  if (pipe.empty()) return false;
  FrameBuffer buffer;
  RequestHead head;
  head.code = kTerminateServerRequest;
  head.client_name = platform::ComputerName();
  head.server_stamp = "--------_------";
  head.sender_time = static_cast<int32_t>(time(nullptr));
  if (!head.AppendTo(&buffer)) return false;
  // RoundTrip's system error is dropped; only the success of the round trip counts.
  uint32_t system_error = 0;
  return RoundTrip(pipe, &buffer, &system_error);
}

// Polls `done` every 100 ms until it answers true or more than wait_ms passed.
template <typename Done>
void PollUntil(uint32_t wait_ms, Done done) {
  // done is called at least once, even when wait_ms is 0, and the last sleep may run up to 100 ms
  // past the deadline.
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!done() && Clock::now() <= deadline) std::this_thread::sleep_for(kPollInterval);
}

uint32_t RunServerAsService() {
  if (!platform::OpenServiceManager()) {
    return SetLibraryError(kErrOpenServiceManager, platform::LastSystemError());
  }
  if (!platform::OpenService(kServerServiceName)) {
    return SetLibraryError(kErrOpenService, platform::LastSystemError());
  }
  if (!platform::StartService(kServerServiceName)) {
    uint32_t error = platform::LastSystemError();
    // Already running, or started and ended again: the status below tells.
    if (error != platform::kErrorServiceAlreadyRunning &&
        error != platform::kErrorProcessAborted) {
      return SetLibraryError(kErrStartService, error);
    }
  }
  auto limit = Clock::now() + kStartLimit;
  platform::ServiceStatus status;
  for (;;) {
    if (!platform::QueryServiceStatus(kServerServiceName, &status)) {
      return SetLibraryError(kErrStartService, platform::LastSystemError());
    }
    // Any other state means the service ended, so its exit code is reported after the loop.
    if (status.state != platform::ServiceState::kStartPending &&
        status.state != platform::ServiceState::kRunning) {
      break;
    }
    // The pipe opening counts as success even while the service is still start-pending.
    if (ServerPipeOpens()) return SetLibraryError(0, 0);
    if (Clock::now() > limit) {
      return SetLibraryError(kErrStartService, platform::kErrorTimeout);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // An exit code of 0 falls back to kErrStartService, so a service that ended before serving never
  // reports 0.
  uint32_t code =
      status.service_exit_code != 0 ? status.service_exit_code : kErrStartService;
  return SetLibraryError(code, platform::LastSystemError());
}

uint32_t RunServerAsProcess(const std::string& program) {
  platform::StartOptions options;
  options.null_streams = true;  // resident: it outlives the caller and its pipes
  std::unique_ptr<platform::Process> process = platform::StartProgram(program, options);
  if (process == nullptr) {
    uint32_t error = platform::LastSystemError();
    if (error == platform::kErrorCancelled) return SetLibraryError(kErrCancelled, 0);
    return SetLibraryError(kErrServerStartFailed, error);
  }
  auto limit = Clock::now() + kStartLimit;
  // The 1 ms wait answers kTimeout while the process lives, so the loop probes only a live start.
  while (process->Wait(1) == platform::WaitResult::kTimeout) {
    if (ServerPipeOpens()) return SetLibraryError(0, 0);
    if (Clock::now() > limit) {
      return SetLibraryError(kErrServerStartFailed, platform::kErrorTimeout);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  uint32_t system_error = platform::LastSystemError();
  uint32_t exit_code = 0;
  // An unreadable or zero exit code becomes kErrServerStartFailed; any other code, for example
  // 2005, is returned as the result.
  if (!process->ExitCode(&exit_code) || exit_code == 0) exit_code = kErrServerStartFailed;
  return SetLibraryError(exit_code, system_error);
}

}  // namespace

bool IsServerRunning() { return ServerPipeOpens(); }

uint32_t RunServer() {
  std::string program = ServerProgramPath();
  // The extended error is 0 here, since no system call failed.
  if (program.empty() || !platform::IsFile(program)) {
    return SetLibraryError(kErrServerNotInstalled, 0);
  }
  // The body runs only after a probe answered; it sleeps only when the pipe stopped opening
  // between the two probes.
  for (int attempt = 0; attempt < kProbeAttempts && IsServerRunning(); ++attempt) {
    if (ServerPipeOpens()) return SetLibraryError(0, 0);
    std::this_thread::sleep_for(kProbeInterval);
  }
  if (IsServerRunning()) {
    return SetLibraryError(kErrServerFrozen, platform::LastSystemError());
  }
  if (ServerServiceMode()) return RunServerAsService();
  return RunServerAsProcess(program);
}

bool TerminateServer(uint32_t wait_ms) {
  if (ServerServiceMode()) {
    if (IsServerRunning() && SendTerminateRequest()) {
      PollUntil(wait_ms, [] { return !IsServerRunning(); });
    }
    platform::ServiceStatus status;
    // The stop is sent even after the request, so each of the two waits may take up to wait_ms.
    if (platform::OpenServiceManager() && platform::OpenService(kServerServiceName) &&
        platform::ControlServiceStop(kServerServiceName, &status)) {
      PollUntil(wait_ms, [] {
        platform::ServiceStatus now;
        // A failed status query also ends the wait.
        return !platform::QueryServiceStatus(kServerServiceName, &now) ||
               now.state == platform::ServiceState::kStopped;
      });
    }
    return !IsServerRunning();
  }
  std::string program = ServerProgramPath();
  // Without a program path no pid is looked up and no request is sent; the probe alone decides.
  uint32_t pid = program.empty() ? 0 : platform::FindProcessByProgram(program);
  if (pid != 0) {
    std::unique_ptr<platform::Process> process = platform::Process::Open(pid);
    if (process != nullptr && SendTerminateRequest()) process->Wait(wait_ms);
  }
  return !IsServerRunning();
}

}  // namespace orv::utl
