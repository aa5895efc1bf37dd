/*
 * SetupOrvallineUtl: the setup library that installation programs and the
 * orvalline-setup command call to put Orvalline in place on a computer.
 *
 * Plain C. Every function is exported under its own undecorated name
 * (lib/libSetupOrvallineUtl.so). The library reaches the agent and the server only
 * through the client library libOrvallineUtl.so, which SOCommonStart loads from the
 * setup library's own folder.
 *
 * Handles: SOCommonStart returns the binding handle that most functions take first;
 * SOCommonEnd releases it. Every function that takes a handle does nothing and
 * returns 0 when the handle is null.
 *
 * Results: the installation functions (SOServerInstallService,
 * SOServerUninstallService, SOLocalInstallService, SOLocalUninstallService,
 * SOLocalMaintenanceService, SOLocalPutApsysRegistryKey with the agent stopped)
 * return an Orvalline error code directly, 0 on success, and do not change the client
 * library's last error. The forwarding functions return what the client library
 * returns; its last error is then read with SOCommonGetLastErrorCode,
 * SOCommonGetLastExErrorCode and SOCommonGetLastErrorMessage. Texts too long for their
 * field, or null where a text is required, are refused with 87.
 *
 * Texts are Shift-JIS (code page 932) byte strings with a terminating NUL. Output
 * buffers have no size argument: callers provide at least SO_BUFFER_SIZE bytes.
 *
 * Thread safety: installation programs call the functions one at a time from one
 * thread. The settings files are guarded against other processes; a guard held by
 * another process makes the call fail at once.
 */
#ifndef ORVALLINE_SETUP_SETUPORVALLINEUTL_H_
#define ORVALLINE_SETUP_SETUPORVALLINEUTL_H_

#include <stdint.h>

#if defined(__GNUC__)
#define SO_API __attribute__((visibility("default")))
#else
#define SO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every output buffer, terminating NUL included. */
#define SO_BUFFER_SIZE 260

/* The binding handle (opaque). */
typedef struct SOBinding* SOHANDLE;

/* ---- Start, end and errors ------------------------------------------------------ */

/* Loads libOrvallineUtl.so from this library's folder and binds every export; null
 * when the library or one of its names is missing. */
SO_API SOHANDLE SOCommonStart(void);
/* Releases the client library and the handle; null is ignored. */
SO_API void SOCommonEnd(SOHANDLE handle);
SO_API uint32_t SOCommonGetLastErrorCode(SOHANDLE handle);
SO_API uint32_t SOCommonGetLastExErrorCode(SOHANDLE handle);
/* Clears `buffer` (when not null), then copies the client library's last message into
 * it; returns the message length without the NUL. */
SO_API uint32_t SOCommonGetLastErrorMessage(SOHANDLE handle, char* buffer);
/* -1 when version text a is older than b, 0 when equal, 1 when newer; a text that does
 * not parse (or null) counts as 0.0.0.0. */
SO_API int32_t SOCommonCompareVersion(const char* a, const char* b);
/* 0 when a server answers under `server_name` (ZUNQ_CommonCheckServerName). */
SO_API uint32_t SOCommonCheckServerName(SOHANDLE handle, const char* server_name);

/* ---- Server computer ------------------------------------------------------------ */

/* Installs the service "OrvallineServerService" (not started), registers the event
 * source "OrvallineServerService" with the message file share/ERRORMSG of the server's
 * install folder and sets "ServiceMode" to 1. 1018 the service manager cannot be used,
 * 1019 the service cannot be created (also when it exists), 1024 a removal of it is
 * still pending, 1015 the message file is missing or a registry write failed (the
 * service exists then: run the call again after mending, or uninstall). */
SO_API uint32_t SOServerInstallService(SOHANDLE handle);
/* Removes the service, the event source and sets "ServiceMode" to 0. 0 at once, with
 * nothing touched, when the service does not exist; 1018, 1020 (cannot open), 1021
 * (cannot delete), 1024 (removal pending already), 1015 (registry). */
SO_API uint32_t SOServerUninstallService(SOHANDLE handle);
/* Always 0; does nothing. */
SO_API uint32_t SOServerMaintenanceService(SOHANDLE handle);
/* Nonzero when the server on this computer answers (ZUNQ_ServerIsRunning). */
SO_API int32_t SOServerIsActive(SOHANDLE handle);
/* ZUNQ_ServerRun. */
SO_API uint32_t SOServerStartService(SOHANDLE handle);
/* ZUNQ_ServerTerminate. */
SO_API int32_t SOServerEndService(SOHANDLE handle, uint32_t wait_ms);
/* ZUNQ_ServerAppendUpdate. */
SO_API uint32_t SOServerAppendUpdate(SOHANDLE handle, const char* path,
                                     uint32_t overwrite);

/* ---- Workstation ---------------------------------------------------------------- */

/* Writes the agent's autostart entry (all-users start-up folder + "ApName" +
 * ".desktop"), registers the event source "OrvallineLocalService" and registers the
 * administration monitor as an application system. 1025 no start-up folder, 1012 an
 * old entry cannot be removed, 1015 the event source, else the result of the
 * monitor's registration. */
SO_API uint32_t SOLocalInstallService(SOHANDLE handle);
/* Removes the autostart entry and the event source. 1025, 1012, 1015 as above. */
SO_API uint32_t SOLocalUninstallService(SOHANDLE handle);
/* Writes the autostart entry anew. 1025, 1012 as above. */
SO_API uint32_t SOLocalMaintenanceService(SOHANDLE handle);
/* ZUNQ_LocalIsRunning. */
SO_API int32_t SOLocalIsActive(SOHANDLE handle);
/* ZUNQ_LocalRun. */
SO_API uint32_t SOLocalStartService(SOHANDLE handle);
/* ZUNQ_LocalTerminate. */
SO_API int32_t SOLocalEndService(SOHANDLE handle, uint32_t wait_ms);
/* Registers (or replaces) an application system: through the running agent, or, when
 * it is not running, directly in the data folder's AppsysInfo.ini. The monitor flag is
 * set when `apsys_name` is the agent key's "MonitorName" (any letter case). Null texts
 * after the name count as empty. 87 bad arguments (name missing or longer than 63
 * bytes, a text longer than 259 bytes); with the agent stopped 8024 (the list is held
 * by another process or unreadable) and 8026 (the write failed). */
SO_API uint32_t SOLocalPutApsysRegistryKey(SOHANDLE handle, const char* apsys_name,
                                           uint8_t notation, uint8_t division,
                                           const char* version_key,
                                           const char* version_value_name,
                                           const char* program_key,
                                           const char* program_value_name);
/* Always 1; `buffer` receives the server name from Settings.ini, or the empty text. */
SO_API int32_t SOLocalGetServerName(char* buffer);
/* Records the server name in the data folder's Settings.ini (removing the copy under
 * Settings/). 1 on success, 0 on failure (also for a name longer than 31 bytes). */
SO_API int32_t SOLocalPutServerName(const char* server_name);
/* Lets the user choose the server computer ("コンピュータ選択"). `owner` is a QWidget*
 * of the caller's Qt application or null. `buffer` holds the initial text and
 * receives the chosen name: 1 when one was chosen, 0 when cancelled (buffer
 * unchanged). Without a display, or with ORVALLINE_PROMPT_SCRIPT set, the choice
 * counts as cancelled. */
SO_API int32_t SOLocalSelectServerDialog(void* owner, char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* ORVALLINE_SETUP_SETUPORVALLINEUTL_H_ */
