/*
 * Drives the server and the agent. It runs the service controller as a child process and returns
 * its exit code or a system error. It restarts the server by terminating it through the library
 * before starting it again. It changes the agent's server either through the running agent or by
 * rewriting the agent's settings file. Failure texts are CP932, built from error codes.
 */
#include "monitor/core/server_actions.h"

#include <memory>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/settings.h"
#include "monitor/core/text.h"
#include "monitor/core/utl_library.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace orv::monitor {
namespace {

constexpr uint32_t kTerminateWaitMs = 30000;
constexpr size_t kServerNameFieldSize = 32;  // NUL included

}  // namespace

uint32_t RunServiceController(const std::string& install_dir) {
  const std::string program = install_dir + "bin/OrvallineServiceController";
  platform::StartOptions options;
  options.parameters = "/S1";
  std::unique_ptr<platform::Process> process = platform::StartProgram(program, options);
  if (process == nullptr) {
    // Each failing step reports the last system error and substitutes kErrorGenFailure when that
    // is 0, so a failure never reads as the controller's success code 0.
    uint32_t error = platform::LastSystemError();
    return error != 0 ? error : platform::kErrorGenFailure;
  }
  if (process->Wait(platform::kWaitForever) != platform::WaitResult::kEnded) {
    uint32_t error = platform::LastSystemError();
    return error != 0 ? error : platform::kErrorGenFailure;
  }
  uint32_t exit_code = 0;
  if (!process->ExitCode(&exit_code)) {
    uint32_t error = platform::LastSystemError();
    return error != 0 ? error : platform::kErrorGenFailure;
  }
  return exit_code;
}

std::string ServerStartFailureMessage(uint32_t code) {
  std::string message = GetErrorText(code);
  // An empty text from GetErrorText yields an empty result, which callers take as nothing to show,
  // so no bare heading is produced.
  if (message.empty()) return {};
  return FormatText(Sjis("Orvallineサーバーの起動に失敗しました。\n\n%s"), message);
}

RestartOutcome RestartServer(const CUtlLibrary& library, const std::string& install_dir) {
  RestartOutcome outcome;
  // Termination is attempted only when the server is running, and a stopped server goes straight
  // to the controller; a zero from ZUNQ_ServerTerminate counts as failure and skips the start.
  if (library.ZUNQ_ServerIsRunning() != 0 &&
      library.ZUNQ_ServerTerminate(kTerminateWaitMs) == 0) {
    outcome.kind = RestartOutcome::Kind::kTerminateFailed;
    return outcome;
  }
  outcome.code = RunServiceController(install_dir);
  if (outcome.code != 0) outcome.kind = RestartOutcome::Kind::kStartFailed;
  return outcome;
}

std::string ServerTerminateFailureMessage() {
  return Sjis(
      "Orvallineサーバーの終了に失敗しました。\n\nOrvallineサーバーがフリーズしている可能"
      "性が"
      "あります。");
}

std::string ReadConfiguredServerName() {
  WorkstationSettings settings;
  if (!settings.IsAvailable()) return {};
  return settings.ServerName();
}

uint32_t ChangeServerTo(const CUtlLibrary& library, std::string_view name) {
  // The agent takes a computer name of at most 31 bytes on one line; the settings file
  // must not get a name that the running agent would have refused.
  if (name.size() >= kServerNameFieldSize ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return platform::kErrorInvalidParameter;
  }
  if (library.ZUNQ_LocalIsRunning() != 0) {
    // Copied into a std::string because the view need not end in a NUL and the library takes a C
    // string.
    std::string text(name);
    return library.ZUNQ_LocalChangeServer(text.c_str());
  }
  WorkstationSettings settings;
  if (!settings.IsAvailable()) {
    platform::DebugOutput("OrvallineMonitor: the agent's settings file is unavailable");
    return kErrWriteFile;
  }
  settings.SetServerName(name);
  // A failed write maps to kErrWriteFile, the same code as an unavailable file above.
  if (!settings.Write()) return kErrWriteFile;
  return 0;
}

}  // namespace orv::monitor
