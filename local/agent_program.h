// The agent program around its context: command line, the worker thread with the
// single-instance mutexes, the close handling and the run without a display.
//
// Threads: the main thread (the hidden main dialog with a display, or just waiting
// without one), the worker thread (mutexes, AgentContext, request loop, all questions
// to the user) and the close-request thread of platform/close_request.h, which runs
// the close handling. The close handling reaches the worker only through the request
// pipe.
#ifndef ORVALLINE_LOCAL_AGENT_PROGRAM_H_
#define ORVALLINE_LOCAL_AGENT_PROGRAM_H_

#include <atomic>
#include <cstdint>
#include <thread>

namespace orv::local {

class AgentPrompter;

// The automatic-start flag: set when the agent was started by the logon shortcut
// ("/S"). Nothing else depends on it.
bool AutomaticStart();

// Sets the automatic-start flag when a flag argument ("/x" or "-x") begins with "S" or
// "s"; other arguments are ignored.
void ParseAgentCommandLine(int argc, const char* const* argv);

// The worker: creates the event reporter and the two single-instance mutexes
// ("OrvallineLocalMultiRunCheck", then "OrvallineLocal"), runs the context and
// releases the mutexes in reverse order. Returns the worker result: 0 after a normal
// stop, 2001 when a mutex cannot be created, 2003 when another agent holds one, or a
// start-up failure of the context. Failures are written to the event log.
// `holds_mutexes` is set while both mutexes are held.
uint32_t RunAgentWorker(AgentPrompter& prompter, std::atomic<bool>* holds_mutexes);

// The worker thread of the program.
class AgentWorkerThread {
 public:
  explicit AgentWorkerThread(AgentPrompter& prompter) : prompter_(prompter) {}
  ~AgentWorkerThread();  // joins a started thread
  AgentWorkerThread(const AgentWorkerThread&) = delete;
  AgentWorkerThread& operator=(const AgentWorkerThread&) = delete;

  // Starts the thread; false (the result is then 1005) when it cannot be created.
  bool Start();
  // True once the worker has stored its result, or when it never started.
  bool HasEnded() const { return ended_.load(); }
  bool HoldsInstanceMutexes() const { return holds_mutexes_.load(); }
  // Waits for the thread and returns its result (1005 when it never started).
  uint32_t Join();

 private:
  AgentPrompter& prompter_;
  std::thread thread_;
  std::atomic<bool> holds_mutexes_{false};
  std::atomic<bool> ended_{true};
  uint32_t result_ = 1005;
};

// Sends Terminate (1001, process id 0) through the agent's own pipe and waits for the
// reply. False when the pipe cannot be opened or no reply arrives.
bool SendLocalTerminate();

// The close and log-off handling: once this process's worker holds the instance
// mutexes it sends Terminate (tried again every 100 ms until it is answered), then it
// waits, polling every 100 ms, until the "OrvallineLocal" mutex has disappeared. It
// returns at once when the worker has ended, so a second agent that is closing never
// sends anything to the first.
void CloseAgent(const AgentWorkerThread& worker);

// The whole program without a display: questions are answered by the prompt script.
// Returns the 32-bit exit code.
uint32_t RunAgentWithoutDisplay(int argc, const char* const* argv);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_PROGRAM_H_
