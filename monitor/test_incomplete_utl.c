/* A stand-in client library for tests: every export of libOrvallineUtl.so except
 * ZUNQ_LocalExecApplication, which the monitor never calls but still must find. The
 * functions answer failure and touch nothing. */
#include <stddef.h>

#include "utl/OrvallineUtl.h"

/* Both error-code queries return 0, so a caller sees no recorded error after any call here. */
uint32_t ZUNQ_GetLastErrorCode(void) { return 0; }
uint32_t ZUNQ_GetLastExErrorCode(void) { return 0; }
/* Writes an empty string into a non-null buffer, so a caller that prints it shows no earlier text.
   A null buffer is left alone, and 0 is returned in both cases. */
uint32_t ZUNQ_GetLastErrorMessage(char* buffer) {
  if (buffer != NULL) buffer[0] = '\0';
  return 0;
}
/* The server always reads as not running. ServerRun returns 9003, and ServerTerminate returns 0
   without doing anything. */
int32_t ZUNQ_ServerIsRunning(void) { return 0; }
uint32_t ZUNQ_ServerRun(void) { return 9003; }
int32_t ZUNQ_ServerTerminate(uint32_t wait_ms) { return 0; }
/* These server queries and requests return 9004 and never write through their out-parameters, so
   info, count and list keep whatever the caller put there. */
uint32_t ZUNQ_ServerGetInformation(ServerInformation* info) { return 9004; }
uint32_t ZUNQ_LocalGetServerInformation(ServerInformation* info) { return 9004; }
uint32_t ZUNQ_CommonGetServerInformation(const char* name, ServerInformation* info) {
  return 9004;
}
uint32_t ZUNQ_CommonCheckServerName(const char* name) { return 9004; }
uint32_t ZUNQ_ServerGetApsysList(int32_t* count, ApsysListElement** list) { return 9004; }
uint32_t ZUNQ_ServerGetApsysUpdateList(const char* name, int32_t* count,
                                       UpdateModuleRecord** list) {
  return 9004;
}
uint32_t ZUNQ_ServerGetClientList(int32_t* count, ClientListElement** list) { return 9004; }
uint32_t ZUNQ_LocalGetServerClientList(int32_t* count, ClientListElement** list) {
  return 9004;
}
uint32_t ZUNQ_ServerGetClientApsysList(const char* name, int32_t* count,
                                       ApsysVersionRecord** list) {
  return 9004;
}
uint32_t ZUNQ_LocalGetServerClientApsysList(const char* name, int32_t* count,
                                            ApsysVersionRecord** list) {
  return 9004;
}
uint32_t ZUNQ_ServerAppendUpdate(const char* path, uint32_t overwrite) { return 9004; }
uint32_t ZUNQ_ServerRemoveUpdate(const char* apsys, const char* file) { return 9004; }
uint32_t ZUNQ_ServerChangePipeNameMode(uint32_t mode, const char* name) { return 9004; }
/* The local side likewise reads as not running, and LocalRun returns 8003. */
int32_t ZUNQ_LocalIsRunning(void) { return 0; }
uint32_t ZUNQ_LocalRun(void) { return 8003; }
int32_t ZUNQ_LocalTerminate(uint32_t wait_ms) { return 0; }
/* This returns 0 yet writes nothing into info, so the caller's structure keeps its initial
   contents. */
uint32_t ZUNQ_LocalGetInformation(LocalInformation* info) { return 0; }
/* Every local request from here to the end ignores its arguments and returns 8007. */
uint32_t ZUNQ_LocalStartAp(const char* name) { return 8007; }
uint32_t ZUNQ_LocalEndAp(void) { return 8007; }
uint32_t ZUNQ_LocalChangeServer(const char* name) { return 8007; }
uint32_t ZUNQ_LocalPutApsysRegistryKey(const char* apsys_name, uint32_t monitor_flag,
                                       uint8_t notation, uint8_t division,
                                       const char* version_key,
                                       const char* version_value_name,
                                       const char* program_key,
                                       const char* program_value_name) {
  return 8007;
}
uint32_t ZUNQ_LocalDisconnectFromServer(void) { return 8007; }
uint32_t ZUNQ_LocalNotifyApsysVerToServer(void) { return 8007; }
uint32_t ZUNQ_LocalSyncToServer(void) { return 8007; }
