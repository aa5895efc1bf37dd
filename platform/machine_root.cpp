/*
 * Maps each facility to a path, either below the folder that ORVALLINE_ROOT names or at a fixed
 * system location. The variable is read again on each call. FacilityLocation only computes paths.
 * FacilityPath also creates the needed folders, through MakeFacilityFolders, which refuses to work
 * under a missing custom root so that MakeFolders never creates that root as a parent.
 * CheckMachineRoot and CreateMachineRoot let programs report or set up the root explicitly.
 */
#include "platform/machine_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/cp932.h"
#include "platform/system_error.h"

namespace orv::platform {

bool HasCustomRoot() {
  const char* root = std::getenv("ORVALLINE_ROOT");
  // An empty value counts as unset, so the system layout applies.
  return root != nullptr && root[0] != '\0';
}

std::string MachineRoot() {
  if (!HasCustomRoot()) return {};
  std::string root = std::getenv("ORVALLINE_ROOT");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool CheckMachineRoot(std::string* problem) {
  if (!HasCustomRoot()) return true;
  const std::string root = MachineRoot();
  struct stat st;
  const char* what = nullptr;
  uint32_t error = kErrorSuccess;
  if (stat(root.c_str(), &st) != 0) {
    // ENOTDIR, where a component of the root is a file, reports the same "does not exist" as a
    // missing root.
    error = errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound
                                                : SystemErrorFromErrno(errno);
    what = error == kErrorPathNotFound ? "does not exist" : "cannot be read";
  } else if (!S_ISDIR(st.st_mode)) {
    error = kErrorDirectory;
    what = "is not a folder";
  }
  if (error == kErrorSuccess) return true;
  // The problem text and the error are set only on failure, and the error is set after the string
  // is built.
  if (problem != nullptr) *problem = "machine root " + root + " (ORVALLINE_ROOT) " + what;
  SetLastSystemError(error);
  return false;
}

bool CreateMachineRoot() {
  if (!HasCustomRoot()) return true;
  // Under a custom root, parents are created too, all with mode 0755.
  return MakeFolders(MachineRoot(), 0755);
}

namespace {

// Creates `path` (below the machine root) and its parents up to the root, but never
// the root itself: under a missing root nothing is created.
void MakeFacilityFolders(const std::string& path, unsigned mode) {
  // Without this check, MakeFolders would create the missing root as a parent of `path`.
  if (HasCustomRoot() && !CheckMachineRoot()) return;
  MakeFolders(path, mode);
}

}  // namespace

// Recurses from the last "/" toward the front, so parents are created first. A component that
// exists but is not a folder fails with "already exists".
bool MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) {
    SetLastSystemError(kErrorPathNotFound);
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    SetLastSystemError(kErrorAlreadyExists);
    return false;
  }
  size_t slash = path.find_last_of('/');
  // Stops at a leading "/", so "/a" does not recurse into an empty string.
  if (slash != std::string::npos && slash > 0) {
    // Parents get 0755; only the last folder gets `mode`.
    if (!MakeFolders(path.substr(0, slash), 0755)) return false;
  }
  // EEXIST is tolerated, since another process may create the folder between the stat and the
  // mkdir.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // mkdir's mode is reduced by the umask, so chmod applies `mode`, sticky bit included, exactly.
  chmod(path.c_str(), mode);
  return true;
}

std::string FacilityLocation(Facility facility) {
  const bool custom = HasCustomRoot();
  const std::string root = MachineRoot();
  switch (facility) {
    case Facility::kRegistry:
      return custom ? root + "/registry" : "/etc/orvalline/registry";
    case Facility::kPipes:
      return custom ? root + "/run/pipe" : "/run/orvalline/pipe";
    case Facility::kMutexes:
      return custom ? root + "/run/mutex" : "/run/orvalline/mutex";
    case Facility::kLmhosts:
      return custom ? root + "/etc/lmhosts" : "/etc/orvalline/lmhosts";
    case Facility::kStartupFolder:
      return custom ? root + "/etc/xdg/autostart" : "/etc/xdg/autostart";
    case Facility::kTemp: {
      if (custom) return root + "/tmp";
      const char* tmp = std::getenv("TMPDIR");
      // TMPDIR is used only under the system layout, with trailing slashes stripped as for the
      // root.
      std::string path = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      return path;
    }
    case Facility::kEventLog:
      // Under the system layout the logs have no file, so the path is empty.
      return custom ? root + "/log/eventlog" : std::string();
    case Facility::kDebugLog:
      return custom ? root + "/log/debug.log" : std::string();
  }
  return {};
}

std::string FacilityPath(Facility facility) {
  const bool custom = HasCustomRoot();
  std::string path = FacilityLocation(facility);
  switch (facility) {
    case Facility::kRegistry:
    case Facility::kStartupFolder:
      MakeFacilityFolders(path, 0755);
      break;
    case Facility::kPipes:
    case Facility::kMutexes:
      MakeFacilityFolders(path, 01777);
      break;
    case Facility::kTemp:
      // The shared temporary folder under a custom root is made world-writable with the sticky
      // bit. The system folder is only made 0755 if it is missing.
      MakeFacilityFolders(path, custom ? 01777 : 0755);
      break;
    case Facility::kEventLog:
    case Facility::kDebugLog:
      // For the logs, only the folder holding them is created, not the log file itself.
      if (custom) MakeFacilityFolders(MachineRoot() + "/log", 0755);
      break;
    case Facility::kLmhosts:
      break;
  }
  return path;
}

std::string ObjectFileName(std::string_view cp932_name) {
  // Upper-casing comes before conversion, so names differing only in ASCII case map to the same
  // file.
  std::string upper = cp932::ToUpperAscii(cp932_name);
  std::string utf8;
  if (!cp932::ToUtf8(upper, &utf8)) return {};
  // Rejects names that would be empty, reach another folder, stop early at a NUL, or name "." or
  // "..".
  if (utf8.empty() || utf8.find('/') != std::string::npos ||
      utf8.find('\0') != std::string::npos || utf8 == "." || utf8 == "..") {
    SetLastSystemError(kErrorInvalidName);
    return {};
  }
  return utf8;
}

}  // namespace orv::platform
