/*
 * Starts, watches and ends other processes on Linux through fork, exec and pidfds, reporting
 * failures as system error codes. StartProgram prepares arguments, environment and two
 * close-on-exec pipes before fork; the child runs RunChild, and the parent learns of a failed exec
 * from the error pipe. The other pipe lets a started program send a 32-bit exit code with
 * ReportExitCode, which Process::Reap reads back. A Process owns a pidfd that Wait polls together
 * with an optional EndEvent; child handles destroyed while the child runs are parked in a shared
 * mutex-guarded list and reaped later. Paths and arguments are CP932 at the interface and UTF-8
 * toward the kernel.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/cp932.h"
#include "platform/little_endian.h"
#include "platform/system_error.h"

extern char** environ;

namespace orv::platform {
namespace {

// Tells a started program which descriptor carries its exit code; StartProgram sets it to
// kChildExitFd for every child.
constexpr const char* kExitFdVariable = "ORVALLINE_EXIT_FD";
// Fixed descriptor numbers in the child for the exit-code pipe and the exec-error pipe, just above
// the three standard streams.
constexpr int kChildExitFd = 3;
constexpr int kChildErrorFd = 4;

// A negative result leaves the reason in errno.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal_number) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

// Children whose handle was destroyed while they ran. They are reaped without
// blocking whenever a handle is destroyed or a program is started, so an abandoned
// child stays a zombie only until the next such call.
std::mutex abandoned_mutex;
std::vector<pid_t> abandoned_children;

// A child leaves the list once waitid collects it, or when ECHILD says it can no longer be waited
// for; WNOHANG keeps a running child listed without blocking. The index advances only when nothing
// was erased.
void ReapAbandonedChildren() {
  std::lock_guard<std::mutex> lock(abandoned_mutex);
  for (size_t i = 0; i < abandoned_children.size();) {
    siginfo_t info{};
    int rc = waitid(P_PID, abandoned_children[i], &info, WEXITED | WNOHANG);
    if ((rc == 0 && info.si_pid != 0) || (rc != 0 && errno == ECHILD)) {
      abandoned_children.erase(abandoned_children.begin() + i);
    } else {
      ++i;
    }
  }
}

void AbandonChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(abandoned_mutex);
  abandoned_children.push_back(pid);
}

// An empty result marks a failed conversion and cannot be told apart from empty input, so
// StartProgram checks program.empty() on its own.
std::string NativePath(std::string_view cp932_path) {
  std::string native;
  if (!cp932::ToUtf8(cp932_path, &native)) return {};
  return native;
}

// Milliseconds left of a wait that started at `start`; kWaitForever stays forever.
int PollTimeout(uint32_t timeout_ms, std::chrono::steady_clock::time_point start) {
  if (timeout_ms == kWaitForever) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  // At or past the limit poll gets 0 and only checks; with 100 ms allowed and 30 ms spent, 70 is
  // returned, and -1 makes poll wait forever.
  if (spent >= static_cast<int64_t>(timeout_ms)) return 0;
  int64_t left = static_cast<int64_t>(timeout_ms) - spent;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Both a regular file and execute permission are required, so a directory named xdg-open on PATH
// is skipped.
bool IsExecutableFile(const std::string& native) {
  struct stat st {};
  return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(native.c_str(), X_OK) == 0;
}

// Locates xdg-open on PATH; empty when there is none.
std::string FindXdgOpen() {
  // An unset or empty PATH falls back to a fixed list of folders.
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Running while start <= size lets a trailing colon yield one last empty entry; empty entries
  // mean the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = dir + "/xdg-open";
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// The soft limit of open descriptors before RaiseOpenFileLimit; kNotRaised while the
// limit has not been raised. Started programs get it back.
constexpr rlim_t kNotRaised = RLIM_INFINITY;
// Read in the forked child, so it is an atomic that needs no lock.
std::atomic<rlim_t> g_soft_open_file_limit_before_raise{kNotRaised};

// Everything below runs in the forked child before exec: async-signal-safe calls
// only. A failure writes errno to the error pipe and ends the child.
[[noreturn]] void ChildFail(int error_fd) {
  // errno is saved before the write, which could change it; 127 marks a child that never reached
  // exec.
  int error = errno;
  ssize_t ignored = write(error_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void RunChild(const char* file, char* const* argv, char* const* envp,
                           const char* folder, int exit_fd, int error_fd, int max_fd,
                           bool null_streams) {
  // Move our pipe ends out of the way of the standard descriptors.
  int exit_high = fcntl(exit_fd, F_DUPFD_CLOEXEC, 10);
  int error_high = fcntl(error_fd, F_DUPFD_CLOEXEC, 10);
  // The original error_fd is used because error_high may be the copy that failed.
  if (exit_high < 0 || error_high < 0) ChildFail(error_fd);
  for (int fd = 0; fd <= 2; ++fd) {
    // A standard descriptor is pointed at /dev/null when null streams are asked for or when it is
    // closed, so the program's first open cannot take that number.
    if (null_streams || fcntl(fd, F_GETFD) < 0) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  if (dup2(error_high, kChildErrorFd) < 0) ChildFail(error_high);
  // dup2 clears close-on-exec, so the error pipe gets it back; it must close at exec so the
  // parent's read sees end of file.
  fcntl(kChildErrorFd, F_SETFD, FD_CLOEXEC);
  // The exit pipe keeps no close-on-exec after dup2, so the program inherits it as descriptor 3.
  if (dup2(exit_high, kChildExitFd) < 0) ChildFail(kChildErrorFd);
  // close_range from 5 upward closes every other inherited descriptor, the high copies included;
  // without that syscall the loop closes up to max_fd.
  if (syscall(SYS_close_range, kChildErrorFd + 1, ~0U, 0) != 0) {
    for (int fd = kChildErrorFd + 1; fd < max_fd; ++fd) close(fd);
  }

  // The inherited signal mask and dispositions are reset so the program starts with no signal
  // blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  // The program gets its own session and process group.
  setsid();
  // Gives back the soft descriptor limit from before RaiseOpenFileLimit, only when it is lower
  // than the current soft limit.
  rlim_t soft_before_raise = g_soft_open_file_limit_before_raise.load();
  if (soft_before_raise != kNotRaised) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && soft_before_raise < limit.rlim_cur) {
      limit.rlim_cur = soft_before_raise;
      setrlimit(RLIMIT_NOFILE, &limit);  // a failure leaves the higher limit
    }
  }
  if (folder != nullptr && chdir(folder) != 0) ChildFail(kChildErrorFd);
  // execve returns only on failure, and errno then reaches the parent through the error pipe.
  execve(file, argv, envp);
  ChildFail(kChildErrorFd);
}

}  // namespace

// ---- EndEvent -----------------------------------------------------------------

std::unique_ptr<EndEvent> EndEvent::Create() {
  // Set adds one to the counter and IsSet only polls for readability without reading, so once set
  // the event stays set.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  return std::unique_ptr<EndEvent>(new EndEvent(fd));
}

EndEvent::~EndEvent() { CloseFd(fd_); }

void EndEvent::Set() {
  uint64_t one = 1;
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

bool EndEvent::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// ---- Process --------------------------------------------------------------------

Process::Process(uint32_t pid, int pidfd, bool child, int exit_code_fd)
    : pid_(pid), pidfd_(pidfd), child_(child), exit_code_fd_(exit_code_fd) {}

// A child not yet reaped is tried once without blocking; if it still runs its pid joins the
// abandoned list. The sweep afterwards may collect it too if it ended meanwhile.
Process::~Process() {
  if (child_ && !ended_ && !Reap(false)) AbandonChild(static_cast<pid_t>(pid_));
  CloseFd(pidfd_);
  CloseFd(exit_code_fd_);
  ReapAbandonedChildren();
}

// pid 0 and values above INT_MAX cannot be a pid_t process; a process that does not exist also
// gives kErrorInvalidParameter. The handle is not a child, so ExitCode fails with
// kErrorNotSupported once it ends.
std::unique_ptr<Process> Process::Open(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    SetLastSystemError(kErrorInvalidParameter);
    return nullptr;
  }
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL) {
      SetLastSystemError(kErrorInvalidParameter);
    } else {
      SetLastSystemErrorFromErrno(errno);
    }
    return nullptr;
  }
  return std::make_unique<Process>(pid, fd, false, -1);
}

// For a child: collects its status once it has ended. Returns true when it has.
bool Process::Reap(bool block) {
  if (ended_) return true;
  siginfo_t info{};
  int rc;
  // Retries only when a signal interrupts the wait.
  do {
    rc = waitid(P_PID, static_cast<pid_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Someone else reaped it (a host that ignores SIGCHLD): only the code that the
    // program reported can be known.
    if (errno != ECHILD) return false;
    // With the status lost, 0 is assumed unless the exit pipe delivers a code below.
    info.si_code = CLD_EXITED;
    info.si_status = 0;
  } else if (info.si_pid == 0) {
    return false;
  }
  ended_ = true;
  // A normal exit keeps the low 8 bits of the status; a signal death becomes 128 plus the signal
  // number, so SIGKILL (9) gives 137.
  if (info.si_code == CLD_EXITED) {
    exit_code_ = static_cast<uint32_t>(info.si_status) & 0xFF;
  } else {
    exit_code_ = 128 + static_cast<uint32_t>(info.si_status);
  }
  // Four little-endian bytes from ReportExitCode replace the status-based code with the full 32
  // bits; the pipe is non-blocking, so a program that reported nothing leaves the status-based
  // code.
  if (exit_code_fd_ >= 0) {
    unsigned char bytes[4];
    ssize_t got = read(exit_code_fd_, bytes, sizeof bytes);
    if (got == 4) {
      exit_code_ = LoadLe32(bytes);
    }
    CloseFd(exit_code_fd_);
    exit_code_fd_ = -1;
  }
  return true;
}

// The end event is checked before the process on every round, so a set event wins over an ended
// process. Each poll gets the time left of the whole wait, and EINTR restarts the round without
// resetting the start.
WaitResult Process::Wait(uint32_t timeout_ms, const EndEvent* end_event) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (end_event != nullptr && end_event->IsSet()) return WaitResult::kEvent;
    if (ended_) return WaitResult::kEnded;
    // poll ignores the -1 slot, and only one slot is passed when there is no event.
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (end_event != nullptr) fds[1].fd = end_event->fd();
    int rc = poll(fds, end_event != nullptr ? 2 : 1, PollTimeout(timeout_ms, start));
    if (rc < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      return WaitResult::kFailed;
    }
    if (end_event != nullptr && (fds[1].revents & POLLIN) != 0) {
      return WaitResult::kEvent;
    }
    // Any event on the pidfd counts as ended; a child is reaped here so its exit code is ready.
    if (fds[0].revents != 0) {
      if (child_) Reap(true);
      ended_ = true;
      return WaitResult::kEnded;
    }
    // Nothing was ready and the time ran out.
    if (rc == 0) return WaitResult::kTimeout;
  }
}

// A zero time-out polls once without blocking.
bool Process::HasEnded() { return Wait(0) == WaitResult::kEnded; }

bool Process::ExitCode(uint32_t* code) {
  // A running process reports kStillActive and success, not a failure.
  if (!HasEnded()) {
    *code = kStillActive;
    return true;
  }
  if (!child_) {
    SetLastSystemError(kErrorNotSupported);
    return false;
  }
  *code = exit_code_;
  return true;
}

bool Process::Terminate() {
  if (ended_) return true;
  // Signalling through the pidfd cannot hit another process that reused the pid; ESRCH means it
  // already ended and counts as success.
  if (PidfdSendSignal(pidfd_, SIGKILL) != 0) {
    if (errno == ESRCH) return true;  // already ended
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Process::RequestClose() {
  if (ended_) return true;
  if (PidfdSendSignal(pidfd_, SIGTERM) != 0) {
    if (errno == ESRCH) return true;
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  return true;
}

// ---- Starting -------------------------------------------------------------------

std::unique_ptr<Process> StartProgram(std::string_view program,
                                      const StartOptions& options) {
  // Abandoned children are swept first so repeated starts do not let zombies pile up.
  ReapAbandonedChildren();
  std::string native = NativePath(program);
  if (program.empty() || native.empty()) {
    // An empty program gives kErrorFileNotFound; a non-empty one that fails CP932 conversion gives
    // kErrorNoUnicodeTranslation.
    SetLastSystemError(program.empty() ? kErrorFileNotFound : kErrorNoUnicodeTranslation);
    return nullptr;
  }
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastSystemError(kErrorAccessDenied);
    return nullptr;
  }
  std::string folder;
  // A folder that fails conversion, does not exist or is not a directory gives kErrorDirectory.
  if (!options.working_folder.empty()) {
    folder = NativePath(options.working_folder);
    struct stat folder_stat {};
    if (folder.empty() || stat(folder.c_str(), &folder_stat) != 0 ||
        !S_ISDIR(folder_stat.st_mode)) {
      SetLastSystemError(kErrorDirectory);
      return nullptr;
    }
  }

  // Everything the child needs is prepared before fork.
  std::vector<std::string> args;
  std::string file;
  // An executable file runs directly with argv[0] set to its path, then the argument list, then
  // the split parameter text; anything else is handed to xdg-open as its only argument, and
  // arguments and parameters are not used.
  if (access(native.c_str(), X_OK) == 0) {
    file = native;
    args.push_back(native);
    for (const std::string& arg : options.arguments) {
      std::string converted;
      if (!cp932::ToUtf8(arg, &converted)) return nullptr;
      args.push_back(std::move(converted));
    }
    for (const std::string& arg : SplitParameterText(options.parameters)) {
      std::string converted;
      if (!cp932::ToUtf8(arg, &converted)) return nullptr;
      args.push_back(std::move(converted));
    }
  } else {
    file = FindXdgOpen();
    if (file.empty()) {
      SetLastSystemError(kErrorAccessDenied);
      return nullptr;
    }
    args.push_back(file);
    args.push_back(native);
  }
  // argv points into args, which must stay alive and unchanged until exec; fork gives the child
  // its own copy of both.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  std::string exit_prefix = std::string(kExitFdVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An inherited ORVALLINE_EXIT_FD is dropped and replaced, so a program started by a started
    // program reports to its own starter.
    if (strncmp(*entry, exit_prefix.c_str(), exit_prefix.size()) != 0) {
      env_texts.emplace_back(*entry);
    }
  }
  env_texts.push_back(exit_prefix + std::to_string(kChildExitFd));
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int exit_pipe[2];
  int error_pipe[2];
  // O_CLOEXEC keeps these pipes out of other programs; RunChild deliberately keeps the exit pipe
  // open across this child's exec.
  if (pipe2(exit_pipe, O_CLOEXEC) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    SetLastSystemErrorFromErrno(errno);
    CloseFd(exit_pipe[0]);
    CloseFd(exit_pipe[1]);
    return nullptr;
  }
  long open_max = sysconf(_SC_OPEN_MAX);
  // The child's fallback close loop stops at this bound, 65536 when sysconf fails or reports more.
  int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  pid_t pid = fork();
  if (pid == 0) {
    RunChild(file.c_str(), argv.data(), envp.data(),
             folder.empty() ? nullptr : folder.c_str(), exit_pipe[1], error_pipe[1],
             max_fd, options.null_streams);
  }
  // errno is saved right after fork because the closes below could change it.
  int fork_errno = errno;
  // The parent closes its write ends, so the error pipe reads end of file once the child's copy
  // closes at exec.
  CloseFd(exit_pipe[1]);
  CloseFd(error_pipe[1]);
  if (pid < 0) {
    CloseFd(exit_pipe[0]);
    CloseFd(error_pipe[0]);
    SetLastSystemErrorFromErrno(fork_errno);
    return nullptr;
  }

  // The error pipe closes on a successful exec; an errno arrives otherwise.
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  CloseFd(error_pipe[0]);
  // Four bytes mean exec or setup failed; the child is waited for so it leaves no zombie.
  if (got == sizeof child_errno) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CloseFd(exit_pipe[0]);
    SetLastSystemErrorFromErrno(child_errno);
    // The program itself passed stat before fork, so ENOENT with a working folder is reported as
    // kErrorDirectory.
    if (child_errno == ENOENT && !folder.empty()) {
      SetLastSystemError(kErrorDirectory);
    }
    return nullptr;
  }
  // Non-blocking so Reap's read returns at once when the program reported no code.
  fcntl(exit_pipe[0], F_SETFL, O_NONBLOCK);
  int pidfd = PidfdOpen(pid);
  // Without a pidfd the child cannot be watched, so it is abandoned for a later sweep.
  if (pidfd < 0) {
    int error = errno;
    AbandonChild(pid);
    CloseFd(exit_pipe[0]);
    SetLastSystemErrorFromErrno(error);
    return nullptr;
  }
  return std::make_unique<Process>(static_cast<uint32_t>(pid), pidfd, true, exit_pipe[0]);
}

// Blanks outside quotes separate arguments, double quotes switch quoting on and off, and
// backslashes are literal unless a quote follows them. Text holding only blanks gives no
// arguments.
std::vector<std::string> SplitParameterText(std::string_view text) {
  std::vector<std::string> result;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_argument) result.push_back(std::move(current));
      current.clear();
      in_argument = false;
      ++i;
      continue;
    }
    // Any other character, even a pair of quotes, starts an argument, so "" yields one empty
    // argument.
    in_argument = true;
    // A CP932 lead byte and the byte after it are copied together, so a trailing byte equal to a
    // backslash or quote is not treated as one.
    if (cp932::IsLeadByte(static_cast<unsigned char>(c)) && i + 1 < text.size()) {
      current.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // Before a quote, 2n backslashes give n and leave the quote to switch quoting; 2n + 1 give n
    // and a literal quote, so three backslashes then a quote give one backslash and a quote.
    if (c == '\\') {
      size_t count = 0;
      while (i < text.size() && text[i] == '\\') {
        ++count;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        current.append(count / 2, '\\');
        if (count % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(count, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, two quotes in a row give one literal quote and quoting stays on.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_argument) result.push_back(std::move(current));
  return result;
}

bool RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // A soft limit already at the hard limit is success with nothing recorded.
  if (limit.rlim_cur >= limit.rlim_max) return true;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // Only the first raise records the limit that started programs get back.
  rlim_t not_raised = kNotRaised;
  g_soft_open_file_limit_before_raise.compare_exchange_strong(not_raised, before);
  return true;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {

// The resolved native program path of a process; empty when unreadable.
std::string NativeProgramPath(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  // readlink adds no NUL, so its returned length bounds the string; a zero length is reported as
  // ENOENT.
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) {
    SetLastSystemErrorFromErrno(n < 0 ? errno : ENOENT);
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

// Only ASCII letters are folded; bytes above 127 must match exactly.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The machine root a process runs in: its ORVALLINE_ROOT, empty for the system
// layout. Empty optional when its environment cannot be read.
std::optional<std::string> MachineRootOfProcess(uint32_t pid) {
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
  if (!environment) return std::nullopt;
  std::string variable;
  const std::string prefix = "ORVALLINE_ROOT=";
  std::string root;
  bool readable = false;
  // Entries are NUL-separated, and the last ORVALLINE_ROOT entry read wins.
  while (std::getline(environment, variable, '\0')) {
    readable = true;
    if (variable.compare(0, prefix.size(), prefix) == 0)
      root = variable.substr(prefix.size());
  }
  // No entry read and no end of file means the read failed, which gives no answer rather than the
  // system layout.
  if (!readable && !environment.eof()) return std::nullopt;
  return root;
}

}  // namespace

// The resolved path comes back in CP932; it is empty with the error set when it cannot be read or
// converted.
std::string ProgramPathOfProcess(uint32_t pid) {
  if (pid == 0) {
    SetLastSystemError(kErrorInvalidParameter);
    return {};
  }
  std::string native = NativeProgramPath(pid);
  if (native.empty()) return {};
  std::string cp932_path;
  if (!cp932::FromUtf8(native, &cp932_path)) return {};
  return cp932_path;
}

uint32_t FindProcessByProgram(std::string_view program) {
  std::string native = NativePath(program);
  if (native.empty()) return 0;
  char resolved[PATH_MAX];
  // realpath resolves links so the path can be compared with each process's resolved exe link.
  if (realpath(native.c_str(), resolved) == nullptr) {
    SetLastSystemErrorFromErrno(errno);
    return 0;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    SetLastSystemErrorFromErrno(errno);
    return 0;
  }
  std::vector<uint32_t> pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long value = strtoul(entry->d_name, &end, 10);
    // Only all-digit names within the pid range are process folders.
    if (end != entry->d_name && *end == '\0' && value > 0 && value <= INT_MAX) {
      pids.push_back(static_cast<uint32_t>(value));
    }
  }
  closedir(proc);
  // Sorted so the lowest matching pid is returned.
  std::sort(pids.begin(), pids.end());
  const char* own_root_value = getenv("ORVALLINE_ROOT");
  const std::string own_root = own_root_value != nullptr ? own_root_value : "";
  for (uint32_t pid : pids) {
    std::string path = NativeProgramPath(pid);
    if (path.empty() || !EqualsAsciiNoCase(path, resolved)) continue;
    // Processes of another machine root run on another computer.
    std::optional<std::string> root = MachineRootOfProcess(pid);
    // A process whose environment cannot be read counts as ours only when ORVALLINE_ROOT here is
    // unset or empty.
    if (root ? *root == own_root : own_root.empty()) return pid;
  }
  // No match returns 0 with kErrorSuccess, so callers can tell it from a failure that set another
  // code.
  SetLastSystemError(kErrorSuccess);
  return 0;
}

// Sends the full code little-endian to the starter's pipe and returns the low 8 bits for the
// process exit status; 0x1FF sends all 32 bits but returns 255.
int ReportExitCode(uint32_t code) {
  const char* value = getenv(kExitFdVariable);
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    long fd = strtol(value, &end, 10);
    // A descriptor that is not open is skipped, as is a value with trailing characters.
    if (*end == '\0' && fd >= 0 && fd <= INT_MAX &&
        fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      unsigned char bytes[4];
      StoreLe32(bytes, code);
      // The starter may have gone already; a closed pipe must not kill us with SIGPIPE
      // at our very last step.
      struct sigaction ignore {};
      struct sigaction previous {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, &previous);
      ssize_t ignored = write(static_cast<int>(fd), bytes, sizeof bytes);
      (void)ignored;
      sigaction(SIGPIPE, &previous, nullptr);
    }
  }
  return static_cast<int>(code & 0xFF);
}

}  // namespace orv::platform
