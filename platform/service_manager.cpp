// In-root service manager and the service side shared by both backends.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/cp932.h"
#include "platform/little_endian.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/service_systemd.h"
#include "platform/system_error.h"

// StartService walks this to copy the caller's environment into the spawned service.
extern char** environ;

namespace orv::platform {
namespace {

// The service name is appended directly, so the trailing backslash is the separator; for example,
// "TestService" gives SYSTEM\CurrentControlSet\Services\TestService.
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
// StartService puts NAME=service name into the child's environment, and RunServiceDispatcher
// refuses to run unless it finds the matching name there.
constexpr char kServiceMarkerVariable[] = "ORVALLINE_SERVICE_NAME";
// A nonzero DWORD under the service key means the service is removed once CurrentStatusLocked sees
// it stopped.
constexpr char kDeleteFlagValue[] = "DeleteFlag";
// StartService polls for up to 30 seconds before failing with the request time-out error.
constexpr uint32_t kStartTimeoutMs = 30000;
constexpr uint32_t kOwnProcessType = 0x10;

using Clock = std::chrono::steady_clock;

std::string ServiceKey(std::string_view name) {
  return std::string(kServicesKey) + std::string(name);
}

// The folder of service state files: next to the pipe folder of the machine root.
std::string ServiceStateFolder() {
  // Takes the pipes facility path and replaces its last component, so a path like R/x/pipes
  // becomes R/x/service.
  std::string pipes = FacilityPath(Facility::kPipes);
  size_t slash = pipes.find_last_of('/');
  std::string folder = pipes.substr(0, slash) + "/service";
  // Mode 01777 is world-writable with the sticky bit, so processes of any user can create their
  // state files there. Folders are made only when the machine root checks out; otherwise the path
  // is still returned.
  if (CheckMachineRoot()) MakeFolders(folder, 01777);  // never the root itself
  return folder;
}

// The per-service files are NAME.lock, NAME.status and NAME.exit, with NAME.status.new used
// briefly while writing.
std::string StatePath(std::string_view name, const char* suffix) {
  return ServiceStateFolder() + "/" + ObjectFileName(name) + suffix;
}

// The run state as recorded in the status file.
struct RecordedState {
  ServiceStatus status;
  unsigned long long start_time = 0;  // of process_id, from /proc/PID/stat
};

// Field 22 of /proc/PID/stat and the process state letter; false when the process
// does not exist.
bool ReadProcessStat(uint32_t pid, unsigned long long* start_time, char* state) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return false;
  // The command name in parentheses may itself contain spaces or ')', so the last ')' is taken as
  // its end.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  // Skipping ") " makes the first token the state letter, so field n of the stat line lands at
  // index n - 3.
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  // values[0] is field 3 (state); field 22 is values[19].
  if (values.size() < 20) return false;
  *state = values[0].empty() ? '?' : values[0][0];
  *start_time = std::strtoull(values[19].c_str(), nullptr, 10);
  return true;
}

// A zombie ('Z') or dead ('X') process counts as ended. With a known start time, a pid reused by
// another process reads as dead; a start time of 0 accepts whatever process holds the pid.
bool ProcessAlive(uint32_t pid, unsigned long long start_time) {
  if (pid == 0) return false;
  unsigned long long actual = 0;
  char state = '?';
  if (!ReadProcessStat(pid, &actual, &state)) return false;
  if (state == 'Z' || state == 'X') return false;
  return start_time == 0 || actual == start_time;
}

// The status file is changed under an exclusive lock of a lock file beside it.
class StateLock {
 public:
  // Every read-modify-write of the status file happens while one of these objects lives, across
  // threads and processes alike.
  explicit StateLock(std::string_view name) {
    fd_ = open(StatePath(name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // The file is chmod-ed after open because the umask may have stripped bits at creation, and
      // processes of other users must be able to open it too.
      fchmod(fd_, 0666);
      // The loop retries only when a signal interrupts the wait.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the flock.
  ~StateLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

// Expects eight whitespace-separated numbers in the order WriteRecordedState writes them. A short
// or garbled file reads as no record, and `out` is left untouched.
bool ReadRecordedState(std::string_view name, RecordedState* out) {
  std::ifstream file(StatePath(name, ".status"));
  if (!file) return false;
  uint32_t state = 0;
  RecordedState recorded;
  ServiceStatus& s = recorded.status;
  if (!(file >> state >> s.process_id >> recorded.start_time >> s.win32_exit_code >>
        s.service_exit_code >> s.check_point >> s.wait_hint >> s.controls_accepted)) {
    return false;
  }
  // Only the four ServiceState values are accepted; anything else is treated like a missing file.
  if (state < 1 || state > 4) return false;
  s.state = static_cast<ServiceState>(state);
  *out = recorded;
  return true;
}

// Writes a temporary file and renames it over the old one, so a reader sees either the old record
// or the new one, never a partial line.
bool WriteRecordedState(std::string_view name, const RecordedState& recorded) {
  const std::string path = StatePath(name, ".status");
  const std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    const ServiceStatus& s = recorded.status;
    file << static_cast<uint32_t>(s.state) << ' ' << s.process_id << ' '
         << recorded.start_time << ' ' << s.win32_exit_code << ' ' << s.service_exit_code
         << ' ' << s.check_point << ' ' << s.wait_hint << ' ' << s.controls_accepted
         << '\n';
    if (!file) {
      SetLastSystemError(kErrorWriteFault);
      return false;
    }
  }
  // The file is made readable and writable for everyone so services and controllers running as
  // other users can replace it.
  chmod(temporary.c_str(), 0666);
  // rename replaces the target in one step. On failure the .new file stays behind and the old
  // record remains.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  return true;
}

// The exit code the process left in its exit file (ORVALLINE_EXIT_FD), if any.
bool ReadExitFile(std::string_view name, uint32_t* code) {
  // The service writes a 4-byte little-endian code; fewer than 4 bytes leaves *code unchanged and
  // returns false.
  std::ifstream file(StatePath(name, ".exit"), std::ios::binary);
  unsigned char bytes[4];
  if (!file.read(reinterpret_cast<char*>(bytes), 4)) return false;
  *code = LoadLe32(bytes);
  return true;
}

// The .lock file stays, so concurrent lockers keep using the same inode. Unlink errors, such as a
// file that is already missing, are ignored.
void RemoveStateFiles(std::string_view name) {
  unlink(StatePath(name, ".status").c_str());
  unlink(StatePath(name, ".exit").c_str());
}

// A missing DeleteFlag value and a value of 0 both mean not marked.
bool MarkedForDelete(std::string_view name) {
  auto flag = RegistryGetDword(ServiceKey(name), kDeleteFlagValue);
  return flag && *flag != 0;
}

// The current status, with dead processes turned into "stopped"; a stopped service
// that was marked for delete goes now. Caller holds the StateLock.
ServiceStatus CurrentStatusLocked(std::string_view name) {
  // With no status file, the default status (stopped, pid 0, all codes 0) is returned, and a
  // pending delete is not carried out here.
  RecordedState recorded;
  ServiceStatus status;
  if (!ReadRecordedState(name, &recorded)) return status;
  status = recorded.status;
  const bool alive = ProcessAlive(status.process_id, recorded.start_time);
  if (status.state == ServiceState::kStopped) {
    // This early return skips the delete below, so a marked service keeps its key until its
    // process has really gone.
    if (alive) {
      // Reported stopped but still ending: not startable yet.
      status.state = ServiceState::kStopPending;
      return status;
    }
    status.process_id = 0;
  } else if (!alive) {
    status = ServiceStatus{};
    status.win32_exit_code = kErrorProcessAborted;
    ReadExitFile(name, &status.service_exit_code);
  }
  if (status.state == ServiceState::kStopped) {
    status.controls_accepted = 0;
    if (MarkedForDelete(name)) {
      RegistryDeleteKeyTree(ServiceKey(name));
      RemoveStateFiles(name);
    }
  }
  return status;
}

// A marked service that has stopped is removed first, so it then reads as missing (1060). A marked
// one still running passes.
bool RequireService(std::string_view name) {
  if (!name.empty() && MarkedForDelete(name)) {
    StateLock lock(name);
    CurrentStatusLocked(name);  // removes the service once it has stopped
  }
  // A service exists exactly when its key has an ImagePath; an empty name is always missing.
  if (name.empty() || !RegistryGetText(ServiceKey(name), "ImagePath")) {
    SetLastSystemError(kErrorServiceDoesNotExist);
    return false;
  }
  return true;
}

// Starts `program` detached (its own session, reparented away from us) with `env`;
// returns its pid or 0 with the system error. Only async-signal-safe calls run
// between fork and exec.
uint32_t SpawnDetached(const std::string& program, std::vector<std::string> env,
                       int exit_fd) {
  // The pipe is close-on-exec, so a successful execve in the service closes its write end and the
  // parent's second read sees end of file. A failed exec writes a second 8-byte message instead.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return 0;
  }
  // These pointers point into `env`, which is held by value until this function returns, so they
  // stay valid through the fork.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), nullptr};
  // Opened before fork so the child only has to dup2 it; if the open fails, the service keeps the
  // inherited standard descriptors.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);

  // Double fork: the middle process starts a new session, forks the service, reports its pid and
  // exits. The service is then reparented, so its parent never has to reap it.
  pid_t middle = fork();
  if (middle < 0) {
    SetLastSystemErrorFromErrno(errno);
    close(report[0]);
    close(report[1]);
    if (null_fd >= 0) close(null_fd);
    return 0;
  }
  if (middle == 0) {
    // The new session has no controlling terminal, so terminal hang-ups and job-control signals of
    // the caller do not reach the service.
    setsid();
    pid_t service = fork();
    if (service < 0) {
      int error = errno;
      // The message is {pid, errno}; pid 0 here means the second fork failed.
      int32_t message[2] = {0, error};
      (void)!write(report[1], message, sizeof message);
      _exit(1);
    }
    if (service > 0) {
      int32_t message[2] = {static_cast<int32_t>(service), 0};
      (void)!write(report[1], message, sizeof message);
      _exit(0);
    }
    // The service's stdin, stdout and stderr all go to /dev/null.
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    if (exit_fd >= 0) {
      // dup2(3, 3) would leave the close-on-exec flag set, so it is cleared explicitly. dup2 onto
      // 3 otherwise yields a descriptor without that flag, which matches ORVALLINE_EXIT_FD=3.
      if (exit_fd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(exit_fd, 3);
      }
    }
    // The signal mask survives execve; a caller that blocks SIGTERM (such as a process inside
    // RunServiceDispatcher) would otherwise pass on a service that ignores the stop control.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp.data());
    // -1 marks an exec failure, sent after the middle process's {pid, 0}.
    int32_t message[2] = {-1, errno};
    (void)!write(report[1], message, sizeof message);
    _exit(127);
  }
  // Closing the parent's write end lets reads end with end of file once the children have exited
  // or exec'd.
  close(report[1]);
  if (null_fd >= 0) close(null_fd);
  int status = 0;
  // Reaps the middle process; it exits right after reporting, so this wait is short.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t message[2] = {0, 0};
  uint32_t pid = 0;
  // The second read blocks until the service either execs (end of file, pid kept) or fails. For
  // example, /nonexistent/program yields {pid, 0}, then {-1, ENOENT}, so 0 is returned with the
  // error mapped from ENOENT.
  if (read(report[0], message, sizeof message) == sizeof message && message[0] > 0) {
    pid = static_cast<uint32_t>(message[0]);
    // An exec failure of the service process follows as a second message.
    int32_t failure[2];
    if (read(report[0], failure, sizeof failure) == sizeof failure) {
      SetLastSystemErrorFromErrno(failure[1]);
      pid = 0;
    }
  } else {
    // ECHILD covers the case where the middle process died without writing anything.
    SetLastSystemErrorFromErrno(message[1] != 0 ? message[1] : ECHILD);
  }
  close(report[0]);
  return pid;
}

// Callers check the state before calling this, so the last check happens just before the deadline
// test; each wait is 10 ms.
bool SleepAndPoll(Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

// ---- service side state (one service per process) ----

struct ServiceSideState {
  // Guards name, handler and systemd, which the dispatcher thread, service main and control
  // handler all touch.
  std::mutex mutex;
  std::string name;
  // Set by RegisterServiceControlHandler and cleared when the dispatcher returns.
  ServiceControlHandler handler;
  // True when the process was started with NOTIFY_SOCKET set, so status reports go to systemd
  // instead of the status file.
  bool systemd = false;
};

ServiceSideState& ServiceSide() {
  // Created on first use and never destroyed.
  static ServiceSideState* state = new ServiceSideState();
  return *state;
}

bool SendSystemdNotification(const std::string& message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || socket_path[0] == '\0') {
    SetLastSystemError(kErrorFileNotFound);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(socket_path);
  if (length >= sizeof address.sun_path) {
    SetLastSystemError(kErrorFilenameTooLong);
    return false;
  }
  std::memcpy(address.sun_path, socket_path, length);
  // A leading '@' denotes a Linux abstract socket, whose address starts with a NUL byte instead.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // The length covers only the name bytes, with no trailing NUL, which abstract addresses require.
  socklen_t address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  bool sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&address), address_length) >= 0;
  if (!sent) SetLastSystemErrorFromErrno(errno);
  close(fd);
  return sent;
}

}  // namespace

bool UsesSystemdServiceManager() {
  // Any custom machine root selects the in-root manager, even on a systemd host.
  if (HasCustomRoot()) return false;
  return access("/run/systemd/system", F_OK) == 0;
}

bool CreateService(const ServiceConfig& config) {
  if (UsesSystemdServiceManager()) return systemd::CreateService(config);
  if (config.name.empty() || config.image_path.empty()) {
    SetLastSystemError(kErrorInvalidName);
    return false;
  }
  const std::string key = ServiceKey(config.name);
  // Any existing key blocks creation, including one that is only waiting for its process to stop.
  if (RegistryKeyExists(key)) {
    SetLastSystemError(MarkedForDelete(config.name) ? kErrorServiceMarkedForDelete
                                                    : kErrorServiceExists);
    return false;
  }
  if (!RegistrySetText(key, "ImagePath", config.image_path) ||
      !RegistrySetText(key, "DisplayName", config.display_name) ||
      !RegistrySetDword(key, "Start", config.start_type) ||
      !RegistrySetDword(key, "Type", kOwnProcessType)) {
    // The error is saved before the cleanup, which could overwrite it; the partly written key is
    // then removed.
    uint32_t error = LastSystemError();
    RegistryDeleteKeyTree(key);
    SetLastSystemError(error);
    return false;
  }
  // Clears status or exit files left by an earlier service of the same name, so the new one starts
  // out stopped.
  StateLock lock(config.name);
  RemoveStateFiles(config.name);
  return true;
}

bool OpenServiceManager() {
  if (UsesSystemdServiceManager()) return systemd::OpenServiceManager();
  // Building the path also creates the folder when the root checks out; this then checks that it
  // exists and is a directory.
  const std::string folder = ServiceStateFolder();
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastSystemErrorFromErrno(ENOTDIR);
    return false;
  }
  return true;
}

bool OpenService(std::string_view name) {
  if (UsesSystemdServiceManager()) return systemd::OpenService(name);
  return RequireService(name);
}

bool QueryServiceConfig(std::string_view name, ServiceConfig* config) {
  if (UsesSystemdServiceManager()) return systemd::QueryServiceConfig(name, config);
  if (!RequireService(name)) return false;
  const std::string key = ServiceKey(name);
  config->name = std::string(name);
  config->image_path = RegistryGetText(key, "ImagePath").value_or("");
  config->display_name = RegistryGetText(key, "DisplayName").value_or("");
  // A missing Start value reads as demand start; missing texts read as empty.
  config->start_type = RegistryGetDword(key, "Start").value_or(kServiceDemandStart);
  return true;
}

bool QueryServiceStatus(std::string_view name, ServiceStatus* status) {
  if (UsesSystemdServiceManager()) return systemd::QueryServiceStatus(name, status);
  if (!RequireService(name)) return false;
  // The lock makes the dead-process conversion and a pending delete atomic with other writers.
  StateLock lock(name);
  *status = CurrentStatusLocked(name);
  return true;
}

bool StartService(std::string_view name) {
  if (UsesSystemdServiceManager()) return systemd::StartService(name);
  if (!RequireService(name)) return false;
  // RequireService lets marked services through, so starting them is refused here.
  if (MarkedForDelete(name)) {
    SetLastSystemError(kErrorServiceMarkedForDelete);
    return false;
  }
  std::string image_path;
  // ImagePath is stored as CP932 and converted for execve; a path that does not convert reports
  // file not found.
  if (!cp932::ToUtf8(RegistryGetText(ServiceKey(name), "ImagePath").value_or(""),
                     &image_path)) {
    SetLastSystemError(kErrorFileNotFound);
    return false;
  }
  {
    // The lock is held across spawn and recording, so a concurrent start sees start-pending rather
    // than stopped. A service reporting early waits on the same lock.
    StateLock lock(name);
    ServiceStatus current = CurrentStatusLocked(name);
    if (current.state != ServiceState::kStopped) {
      SetLastSystemError(kErrorServiceAlreadyRunning);
      return false;
    }
    RemoveStateFiles(name);
    // If the exit file cannot be opened, the service simply gets no ORVALLINE_EXIT_FD.
    int exit_fd = open(StatePath(name, ".exit").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // Inherited values are dropped so the child carries only its own name and exit descriptor.
      // An inherited NOTIFY_SOCKET would make its reports go to systemd instead of the status
      // file.
      if (text.starts_with(std::string(kServiceMarkerVariable) + "=") ||
          text.starts_with("ORVALLINE_EXIT_FD=") || text.starts_with("NOTIFY_SOCKET=")) {
        continue;
      }
      env.emplace_back(text);
    }
    env.push_back(std::string(kServiceMarkerVariable) + "=" + std::string(name));
    if (exit_fd >= 0) env.push_back("ORVALLINE_EXIT_FD=3");
    uint32_t pid = SpawnDetached(image_path, std::move(env), exit_fd);
    // The spawn error is captured before the close below.
    const uint32_t spawn_error = LastSystemError();
    if (exit_fd >= 0) close(exit_fd);
    if (pid == 0) {
      SetLastSystemError(spawn_error);
      return false;
    }
    RecordedState recorded;
    recorded.status.state = ServiceState::kStartPending;
    recorded.status.process_id = pid;
    char state = '?';
    // Recording the start time lets ProcessAlive tell this process from a later one that reuses
    // the pid.
    ReadProcessStat(pid, &recorded.start_time, &state);
    RecordedState reported;
    // The service may have reported already; its own record wins.
    if (!ReadRecordedState(name, &reported) || reported.status.process_id != pid) {
      WriteRecordedState(name, recorded);
    }
  }
  // The service must report running (or stop-pending) within the time-out. For example, /bin/true
  // exits first, its dead pid is read as stopped, and the call fails with 1067.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    ServiceStatus status;
    {
      StateLock lock(name);
      status = CurrentStatusLocked(name);
    }
    if (status.state == ServiceState::kRunning ||
        status.state == ServiceState::kStopPending) {
      return true;
    }
    if (status.state == ServiceState::kStopped) {
      SetLastSystemError(kErrorProcessAborted);
      return false;
    }
    if (!SleepAndPoll(deadline)) {
      SetLastSystemError(kErrorServiceRequestTimeout);
      return false;
    }
  }
}

bool ControlServiceStop(std::string_view name, ServiceStatus* status) {
  if (UsesSystemdServiceManager()) return systemd::ControlServiceStop(name, status);
  if (!RequireService(name)) return false;
  RecordedState recorded;
  {
    StateLock lock(name);
    ServiceStatus current = CurrentStatusLocked(name);
    if (current.state == ServiceState::kStopped) {
      *status = current;
      SetLastSystemError(kErrorServiceNotActive);
      return false;
    }
    // Re-read under the lock for the pid to signal; CurrentStatusLocked returns only the public
    // status.
    ReadRecordedState(name, &recorded);
  }
  // If the process ended between the check and kill, the errno from kill (ESRCH) becomes the
  // error.
  if (kill(static_cast<pid_t>(recorded.status.process_id), SIGTERM) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // Give the service a moment to report stop-pending, as Windows returns the status
  // that follows the control.
  const auto deadline = Clock::now() + std::chrono::milliseconds(2000);
  // Returns true even if the service still reports running after 2 seconds, handing back that
  // status.
  do {
    StateLock lock(name);
    *status = CurrentStatusLocked(name);
    if (status->state != ServiceState::kRunning) break;
  } while (SleepAndPoll(deadline));
  return true;
}

bool DeleteService(std::string_view name) {
  if (UsesSystemdServiceManager()) return systemd::DeleteService(name);
  if (!RequireService(name)) return false;
  if (MarkedForDelete(name)) {
    SetLastSystemError(kErrorServiceMarkedForDelete);
    return false;
  }
  StateLock lock(name);
  ServiceStatus current = CurrentStatusLocked(name);
  if (current.state != ServiceState::kStopped) {
    // A running service is only flagged; CurrentStatusLocked removes the key and files once it
    // sees the process stopped.
    return RegistrySetDword(ServiceKey(name), kDeleteFlagValue, 1);
  }
  RemoveStateFiles(name);
  return RegistryDeleteKeyTree(ServiceKey(name));
}

bool WaitForServiceState(std::string_view name, ServiceState state, uint32_t timeout_ms) {
  // Uses QueryServiceStatus, so it works with both backends.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ServiceStatus status;
    if (!QueryServiceStatus(name, &status)) {
      // A service marked for delete vanishes when it stops.
      if (state == ServiceState::kStopped &&
          LastSystemError() == kErrorServiceDoesNotExist) {
        return true;
      }
      return false;
    }
    if (status.state == state) return true;
    if (!SleepAndPoll(deadline)) {
      SetLastSystemError(kErrorTimeout);
      return false;
    }
  }
}

// ---- Service side ----

bool RunServiceDispatcher(std::string_view name,
                          const ServiceMainFunction& service_main) {
  const char* marker = std::getenv(kServiceMarkerVariable);
  // The name is compared without regard to ASCII case; a missing service main also fails.
  if (marker == nullptr || !cp932::EqualsNoCase(marker, name) || !service_main) {
    SetLastSystemError(kErrorFailedServiceControllerConnect);
    return false;
  }
  ServiceSideState& side = ServiceSide();
  {
    std::lock_guard<std::mutex> lock(side.mutex);
    side.name = std::string(name);
    const char* notify = std::getenv("NOTIFY_SOCKET");
    side.systemd = notify != nullptr && notify[0] != '\0';
  }
  // Controls arrive as signals; block them here so that every thread started from now
  // on (the service main and what it starts) leaves them to this thread.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigset_t previous;
  // Blocking before the thread starts means the thread inherits the mask, so SIGTERM and SIGINT
  // neither kill the process nor interrupt service code, and are queued for signal_fd. On failure
  // the previous mask is restored.
  pthread_sigmask(SIG_BLOCK, &controls, &previous);
  int signal_fd = signalfd(-1, &controls, SFD_CLOEXEC);
  int done_fd = eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || done_fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    if (signal_fd >= 0) close(signal_fd);
    if (done_fd >= 0) close(done_fd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  // The reference to service_main stays valid because the thread is joined before this function
  // returns.
  std::thread main_thread([&service_main, done_fd] {
    service_main();
    uint64_t one = 1;
    (void)!write(done_fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{done_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    // A poll error other than EINTR leaves the loop, and the dispatcher then waits in join for
    // service main to finish.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Completion is checked before signals, so a stop signal arriving together with completion is
    // not delivered.
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) != sizeof info) continue;
      ServiceControlHandler handler;
      {
        std::lock_guard<std::mutex> lock(side.mutex);
        handler = side.handler;
      }
      if (handler) handler(ServiceControl::kStop);
    }
  }
  main_thread.join();
  {
    std::lock_guard<std::mutex> lock(side.mutex);
    // Clearing the handler makes later registrations for this name start fresh.
    side.handler = nullptr;
  }
  close(signal_fd);
  close(done_fd);
  return true;
}

bool RegisterServiceControlHandler(std::string_view name, ServiceControlHandler handler) {
  ServiceSideState& side = ServiceSide();
  std::lock_guard<std::mutex> lock(side.mutex);
  // Fails until RunServiceDispatcher has recorded the name; the comparison ignores ASCII case.
  if (side.name.empty() || !cp932::EqualsNoCase(side.name, name)) {
    SetLastSystemError(kErrorServiceDoesNotExist);
    return false;
  }
  side.handler = std::move(handler);
  return true;
}

bool ReportServiceStatus(const ServiceStatus& status) {
  ServiceSideState& side = ServiceSide();
  std::string name;
  bool systemd = false;
  {
    std::lock_guard<std::mutex> lock(side.mutex);
    name = side.name;
    systemd = side.systemd;
  }
  // Before the dispatcher has run, there is no service to report for.
  if (name.empty()) {
    SetLastSystemError(kErrorInvalidHandle);
    return false;
  }
  if (systemd) {
    std::string message;
    switch (status.state) {
      case ServiceState::kRunning:
        message = "READY=1\nSTATUS=running";
        break;
      case ServiceState::kStopPending:
        message = "STOPPING=1\nSTATUS=stop-pending";
        break;
      case ServiceState::kStopped:
        // The service exit code is passed to systemd as the unit's ERRNO.
        message = "STOPPING=1\nSTATUS=stopped\nERRNO=" +
                  std::to_string(status.service_exit_code);
        break;
      case ServiceState::kStartPending:
        message = "STATUS=start-pending";
        break;
    }
    return SendSystemdNotification(message);
  }
  StateLock lock(name);
  RecordedState recorded;
  recorded.status = status;
  // The pid and start time always come from the reporting process itself, whatever the caller
  // filled in.
  recorded.status.process_id = static_cast<uint32_t>(getpid());
  char state = '?';
  ReadProcessStat(recorded.status.process_id, &recorded.start_time, &state);
  return WriteRecordedState(name, recorded);
}

}  // namespace orv::platform
