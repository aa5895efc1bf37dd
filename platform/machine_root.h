// The machine root: the one folder that holds what Windows keeps in the operating
// system for one computer (registry hive, pipes, mutexes, LMHOSTS, start-up folder,
// temporary folder, event log and debug log).
//
// ORVALLINE_ROOT names the root; it is read on every call, never cached, so a test may
// switch computers by changing the variable. Without it the system layout applies.
// Paths returned here are native (UTF-8) paths used inside the platform layer only.
//
// Thread safety: all functions may be called from any thread. Folders below the root
// are created on first use; a folder that cannot be created is reported by the call
// that uses it. The root folder itself is never created on the way: a root that does
// not exist (a mistyped ORVALLINE_ROOT) stays missing, every facility below it then
// fails with "path not found", and programs report CheckMachineRoot's message. Tools
// that set a computer up create the root explicitly with CreateMachineRoot.
#ifndef ORVALLINE_PLATFORM_MACHINE_ROOT_H_
#define ORVALLINE_PLATFORM_MACHINE_ROOT_H_

#include <string>
#include <string_view>

namespace orv::platform {

enum class Facility {
  kRegistry,       // folder of the registry hive
  kPipes,          // folder of local pipe sockets (mode 1777)
  kMutexes,        // folder of named-mutex lock files (mode 1777)
  kLmhosts,        // the LMHOSTS file (computer-name map)
  kStartupFolder,  // all-users start-up folder
  kTemp,           // temporary folder
  kEventLog,       // event log file; empty path under the system layout (syslog)
  kDebugLog,       // debug log file; empty path under the system layout (stderr only)
};

// True when ORVALLINE_ROOT is set and not empty.
bool HasCustomRoot();

// The root folder without a trailing "/", or empty under the system layout.
std::string MachineRoot();

// Whether the machine root can be used. Under the system layout, and for a root that
// is an existing folder, returns true. Otherwise returns false, sets the last system
// error (3: the root does not exist, 267: it is not a folder) and, when `problem` is
// given, a line naming the root: "machine root /x (ORVALLINE_ROOT) does not exist".
bool CheckMachineRoot(std::string* problem = nullptr);

// Creates the folder ORVALLINE_ROOT names, with its parents, for tools that set a
// computer up. True when it exists afterwards (also under the system layout, where
// there is nothing to create); false with the last system error otherwise.
bool CreateMachineRoot();

// Native path of a facility. Folders end without "/". Parent folders below an existing
// root are created (pipe and mutex folders with mode 1777); a failure to create them
// is not reported here but by the call that then fails to use the path.
std::string FacilityPath(Facility facility);

// The same path without creating anything, for readers and openers: a missing folder
// there reads as missing entries, so the two system calls of the check are saved on
// paths taken at every request.
std::string FacilityLocation(Facility facility);

// The object name of a pipe or mutex as it appears in the file system: ASCII letters
// upper-cased (multibyte-aware), converted from CP932 to UTF-8. Empty when the name
// does not convert or contains "/" or a NUL.
std::string ObjectFileName(std::string_view cp932_name);

// Creates `path` and its parents with `mode` (umask ignored for the last folder).
// Returns false and sets the last system error on failure.
bool MakeFolders(const std::string& path, unsigned mode);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_MACHINE_ROOT_H_
