// CUtlLibrary: the client library libOrvallineUtl.so bound at run time.
//
// The monitor (and command-line tools) reach agent and server only through this
// binding. Bind loads the first of these that exists: libOrvallineUtl.so in the
// program's own folder, ../lib/libOrvallineUtl.so beside that folder, else the plain
// name through the loader's search. Every name of the table must resolve: one missing
// name releases the library and clears every pointer (no other candidate is tried),
// so a half-bound library is never used.
//
// Plain C++ (no Qt). Ownership: the object owns the loaded library; pointers are valid
// while it is bound. Thread safety: Bind/Release on one thread; the bound functions
// themselves may be called from any thread (the library's own rule).
#ifndef ORVALLINE_MONITOR_CORE_UTL_LIBRARY_H_
#define ORVALLINE_MONITOR_CORE_UTL_LIBRARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shared_library.h"
#include "utl/OrvallineUtl.h"

namespace orv::monitor {

// Every name the monitor binds, in table order.
#define ORV_MONITOR_UTL_NAMES(X)        \
  X(ZUNQ_GetLastErrorCode)              \
  X(ZUNQ_GetLastExErrorCode)            \
  X(ZUNQ_GetLastErrorMessage)           \
  X(ZUNQ_LocalIsRunning)                \
  X(ZUNQ_LocalRun)                      \
  X(ZUNQ_LocalTerminate)                \
  X(ZUNQ_LocalGetInformation)           \
  X(ZUNQ_LocalStartAp)                  \
  X(ZUNQ_LocalEndAp)                    \
  X(ZUNQ_LocalChangeServer)             \
  X(ZUNQ_LocalPutApsysRegistryKey)      \
  X(ZUNQ_LocalDisconnectFromServer)     \
  X(ZUNQ_LocalNotifyApsysVerToServer)   \
  X(ZUNQ_LocalExecApplication)          \
  X(ZUNQ_LocalSyncToServer)             \
  X(ZUNQ_LocalGetServerInformation)     \
  X(ZUNQ_LocalGetServerClientList)      \
  X(ZUNQ_LocalGetServerClientApsysList) \
  X(ZUNQ_CommonCheckServerName)         \
  X(ZUNQ_CommonGetServerInformation)    \
  X(ZUNQ_ServerIsRunning)               \
  X(ZUNQ_ServerRun)                     \
  X(ZUNQ_ServerTerminate)               \
  X(ZUNQ_ServerGetInformation)          \
  X(ZUNQ_ServerGetApsysList)            \
  X(ZUNQ_ServerGetApsysUpdateList)      \
  X(ZUNQ_ServerAppendUpdate)            \
  X(ZUNQ_ServerRemoveUpdate)            \
  X(ZUNQ_ServerGetClientList)           \
  X(ZUNQ_ServerGetClientApsysList)      \
  X(ZUNQ_ServerChangePipeNameMode)

inline constexpr char kUtlLibraryFileName[] = "libOrvallineUtl.so";

class CUtlLibrary {
 public:
  CUtlLibrary() = default;
  ~CUtlLibrary() { Release(); }
  CUtlLibrary(const CUtlLibrary&) = delete;
  CUtlLibrary& operator=(const CUtlLibrary&) = delete;

  // Binds the library found next to the running program (see above). False when it
  // does not load or a name is missing; the object is then unbound.
  bool Bind();
  // Binds the library at `path` (a path or a plain name); same rule for names.
  bool BindPath(const std::string& path);
  void Release();
  bool IsBound() const { return library_.IsOpen(); }

  // The file that Bind loads: the first candidate that exists, else the plain name.
  static std::string LibraryCandidate();

  // What went wrong in the last failed bind (loader message or the missing name), for
  // the debug output.
  const std::string& BindError() const { return bind_error_; }

  // The library's last error message (CP932); empty when unbound.
  std::string LastErrorMessage() const;

#define ORV_MONITOR_UTL_POINTER(name) decltype(&::name) name = nullptr;
  ORV_MONITOR_UTL_NAMES(ORV_MONITOR_UTL_POINTER)
#undef ORV_MONITOR_UTL_POINTER

 private:
  void ClearPointers();

  platform::SharedLibrary library_;
  std::string bind_error_;
};

// Every name of the table (for tests and tools).
const std::vector<const char*>& UtlLibraryNames();

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_UTL_LIBRARY_H_
