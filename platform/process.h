// Processes: starting programs, waiting for processes (children or not), their exit
// codes, their program paths and the search for the process that runs a program.
//
// A started program runs in a session of its own with the starter's standard streams
// and environment; no other descriptor of the starter is inherited. A program file
// that is not executable is handed to xdg-open (the design's shell "open").
//
// Exit codes are 32-bit. A program of this system ends with the low 8 bits of its code
// as exit status and, when ORVALLINE_EXIT_FD names an open descriptor, first writes
// the full code there as a little-endian 32-bit number (ReportExitCode). A process
// started here always gets such a descriptor, so ExitCode yields the full code; when
// nothing arrives on it the exit status is the code (128 + signal number for a
// process ended by a signal).
//
// Paths and texts are CP932; they are converted to native paths inside this layer.
// Every failing call returns false / nullptr / an empty value and leaves a system
// error code (platform/system_error.h).
#ifndef ORVALLINE_PLATFORM_PROCESS_H_
#define ORVALLINE_PLATFORM_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Wait time that never ends.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// The exit code of a process that has not ended yet (Windows STILL_ACTIVE).
inline constexpr uint32_t kStillActive = 259;

// A manual-reset event that a thread signals to end another thread's wait (an
// eventfd). Set and IsSet may be called from any thread; the object must outlive
// every wait that uses it.
class EndEvent {
 public:
  // Creates an unsignalled event; nullptr with the system error on failure.
  static std::unique_ptr<EndEvent> Create();
  ~EndEvent();
  EndEvent(const EndEvent&) = delete;
  EndEvent& operator=(const EndEvent&) = delete;

  // Signals the event; it stays signalled.
  void Set();
  bool IsSet() const;
  // A descriptor that polls readable while the event is signalled.
  int fd() const { return fd_; }

 private:
  explicit EndEvent(int fd) : fd_(fd) {}
  int fd_;
};

// How a wait ended.
enum class WaitResult {
  kEnded,    // the process has ended
  kEvent,    // the end event was signalled (checked before the process)
  kTimeout,  // the wait time passed
  kFailed,   // the wait itself failed; see the system error
};

// A handle of one process: one that StartProgram started (a child of this process)
// or one opened by id. Owned by its creator and used by one thread at a time.
// Destroying the handle does not end the process; a child that still runs is reaped
// later without blocking anyone.
class Process {
 public:
  // Opens a running process for waiting. Fails with 87 when no process has the id
  // (also for 0 and ids of ended processes), with 5 when it may not be watched.
  static std::unique_ptr<Process> Open(uint32_t pid);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t pid() const { return pid_; }

  // Waits at most timeout_ms (kWaitForever: no limit) for the process to end, or for
  // `end_event` (may be null) to be signalled.
  WaitResult Wait(uint32_t timeout_ms, const EndEvent* end_event = nullptr);

  // True once the process has ended (a wait of 0 ms).
  bool HasEnded();

  // The exit code: kStillActive while the process runs. Only a started child's code
  // is known; for a process opened by id that has ended this fails with 50.
  bool ExitCode(uint32_t* code);

  // Ends the process at once (SIGKILL). Fails with 5 when not allowed; succeeds on a
  // process that has already ended.
  bool Terminate();
  // Asks the process to close (SIGTERM, the design's close / log-off).
  bool RequestClose();

  // Implementation detail of StartProgram and Open.
  Process(uint32_t pid, int pidfd, bool child, int exit_code_fd);

 private:
  bool Reap(bool block);

  uint32_t pid_;
  int pidfd_;
  bool child_;
  int exit_code_fd_;  // read end of the child's ORVALLINE_EXIT_FD pipe, or -1
  bool ended_ = false;
  uint32_t exit_code_ = kStillActive;
};

// How to start a program.
struct StartOptions {
  // Working folder of the new process; empty: the starter's current folder.
  std::string working_folder;
  // Arguments passed as they are (CP932).
  std::vector<std::string> arguments;
  // A Windows-style parameter text, split as Windows splits a command line
  // (SplitParameterText) and appended after `arguments`.
  std::string parameters;
  // Standard input, output and error of the new process are /dev/null instead of the
  // starter's: for resident programs, which must not keep a pipe that the starter's
  // caller reads open (a script reading a tool's output would wait for their end).
  bool null_streams = false;
};

// Starts `program` (a CP932 path). An executable file is run directly; another
// existing file is opened with xdg-open (arguments are then not passed). Fails with 2
// when the file does not exist, 3 when its folder does not, 5 when it cannot be run,
// 267 when the working folder does not exist, or the system error of the failing
// call. The new process's id is that of the program (or of xdg-open).
std::unique_ptr<Process> StartProgram(std::string_view program,
                                      const StartOptions& options = {});

// Splits a parameter text as Windows splits a command line: arguments are separated
// by blanks and tabs; double quotes group blanks into an argument and are removed; 2n
// backslashes before a quote give n backslashes and the quote acts, 2n+1 give n
// backslashes and a literal quote; other backslashes are literal; inside quotes a
// doubled quote gives a literal quote. "" gives an empty argument.
std::vector<std::string> SplitParameterText(std::string_view text);

// This process's id.
uint32_t CurrentProcessId();

// The program file of a running process (/proc/PID/exe) as a CP932 path; empty when
// it cannot be read (no such process, no access, not convertible).
std::string ProgramPathOfProcess(uint32_t pid);

// The first process (ascending ids) whose program file is `program`, compared after
// resolving symbolic links on both sides and ignoring ASCII letter case, and that runs
// on this computer: in the same machine root (ORVALLINE_ROOT) as the caller. 0 when
// none or when `program` does not exist.
uint32_t FindProcessByProgram(std::string_view program);

// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to its hard
// limit, so that a process holding many handles (one watched process takes two) does
// not run out at the usual soft limit. Programs started afterwards by StartProgram get
// the soft limit this process had before, as they would have without the raise.
// False with the system error when the limit cannot be read or set. Call at start-up,
// before other threads start programs.
bool RaiseOpenFileLimit();

// For a program of this system ending with `code`: writes the code to the descriptor
// named by ORVALLINE_EXIT_FD (when set and open) and returns the exit status to end
// with (the low 8 bits of the code). Use as `return ReportExitCode(code);` in main.
int ReportExitCode(uint32_t code);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_PROCESS_H_
