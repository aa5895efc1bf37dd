/*
 * Implements a small program that brings up this computer's server. It accepts only the start
 * switch, checks that the server program file exists, and returns at once if the server already
 * answers. Otherwise it starts the installed service or, when there is none, the server program as
 * a process. It then polls every 100 ms until the server answers, the service stops, the process
 * ends or 120 s pass. Each outcome is a pair: a message-table code plus an extended code, mostly a
 * system error.
 */
#include "monitor/controller/service_controller.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/settings.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "utl/server_control.h"

namespace orv::monitor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStartLimit = std::chrono::seconds(120);

bool IsStartCommand(const std::vector<std::string>& arguments) {
  // Matches "/" or "-" followed by exactly the given letters, in any case. For example, "-s1"
  // matches "S1", while "/S10" fails the size check.
  auto is_switch = [](const std::string& text, std::string_view letters) {
    return text.size() == letters.size() + 1 && (text[0] == '/' || text[0] == '-') &&
           cp932::EqualsNoCase(std::string_view(text).substr(1), letters);
  };
  if (arguments.size() == 1) return is_switch(arguments[0], "S1");
  // The split form needs exactly two arguments and a second argument of exactly "1"; any other
  // argument count is refused.
  return arguments.size() == 2 && is_switch(arguments[0], "S") && arguments[1] == "1";
}

ControllerResult StartService() {
  if (!platform::StartService(utl::kServerServiceName)) {
    uint32_t error = platform::LastSystemError();
    // A service that is already running is not an error; the loop below then waits for the server
    // to answer.
    if (error != platform::kErrorServiceAlreadyRunning) return {kErrStartService, error};
  }
  const auto limit = Clock::now() + kStartLimit;
  for (;;) {
    // The server is checked before the service status, so a server that answers counts as success
    // whatever the status says.
    if (utl::IsServerRunning()) return {};
    platform::ServiceStatus status;
    if (!platform::QueryServiceStatus(utl::kServerServiceName, &status)) {
      return {kErrStartService, platform::LastSystemError()};
    }
    if (status.state == platform::ServiceState::kStopped) {
      // A stopped service gives its own exit code when it set one, else the general start failure;
      // its win32 exit code becomes the extended code.
      uint32_t code = status.service_exit_code != 0 ? status.service_exit_code
                                                    : kErrServerStartFailed;
      return {code, status.win32_exit_code};
    }
    // The timeout applies only while the service neither answers nor stops.
    if (Clock::now() > limit) return {kErrServerStartFailed, platform::kErrorTimeout};
    std::this_thread::sleep_for(kPollInterval);
  }
}

ControllerResult StartProcess(const std::string& program) {
  std::unique_ptr<platform::Process> process = platform::StartProgram(program);
  if (process == nullptr) return {kErrServerStartFailed, platform::LastSystemError()};
  const auto limit = Clock::now() + kStartLimit;
  // The loop runs only while the process is still running; once it ends, polling stops even if the
  // server never answered.
  while (process->Wait(1) == platform::WaitResult::kTimeout) {
    if (utl::IsServerRunning()) return {};
    if (Clock::now() > limit) return {kErrServerStartFailed, platform::kErrorTimeout};
    std::this_thread::sleep_for(kPollInterval);
  }
  uint32_t exit_code = 0;
  // An ended process counts as a failure: an exit code of 0, or one that cannot be read, becomes
  // the general start failure, so this result is never 0.
  if (!process->ExitCode(&exit_code) || exit_code == 0) exit_code = kErrServerStartFailed;
  return {exit_code, 0};
}

}  // namespace

ControllerResult RunServiceControllerCommand(const std::vector<std::string>& arguments) {
  if (!IsStartCommand(arguments))
    return {kErrBadEnvironment, platform::kErrorInvalidParameter};
  const std::string program = ServerProgramPath();
  // This comes before the running check, so a missing install is reported even when a server
  // answers.
  if (program.empty() || !platform::IsFile(program)) return {kErrServerNotInstalled, 0};
  if (utl::IsServerRunning()) return {};
  // An installed service is used in preference to starting the program directly.
  if (platform::OpenService(utl::kServerServiceName)) return StartService();
  return StartProcess(program);
}

int ServiceControllerMain(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  ControllerResult result = RunServiceControllerCommand(arguments);
  if (result.code != 0) {
    // One line on standard error (and in the machine root's debug log).
    platform::DebugOutput("OrvallineServiceController: " +
                          ComposeErrorMessage(result.code, result.extended));
  }
  return platform::ReportExitCode(result.code);
}

}  // namespace orv::monitor
