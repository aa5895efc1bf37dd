// The binding handle of the setup library: libOrvallineUtl.so loaded at run time from
// a folder, with every export of its C header resolved by name.
//
// Ownership: a UtlBinding owns the loaded library; the function pointers are valid
// while it lives. Thread safety: one binding belongs to one thread at a time.
#ifndef ORVALLINE_SETUP_UTL_BINDING_H_
#define ORVALLINE_SETUP_UTL_BINDING_H_

#include <memory>
#include <string>

#include "platform/shared_library.h"
#include "utl/OrvallineUtl.h"

// Every export of the client library, exactly.
#define ORV_SETUP_UTL_EXPORTS(X)        \
  X(ZUNQ_GetLastErrorCode)              \
  X(ZUNQ_GetLastExErrorCode)            \
  X(ZUNQ_GetLastErrorMessage)           \
  X(ZUNQ_ServerIsRunning)               \
  X(ZUNQ_ServerRun)                     \
  X(ZUNQ_ServerTerminate)               \
  X(ZUNQ_ServerGetInformation)          \
  X(ZUNQ_LocalGetServerInformation)     \
  X(ZUNQ_CommonGetServerInformation)    \
  X(ZUNQ_CommonCheckServerName)         \
  X(ZUNQ_ServerGetApsysList)            \
  X(ZUNQ_ServerGetApsysUpdateList)      \
  X(ZUNQ_ServerAppendUpdate)            \
  X(ZUNQ_ServerRemoveUpdate)            \
  X(ZUNQ_ServerGetClientList)           \
  X(ZUNQ_LocalGetServerClientList)      \
  X(ZUNQ_ServerGetClientApsysList)      \
  X(ZUNQ_LocalGetServerClientApsysList) \
  X(ZUNQ_ServerChangePipeNameMode)      \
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
  X(ZUNQ_LocalSyncToServer)

namespace orv::setup {

// One pointer per export, each of its declared type.
struct UtlFunctions {
#define ORV_SETUP_UTL_POINTER(name) decltype(&::name) name = nullptr;
  ORV_SETUP_UTL_EXPORTS(ORV_SETUP_UTL_POINTER)
#undef ORV_SETUP_UTL_POINTER
};

struct UtlBinding {
  std::string folder;  // with a trailing "/", or empty
  platform::SharedLibrary library;
  UtlFunctions functions;
};

// The library file name that a binding loads.
inline constexpr char kUtlLibraryName[] = "libOrvallineUtl.so";

// Loads folder + kUtlLibraryName (the plain name when `folder` is empty) and resolves
// every export. Null when the library cannot be loaded or a name is missing; the
// reason goes to the debug output.
std::unique_ptr<UtlBinding> BindUtl(const std::string& folder);

}  // namespace orv::setup

#endif  // ORVALLINE_SETUP_UTL_BINDING_H_
