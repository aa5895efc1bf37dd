// Every export of the client library, as one X-macro table, for the programs that
// bind the library at run time (the setup library, the tests): X(name) per export,
// each with its declaration in utl/OrvallineUtl.h. A new export goes here too; the
// library's own test checks that the table and the built library agree.
#ifndef ORVALLINE_UTL_EXPORT_TABLE_H_
#define ORVALLINE_UTL_EXPORT_TABLE_H_

#define ORV_UTL_EXPORTS(X)              \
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
  X(ZUNQ_CommonGetClientList)           \
  X(ZUNQ_CommonGetClientApsysList)      \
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

#endif  // ORVALLINE_UTL_EXPORT_TABLE_H_
