/*
 * Manages services as systemd units: each service name becomes a unit file under kUnitFolder, and
 * every operation runs systemctl (or useradd, mkdir, chgrp, chmod and chown for setup) through
 * Run, which spawns programs without a shell. CreateService writes the text from UnitFileText,
 * reloads systemd and enables auto-start units. The query functions parse "systemctl show" output
 * from ShowProperties into the portable config and status types. Deleting a service that is not
 * stopped only leaves a NAME.service.delete marker beside the unit; CreateService, StartService
 * and DeleteService refuse a marked service, and QueryServiceStatus completes the deletion once it
 * sees the service stopped.
 */
#include "platform/service_systemd.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/cp932.h"
#include "platform/machine_root.h"
#include "platform/system_error.h"

// posix_spawnp takes the environment explicitly; passing environ lets each child inherit this
// process's environment.
extern char** environ;

namespace orv::platform::systemd {
namespace {

// A unit name from a service name: letters, digits and "-_." kept, others dropped.
std::string UnitName(std::string_view name) {
  std::string unit;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
      unit += c;
    }
  }
  // Example: "Orvalline Server!" keeps "OrvallineServer" and becomes "OrvallineServer.service"; a
  // name with no kept characters gives just ".service".
  return unit + ".service";
}

std::string UnitPath(std::string_view name) { return kUnitFolder + UnitName(name); }

// Runs a program with arguments (no shell); returns its exit status, -1 when it
// could not run. Standard output is collected into *output when given.
int Run(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // In the child, the pipe's write end replaces standard output and its read end is closed
    // there.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  std::vector<char*> argv;
  // argv needs mutable char pointers, so they point into a local copy of the arguments that
  // outlives the spawn call; the null entry ends the list.
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent closes its write end before reading, so read reaches end of file once the child
    // side closes standard output; with it still open here the loop would never end.
    close(pipe_fds[1]);
    if (spawned == 0) {
      char chunk[4096];
      ssize_t got;
      while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
        output->append(chunk, got);
    }
    close(pipe_fds[0]);
  }
  // posix_spawnp returns its error number instead of setting errno, so that number is passed on
  // directly.
  if (spawned != 0) {
    SetLastSystemErrorFromErrno(spawned);
    return -1;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and also yields -1, but without setting the
  // system error.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ShowProperties(std::string_view name) {
  std::string output;
  // The result of Run is ignored: if systemctl fails the map stays empty, and the callers' lookups
  // through operator[] then yield empty strings.
  Run({"systemctl", "show", UnitName(name),
       "--property=ActiveState,MainPID,ExecMainStatus,Description,ExecStart,"
       "UnitFileState,LoadState"},
      &output);
  std::map<std::string, std::string> properties;
  std::istringstream lines(output);
  std::string line;
  // Each line has the form KEY=VALUE; splitting at the first "=" keeps any "=" inside the value,
  // such as the "path=" inside ExecStart.
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
      properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return properties;
}

bool MarkedForDelete(std::string_view name) {
  // The marker is the unit path plus ".delete", written by DeleteService for a service that was
  // not stopped.
  return access((UnitPath(name) + ".delete").c_str(), F_OK) == 0;
}

bool Exists(std::string_view name) {
  struct stat st;
  // Only the unit file's presence counts; whether systemd has loaded it is not checked.
  if (stat(UnitPath(name).c_str(), &st) != 0) {
    SetLastSystemError(kErrorServiceDoesNotExist);
    return false;
  }
  return true;
}

void FinishDelete(std::string_view name) {
  // disable runs while the unit file still exists, since systemctl reads its [Install] section to
  // find the links to remove; daemon-reload comes last so systemd drops the removed unit.
  Run({"systemctl", "disable", UnitName(name)});
  unlink(UnitPath(name).c_str());
  unlink((UnitPath(name) + ".delete").c_str());
  Run({"systemctl", "daemon-reload"});
}

}  // namespace

// A path for a unit file directive: quoted, with the characters systemd treats
// specially escaped ("\\", "\"", "%" doubled as "%%" for specifiers).
static std::string UnitQuoted(std::string_view utf8) {
  std::string quoted = "\"";
  for (char c : utf8) {
    // Backslash and double quote get a backslash, and "%" is doubled so systemd does not expand it
    // as a specifier. Example: 100% "a" becomes 100%% \"a\" inside the surrounding quotes.
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::string UnitFileText(const ServiceConfig& config) {
  std::string image;
  // The configuration holds CP932 text, while the unit file is written in UTF-8.
  cp932::ToUtf8(config.image_path, &image);
  std::string description;
  cp932::ToUtf8(config.display_name, &description);
  std::ostringstream text;
  text << "[Unit]\nDescription=" << description
       << "\nAfter=network-online.target\nWants=network-online.target\n\n"
       << "[Service]\nType=notify\nNotifyAccess=main\nUser=" << kServiceUser
       << "\nGroup=" << kServiceUser << "\nExecStart=" << UnitQuoted(image)
       << "\nEnvironment=ORVALLINE_SERVICE_NAME=" << config.name
       << "\nKillSignal=SIGTERM\nTimeoutStopSec=60\n"
       // The server reads its installation, changes its own registry values, writes
       // its data folder
       // and its pipes and mutexes, listens on TCP and logs to syslog. It reads update
       // programs where an administrator left them (the temporary folder, a home
       // folder), so those stay visible, read-only for home folders.
       << "ReadWritePaths=-/run/orvalline -/etc/orvalline/registry";
  // Each writable folder follows the two fixed paths with a "-" prefix, which makes systemd skip
  // it when it does not exist. A folder whose conversion fails, that is empty or that holds a line
  // break is left out, since a line break would end the directive.
  for (const std::string& folder : config.writable_folders) {
    std::string utf8;
    if (cp932::ToUtf8(folder, &utf8) && !utf8.empty() &&
        utf8.find_first_of("\n\r") == std::string::npos)
      text << " -" << UnitQuoted(utf8);
  }
  // ProtectSystem=strict makes the whole file system read-only for the service apart from
  // ReadWritePaths, so every folder it writes must be listed above.
  text << "\nProtectSystem=strict\nProtectHome=read-only\nPrivateDevices=yes\n"
       << "PrivateMounts=yes\n"
       << "NoNewPrivileges=yes\nCapabilityBoundingSet=\nAmbientCapabilities=\n"
       << "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
       << "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
       << "ProtectProc=invisible\nProcSubset=pid\nRestrictNamespaces=yes\n"
       << "RestrictRealtime=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\n"
       << "MemoryDenyWriteExecute=yes\nRemoveIPC=yes\nPrivateUsers=no\n"
       << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
       << "SystemCallArchitectures=native\n"
       << "SystemCallFilter=@system-service\nSystemCallFilter=~@privileged @resources\n"
       << "SystemCallErrorNumber=EPERM\nDevicePolicy=closed\nKeyringMode=private\n"
       << "UMask=0022\n\n"
       << "[Install]\nWantedBy=multi-user.target\n";
  return text.str();
}

bool CreateService(const ServiceConfig& config) {
  struct stat st;
  // An existing unit file means the name is taken; if its delete marker is there as well, the
  // caller gets the marked-for-delete error instead.
  if (stat(UnitPath(config.name).c_str(), &st) == 0) {
    SetLastSystemError(MarkedForDelete(config.name) ? kErrorServiceMarkedForDelete
                                                    : kErrorServiceExists);
    return false;
  }
  // The service runs as its own system user; creating it may fail when it exists.
  Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
       kServiceUser});
  // The server changes its own registry values (pipe-name mode), as the service
  // account may on Windows: the registry folder and its lock file are writable by the
  // service's group, and files made there keep that group.
  const std::string registry = FacilityPath(Facility::kRegistry) + "/";
  // "--" ends option parsing, so a path beginning with "-" is still taken as a path.
  Run({"mkdir", "-p", "--", registry});
  Run({"touch", "--", registry + "hklm.lock"});
  Run({"chgrp", "-R", kServiceUser, "--", registry});
  // Mode 2775 sets the setgid bit, so files created in the registry folder take the service group;
  // the group write bit on the lock file lets the service write it.
  Run({"chmod", "2775", "--", registry});
  Run({"chmod", "g+rw", "--", registry + "hklm.lock"});
  // The folders the service writes belong to its user.
  for (const std::string& folder : config.writable_folders) {
    std::string native;
    // Folders that do not convert or are empty are skipped, as they are in the unit text.
    if (!cp932::ToUtf8(folder, &native) || native.empty()) continue;
    Run({"mkdir", "-p", "--", native});
    Run({"chown", "-R", std::string(kServiceUser) + ":" + kServiceUser, "--", native});
  }
  {
    // Truncation replaces any earlier content; the stream is checked after writing, so failing to
    // open and failing to write both return kErrorAccessDenied.
    std::ofstream unit(UnitPath(config.name), std::ios::trunc);
    unit << UnitFileText(config);
    if (!unit) {
      SetLastSystemError(kErrorAccessDenied);
      return false;
    }
  }
  // daemon-reload makes systemd load the new unit before it is enabled or started. Enable only
  // links it through its [Install] section; it does not start it now.
  Run({"systemctl", "daemon-reload"});
  if (config.start_type == kServiceAutoStart) {
    Run({"systemctl", "enable", UnitName(config.name)});
  }
  return true;
}

bool OpenServiceManager() {
  std::string output;
  SetLastSystemError(0);
  // The error is cleared first so that -1 can be told apart: Run sets it only when systemctl could
  // not be spawned, while a child killed by a signal leaves it at 0.
  int status = Run({"systemctl", "show", "--property=Version"}, &output);
  // systemctl did not run: the system error tells why.
  if (status == -1 && LastSystemError() != 0) return false;
  // Any nonzero exit, or death by signal, is reported as no connection to the service manager.
  if (status != 0) {
    SetLastSystemError(kErrorFailedServiceControllerConnect);
    return false;
  }
  return true;
}

bool OpenService(std::string_view name) { return Exists(name); }

bool QueryServiceConfig(std::string_view name, ServiceConfig* config) {
  if (!Exists(name)) return false;
  auto properties = ShowProperties(name);
  config->name = std::string(name);
  config->display_name = cp932::FromUtf8(properties["Description"]);
  const std::string& exec = properties["ExecStart"];
  // systemctl shows ExecStart as a structure like "{ path=/opt/x/server ; argv[]=... }"; the text
  // from after "path=" to the next space is taken, here "/opt/x/server". With no space after it,
  // end is npos and substr takes the rest; without "path=", image_path is left as it was.
  size_t path = exec.find("path=");
  if (path != std::string::npos) {
    size_t end = exec.find(' ', path);
    config->image_path = cp932::FromUtf8(exec.substr(path + 5, end - path - 5));
  }
  // Only "enabled" counts as auto-start; "disabled", "static" or an empty value from a failed
  // systemctl give demand start.
  config->start_type =
      properties["UnitFileState"] == "enabled" ? kServiceAutoStart : kServiceDemandStart;
  return true;
}

bool QueryServiceStatus(std::string_view name, ServiceStatus* status) {
  if (!Exists(name)) return false;
  auto properties = ShowProperties(name);
  *status = ServiceStatus{};
  // The status was reset just above, so an ActiveState not matched here, such as "inactive" or
  // "failed", keeps the default state, and only a running service accepts stop.
  const std::string& active = properties["ActiveState"];
  if (active == "active" || active == "reloading") {
    status->state = ServiceState::kRunning;
    status->controls_accepted = kServiceAcceptStop;
  } else if (active == "activating") {
    status->state = ServiceState::kStartPending;
  } else if (active == "deactivating") {
    status->state = ServiceState::kStopPending;
  }
  // An absent or empty value parses as 0; systemd reports MainPID 0 when no main process runs.
  status->process_id =
      static_cast<uint32_t>(std::strtoul(properties["MainPID"].c_str(), nullptr, 10));
  uint32_t exit_status = static_cast<uint32_t>(
      std::strtoul(properties["ExecMainStatus"].c_str(), nullptr, 10));
  // The exit status of the last run is reported only for a stopped service. Example:
  // ExecMainStatus=3 gives the service-specific error with service_exit_code 3.
  if (status->state == ServiceState::kStopped && exit_status != 0) {
    status->win32_exit_code = kErrorServiceSpecificError;
    status->service_exit_code = exit_status;
  }
  // A pending deletion completes here: once the marked service is seen stopped, its unit is
  // disabled and removed, so later calls find no service.
  if (status->state == ServiceState::kStopped && MarkedForDelete(name))
    FinishDelete(name);
  return true;
}

bool StartService(std::string_view name) {
  if (!Exists(name)) return false;
  // The marker is checked before QueryServiceStatus, which would itself finish deleting a stopped
  // marked service.
  if (MarkedForDelete(name)) {
    SetLastSystemError(kErrorServiceMarkedForDelete);
    return false;
  }
  ServiceStatus status;
  // If the query fails the start is still attempted; any state other than stopped, including start
  // or stop pending, is refused.
  if (systemd::QueryServiceStatus(name, &status) &&
      status.state != ServiceState::kStopped) {
    SetLastSystemError(kErrorServiceAlreadyRunning);
    return false;
  }
  // With Type=notify, systemctl start waits for the server to report readiness, so a nonzero exit
  // also covers a server that failed while starting.
  if (Run({"systemctl", "start", UnitName(name)}) != 0) {
    SetLastSystemError(kErrorProcessAborted);
    return false;
  }
  return true;
}

bool ControlServiceStop(std::string_view name, ServiceStatus* status) {
  if (!systemd::QueryServiceStatus(name, status)) return false;
  if (status->state == ServiceState::kStopped) {
    SetLastSystemError(kErrorServiceNotActive);
    return false;
  }
  // --no-block returns once the stop job is queued, so the status returned may still show the
  // service running or stopping; the stop shows only in later queries.
  Run({"systemctl", "stop", "--no-block", UnitName(name)});
  return systemd::QueryServiceStatus(name, status);
}

bool DeleteService(std::string_view name) {
  if (!Exists(name)) return false;
  if (MarkedForDelete(name)) {
    SetLastSystemError(kErrorServiceMarkedForDelete);
    return false;
  }
  ServiceStatus status;
  // The return is not checked since Exists has just succeeded; no marker exists yet, so this query
  // cannot finish a deletion.
  systemd::QueryServiceStatus(name, &status);
  // A service that is not stopped keeps its unit file for now: the marker defers deletion, and
  // success means only that the marker was created.
  if (status.state != ServiceState::kStopped) {
    std::ofstream mark(UnitPath(name) + ".delete");
    return static_cast<bool>(mark);
  }
  FinishDelete(name);
  return true;
}

}  // namespace orv::platform::systemd
