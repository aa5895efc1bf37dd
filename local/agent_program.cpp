/*
 * Runs the agent process: it reads the command line for the automatic-start flag, starts a worker
 * thread that takes the two single-instance mutexes and runs the agent context, and handles close
 * requests by sending Terminate through the agent's own request pipe. The close handling sees the
 * worker only through its ended and holds-mutexes flags, and it sends nothing to a worker that
 * never took the mutexes. RunAgentWithoutDisplay ties these together and returns the worker result
 * as the exit code.
 */
#include "local/agent_program.h"

#include <chrono>
#include <memory>
#include <string>

#include "common/error_codes.h"
#include "common/event_report.h"
#include "common/frame.h"
#include "local/agent_context.h"
#include "local/agent_prompter.h"
#include "local/agent_settings.h"
#include "local/local_requests.h"
#include "platform/close_request.h"
#include "platform/event_log.h"
#include "platform/machine_root.h"
#include "platform/named_mutex.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// Process-wide, only ever set by ParseAgentCommandLine and never cleared.
std::atomic<bool> g_automatic_start{false};

constexpr auto kClosePollInterval = std::chrono::milliseconds(100);

// Creates one single-instance mutex; 0, 2001 or 2003 (already reported).
uint32_t CreateInstanceMutex(const EventReporter& reporter, platform::NamedMutex* mutex,
                             const char* name) {
  // The system error is read straight after the failed Create. Already-exists means another agent
  // holds the name (2003); any other failure is 2001 with the system error. Report returns the
  // code it wrote, which becomes the result.
  if (mutex->Create(name)) return 0;
  uint32_t error = platform::LastSystemError();
  if (error == platform::kErrorAlreadyExists)
    return reporter.Report(kEventError, kErrLocalAlreadyRunning);
  return reporter.Report(kEventError, kErrMultiRunCheck, error);
}

}  // namespace

bool AutomaticStart() { return g_automatic_start.load(); }

void ParseAgentCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Only arguments that begin with '/' or '-' are looked at. For "/" alone, argument[1] is the
    // terminator, so nothing is set.
    if (argument == nullptr || (argument[0] != '/' && argument[0] != '-')) continue;
    if (argument[1] == 'S' || argument[1] == 's') g_automatic_start.store(true);
  }
}

uint32_t RunAgentWorker(AgentPrompter& prompter, std::atomic<bool>* holds_mutexes) {
  EventReporter reporter(kLocalEventSource);
  // A machine root that does not exist is a mistyped ORVALLINE_ROOT: say which, and
  // set nothing up there. Start-up failures name what is missing in the debug output;
  // the event keeps the system's message.
  std::string root_problem;
  // Checked before any mutex is created, so a bad root leaves nothing behind. The system error is
  // taken before DebugOutput runs, and the event carries it with 2005.
  if (!platform::CheckMachineRoot(&root_problem)) {
    const uint32_t error = platform::LastSystemError();
    platform::DebugOutput("OrvallineLocal: cannot start: " + root_problem);
    return reporter.Report(kEventError, kErrBadEnvironment, error);
  }
  platform::NamedMutex multi_run_check;
  if (uint32_t error =
          CreateInstanceMutex(reporter, &multi_run_check, kMultiRunCheckMutexName)) {
    return error;
  }
  // The second mutex is taken only after the first; when it fails, the first is closed here, so a
  // failed start holds neither.
  platform::NamedMutex running;
  if (uint32_t error = CreateInstanceMutex(reporter, &running, kRunningMutexName)) {
    multi_run_check.Close();
    return error;
  }
  // Set only once both mutexes are held; CloseAgent sends Terminate only after this point.
  holds_mutexes->store(true);
  uint32_t result = RunAgentContext(reporter, prompter);
  // "OrvallineLocal" disappears only after the context, its pipe and its server
  // connection are gone.
  running.Close();
  // Closed in reverse order of creation, and only after RunAgentContext has destroyed the context.
  multi_run_check.Close();
  holds_mutexes->store(false);
  return result;
}

AgentWorkerThread::~AgentWorkerThread() {
  if (thread_.joinable()) thread_.join();
}

bool AgentWorkerThread::Start() {
  // ended_ starts true so that a worker that never started counts as ended. It is cleared before
  // the thread exists, so CloseAgent cannot see a stale true from a previous run.
  ended_.store(false);
  try {
    thread_ = std::thread([this] {
      result_ = RunAgentWorker(prompter_, &holds_mutexes_);
      ended_.store(true);
    });
  } catch (...) {
    ended_.store(true);
    result_ = kErrCreateThread;
    return false;
  }
  return true;
}

uint32_t AgentWorkerThread::Join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

bool SendLocalTerminate() {
  FrameBuffer buffer(kFrameCapacity);
  buffer.Rewind();
  // The head is built with process id 0 and head version 1; false when it does not fit in the
  // buffer.
  if (!LocalRequestHead{kLocalTerminate, 0, 1}.AppendTo(&buffer)) return false;
  uint32_t system_error = 0;
  return RoundTrip(kLocalRequestPipeName, &buffer, &system_error);
}

void CloseAgent(const AgentWorkerThread& worker) {
  bool answered = false;
  // Until Terminate is answered, it is sent only while this process's worker holds the mutexes.
  // After an answer the loop waits for the "OrvallineLocal" mutex to vanish. A worker that has
  // ended stops the loop at any point.
  while (!worker.HasEnded()) {
    if (!answered && worker.HoldsInstanceMutexes()) answered = SendLocalTerminate();
    if (answered && !platform::NamedMutexExists(kRunningMutexName)) return;
    std::this_thread::sleep_for(kClosePollInterval);
  }
}

uint32_t RunAgentWithoutDisplay(int argc, const char* const* argv) {
  SetProcessEventSource(kLocalEventSource);
  ParseAgentCommandLine(argc, argv);
  PromptScriptPrompter prompter;
  AgentWorkerThread worker(prompter);
  std::unique_ptr<platform::CloseRequestWatcher> watcher =
      platform::CloseRequestWatcher::Start([&worker](int) { CloseAgent(worker); });
  // The watcher stays alive for the whole run, so a close request that arrives before or during
  // Join reaches CloseAgent. It is stopped only after the worker has ended.
  uint32_t result = worker.Start() ? worker.Join() : kErrCreateThread;
  watcher.reset();
  return result;
}

}  // namespace orv::local
