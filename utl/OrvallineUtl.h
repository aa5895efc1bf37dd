/*
 * OrvallineUtl: the client library through which applications, the monitor and the
 * setup library reach the Orvalline server.
 *
 * Plain C. Every function is exported under its own undecorated name; programs may
 * link the library or bind it at run time (dlopen "libOrvallineUtl.so" and dlsym of
 * each name).
 *
 * Results: functions returning uint32_t return an error code, 0 on success; the same
 * code, its extended code (a system error or a peer's detail code) and the composed
 * message are afterwards available through ZUNQ_GetLastErrorCode,
 * ZUNQ_GetLastExErrorCode and ZUNQ_GetLastErrorMessage. The last error is one record
 * per process: a call on another thread may overwrite it, so read it right after the
 * call that set it.
 *
 * Texts are Shift-JIS (code page 932) byte strings with a terminating NUL. A text that
 * does not fit its request field (the field width less one byte for the NUL), and a
 * null pointer where a text or an output is required, are refused with code 87
 * before any request is sent.
 *
 * Memory: arrays handed back through an array output are allocated with malloc; the
 * caller owns them and releases each with free. A failed call hands back a null array
 * and a count of 0.
 *
 * Thread safety: every function may be called from any thread; each call opens its
 * own connection and closes it before returning.
 */
#ifndef ORVALLINE_UTL_ORVALLINEUTL_H_
#define ORVALLINE_UTL_ORVALLINEUTL_H_

#include <stdint.h>

#if defined(__GNUC__)
#define ZUNQ_API __attribute__((visibility("default")))
#else
#define ZUNQ_API
#endif

#ifdef __cplusplus
#define ZUNQ_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define ZUNQ_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Field widths of the records and requests, terminating NUL included. */
#define ZUNQ_CLIENT_NAME_SIZE 32
#define ZUNQ_APSYS_NAME_SIZE 64
#define ZUNQ_FILE_NAME_SIZE 260

#pragma pack(push, 1)

/* The server's version (two words of four 16-bit parts: part 1 << 16 | part 2,
 * part 3 << 16 | part 4). */
typedef struct ServerInformation {
  uint32_t versionHigh;
  uint32_t versionLow;
} ServerInformation;

/* One connected workstation: the name under which the server knows it. */
typedef struct ClientListElement {
  char name[ZUNQ_CLIENT_NAME_SIZE];
  uint8_t reserved[8]; /* always zero */
} ClientListElement;

/* One application system of the server's update store. */
typedef struct ApsysListElement {
  char name[ZUNQ_APSYS_NAME_SIZE];
} ApsysListElement;

/* One application system of a workstation with its installed version. */
typedef struct ApsysVersionRecord {
  char name[ZUNQ_APSYS_NAME_SIZE];
  uint32_t versionHigh;
  uint32_t versionLow;
  uint8_t notation; /* 1 compact ("3.40"), 3 dotted ("3.4.0.0") */
  uint8_t division; /* number of version parts shown, 1 to 4 */
  uint8_t reserved[2];
} ApsysVersionRecord;

/* One registered update module. */
typedef struct UpdateModuleRecord {
  char fileName[ZUNQ_FILE_NAME_SIZE];
  uint32_t applicableVersionHigh; /* the version the module updates */
  uint32_t applicableVersionLow;
  uint32_t updatedVersionHigh; /* the version after the update */
  uint32_t updatedVersionLow;
  uint8_t notation;
  uint8_t division;
  uint8_t reserved[2];
} UpdateModuleRecord;

/* The local agent: its version and the name under which the server knows this
 * workstation. */
typedef struct LocalInformation {
  uint32_t versionHigh;
  uint32_t versionLow;
  char name[ZUNQ_CLIENT_NAME_SIZE];
} LocalInformation;

#pragma pack(pop)

ZUNQ_STATIC_ASSERT(sizeof(ServerInformation) == 8, "ServerInformation is 8 bytes");
ZUNQ_STATIC_ASSERT(sizeof(LocalInformation) == 40, "LocalInformation is 40 bytes");
ZUNQ_STATIC_ASSERT(sizeof(ClientListElement) == 40, "ClientListElement is 40 bytes");
ZUNQ_STATIC_ASSERT(sizeof(ApsysListElement) == 64, "ApsysListElement is 64 bytes");
ZUNQ_STATIC_ASSERT(sizeof(ApsysVersionRecord) == 76, "ApsysVersionRecord is 76 bytes");
ZUNQ_STATIC_ASSERT(sizeof(UpdateModuleRecord) == 280, "UpdateModuleRecord is 280 bytes");

/* ---- Last error (these three do not change it) ---------------------------------- */

ZUNQ_API uint32_t ZUNQ_GetLastErrorCode(void);
ZUNQ_API uint32_t ZUNQ_GetLastExErrorCode(void);
/* Copies the message and its NUL into `buffer` when it is not null (256 bytes always
 * suffice) and returns the message length in bytes without the NUL. The message is
 * empty after a success. */
ZUNQ_API uint32_t ZUNQ_GetLastErrorMessage(char* buffer);

/* ---- The server on this computer: start, stop, probe ---------------------------- */

/* Nonzero when the server pipe of this computer can be opened. Last error (0, 0). */
ZUNQ_API int32_t ZUNQ_ServerIsRunning(void);
/* Starts the server (as the service in service mode, else as a process) and returns
 * once its pipe opens; 0 at once when it is already running. 9001 when it is not
 * installed, 9002 when it answers the probe but takes no connection, 1018/1020/1022
 * for service manager failures, 9003 or the server's exit code when it ends before
 * its pipe opens. */
ZUNQ_API uint32_t ZUNQ_ServerRun(void);
/* Asks the server to end and waits up to `wait_ms` milliseconds for each step.
 * Nonzero when the server no longer answers at the end. Last error (0, 0). */
ZUNQ_API int32_t ZUNQ_ServerTerminate(uint32_t wait_ms);

/* ---- Server information: this computer, configured server, named server -------- */

/* `info` may be null; it is written only on success. */
ZUNQ_API uint32_t ZUNQ_ServerGetInformation(ServerInformation* info);
/* The server named in this workstation's settings (9004 when none is named). */
ZUNQ_API uint32_t ZUNQ_LocalGetServerInformation(ServerInformation* info);
/* The server on computer `server_name` (9004 when it is empty). */
ZUNQ_API uint32_t ZUNQ_CommonGetServerInformation(const char* server_name,
                                                  ServerInformation* info);
/* 0 when a server answers under `server_name`. */
ZUNQ_API uint32_t ZUNQ_CommonCheckServerName(const char* server_name);

/* ---- Lists (arrays from malloc, released by the caller with free) --------------- */

ZUNQ_API uint32_t ZUNQ_ServerGetApsysList(int32_t* count, ApsysListElement** list);
ZUNQ_API uint32_t ZUNQ_ServerGetApsysUpdateList(const char* apsys_name, int32_t* count,
                                                UpdateModuleRecord** list);
ZUNQ_API uint32_t ZUNQ_ServerGetClientList(int32_t* count, ClientListElement** list);
ZUNQ_API uint32_t ZUNQ_LocalGetServerClientList(int32_t* count, ClientListElement** list);
ZUNQ_API uint32_t ZUNQ_ServerGetClientApsysList(const char* client_name, int32_t* count,
                                                ApsysVersionRecord** list);
ZUNQ_API uint32_t ZUNQ_LocalGetServerClientApsysList(const char* client_name,
                                                     int32_t* count,
                                                     ApsysVersionRecord** list);

/* The same two lists from the server on computer `server_name` (9004 when it is
 * empty), for tools that read a server of another computer. */
ZUNQ_API uint32_t ZUNQ_CommonGetClientList(const char* server_name, int32_t* count,
                                           ClientListElement** list);
ZUNQ_API uint32_t ZUNQ_CommonGetClientApsysList(const char* server_name,
                                                const char* client_name, int32_t* count,
                                                ApsysVersionRecord** list);

/* ---- Update store and server settings (server on this computer) ----------------- */

/* Registers the update program at `path` (a file the server can read; its name
 * follows the update-file pattern, e.g. PALVEX3400UP3300.exe). 1003 when the file
 * does not exist, 9012 when the name is not an update file name, 7001 when a module
 * with the same version after update exists and `overwrite` is 0. */
ZUNQ_API uint32_t ZUNQ_ServerAppendUpdate(const char* path, uint32_t overwrite);
/* Removes one module. 9013 when it is not registered, 9014 when it is locked. */
ZUNQ_API uint32_t ZUNQ_ServerRemoveUpdate(const char* apsys_name, const char* file_name);
/* Pipe name mode (0 or 1) and the name agents use, for the server's next start. */
ZUNQ_API uint32_t ZUNQ_ServerChangePipeNameMode(uint32_t mode,
                                                const char* indicated_pipe_name);

/* ---- The local agent of this workstation ---------------------------------------- */

/* Nonzero when the agent pipe can be opened. Last error (0, 0). */
ZUNQ_API int32_t ZUNQ_LocalIsRunning(void);
/* Starts the agent (bin/OrvallineLocal below its install folder) and returns once its
 * pipe opens; 0 at once when it is already running. 8001 when it is not installed,
 * 8002 when a running agent's pipe answers only after ten probes a second apart
 * failed, 8003 when it cannot be started, ends with 0 or does not open its pipe
 * within two minutes, 8004/8005/8006 for the agent's own update, or the agent's exit
 * code (e.g. 2003). */
ZUNQ_API uint32_t ZUNQ_LocalRun(void);
/* Asks the agent to end and waits up to `wait_ms` milliseconds for its process.
 * Nonzero when the agent no longer answers at the end. Last error (0, 0). */
ZUNQ_API int32_t ZUNQ_LocalTerminate(uint32_t wait_ms);
/* Fills `info` (may be null) with this computer's agent version and name, then with
 * the running agent's answer when it gives one. Always 0; last error (0, 0). */
ZUNQ_API uint32_t ZUNQ_LocalGetInformation(LocalInformation* info);

/* Announces the start of the calling process as an application of `apsys_name`.
 * 0: go on (the agent watches the process until ZUNQ_LocalEndAp or its end).
 * 8012 (empty message): an update of the application has begun instead; the
 * application is to end at once. 8010 the agent cannot reach the server, 8011 an
 * update is registered, 8013 the update cannot begin, 8014 the application is being
 * updated now, 2008 the name is not registered with the agent. */
ZUNQ_API uint32_t ZUNQ_LocalStartAp(const char* apsys_name);
/* Announces the end of the calling process. 6003 when it is not registered, 8010
 * when the agent cannot reach the server. */
ZUNQ_API uint32_t ZUNQ_LocalEndAp(void);
/* Makes the agent use the server on computer `server_name` (at most 31 bytes). */
ZUNQ_API uint32_t ZUNQ_LocalChangeServer(const char* server_name);
/* Registers (or replaces) an application system with the agent: where its version and
 * its program path are written in the registry (keys below HKEY_LOCAL_MACHINE, each
 * text at most 259 bytes), its version notation and division, and whether it is the
 * administration monitor. */
ZUNQ_API uint32_t ZUNQ_LocalPutApsysRegistryKey(const char* apsys_name,
                                                uint32_t monitor_flag, uint8_t notation,
                                                uint8_t division, const char* version_key,
                                                const char* version_value_name,
                                                const char* program_key,
                                                const char* program_value_name);
ZUNQ_API uint32_t ZUNQ_LocalDisconnectFromServer(void);
/* Has the agent report the installed versions to its server; 8010 when it cannot
 * reach it. */
ZUNQ_API uint32_t ZUNQ_LocalNotifyApsysVerToServer(void);
/* Has the agent start a program (or open a document). `working_folder` (null or
 * empty: the program's folder) and `parameters` (a command-line text) may be null. */
ZUNQ_API uint32_t ZUNQ_LocalExecApplication(const char* program,
                                            const char* working_folder,
                                            const char* parameters);
/* Has the agent confirm its connection with the server. */
ZUNQ_API uint32_t ZUNQ_LocalSyncToServer(void);

#ifdef __cplusplus
}
#endif

#undef ZUNQ_STATIC_ASSERT

#endif /* ORVALLINE_UTL_ORVALLINEUTL_H_ */
