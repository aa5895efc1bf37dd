#include "utl/agent_control.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/file_system.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "utl/exchange.h"
#include "utl/last_error.h"

namespace orv::utl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeAttempts = 10;
constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A started agent that neither opens its pipe nor ends within this time is given up
// on (reported as a failed start with the time-out error). An agent that is still
// starting asks no questions before its pipe exists, so this is generous.
constexpr auto kStartLimit = std::chrono::seconds(120);

constexpr uint32_t kTerminateRequest = 1001;

// Opens and closes the agent pipe; false with the system error of the open.
bool AgentPipeOpens() {
  PipeChannel channel;
  if (!OpenPipe(LocalPipeName(), &channel)) {
    platform::SetLastSystemError(channel.LastError());
    return false;
  }
  return true;
}

// Sends Terminate (no fields) and receives the reply, whatever it holds; true when
// both succeed.
bool SendTerminateRequest() {
  FrameBuffer buffer;
  LocalRequestHead head;
  head.code = kTerminateRequest;
  head.process_id = platform::CurrentProcessId();
  if (!head.AppendTo(&buffer)) return false;
  uint32_t system_error = 0;
  return RoundTrip(LocalPipeName(), &buffer, &system_error);
}

}  // namespace

bool IsAgentRunning() { return AgentPipeOpens(); }

uint32_t RunAgent() {
  std::string program = LocalProgramPath();
  if (program.empty() || !platform::IsFile(program)) {
    return SetLibraryError(kErrLocalNotInstalled, 0);
  }
  // An agent that holds its instance mutex is up or on its way up: give it time to
  // open its pipe.
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (!platform::NamedMutexExists(kAgentInstanceMutexName)) break;
    if (AgentPipeOpens()) return SetLibraryError(0, 0);
    std::this_thread::sleep_for(kProbeInterval);
  }
  if (IsAgentRunning()) {
    return SetLibraryError(kErrLocalFrozen, platform::LastSystemError());
  }
  platform::StartOptions options;
  options.null_streams = true;  // resident: it outlives the caller and its pipes
  std::unique_ptr<platform::Process> process = platform::StartProgram(program, options);
  if (process == nullptr) {
    return SetLibraryError(kErrLocalStartFailed, platform::LastSystemError());
  }
  auto limit = Clock::now() + kStartLimit;
  while (process->Wait(1) == platform::WaitResult::kTimeout) {
    if (AgentPipeOpens()) return SetLibraryError(0, 0);
    if (Clock::now() > limit) {
      return SetLibraryError(kErrLocalStartFailed, platform::kErrorTimeout);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  uint32_t system_error = platform::LastSystemError();
  uint32_t exit_code = 0;
  if (!process->ExitCode(&exit_code)) exit_code = 0;
  ErrorPair mapped = MapLocalRunExitCode(exit_code, system_error);
  return SetLibraryError(mapped.code, mapped.extended);
}

bool TerminateAgent(uint32_t wait_ms) {
  std::string program = LocalProgramPath();
  uint32_t pid = program.empty() ? 0 : platform::FindProcessByProgram(program);
  if (pid != 0) {
    std::unique_ptr<platform::Process> process = platform::Process::Open(pid);
    if (process != nullptr && SendTerminateRequest()) process->Wait(wait_ms);
  }
  return !IsAgentRunning();
}

}  // namespace orv::utl
