// Result codes of the whole system. Every operation reports a pair {result code,
// extended code}; 0 is success. The extended code is the system error of the failing
// call or the extended code a peer returned; it never selects a message.
//
// Codes are grouped by thousands after where the failure arose:
//   1           the user cancelled
//   1001-1026   a local system facility failed
//   2001-2008   start-up of a program, reaching the server or the local agent
//   6001-6009   state of a workstation's connection or of a registered application
//   7001-7008   state of update modules (answers of the server or the agent)
//   8001-8026   client library, road to the local agent
//   9001-9014   client library, road to the server
// Messages live in common/error_messages.h.
#ifndef ORVALLINE_COMMON_ERROR_CODES_H_
#define ORVALLINE_COMMON_ERROR_CODES_H_

#include <cstdint>

namespace orv {

// A result code with its extended code.
struct ErrorPair {
  uint32_t code = 0;
  uint32_t extended = 0;
  friend bool operator==(const ErrorPair&, const ErrorPair&) = default;
};

inline constexpr uint32_t kErrSuccess = 0;
inline constexpr uint32_t kErrCancelled = 1;

// Local system facilities.
inline constexpr uint32_t kErrNoMemory = 1001;
inline constexpr uint32_t kErrLoadModule = 1002;
inline constexpr uint32_t kErrFileNotFound = 1003;
inline constexpr uint32_t kErrCreateProcess = 1004;
inline constexpr uint32_t kErrCreateThread = 1005;
inline constexpr uint32_t kErrCreateReceivePipe = 1006;
inline constexpr uint32_t kErrOpenSendPipe = 1007;
inline constexpr uint32_t kErrReceive = 1008;
inline constexpr uint32_t kErrSend = 1009;
inline constexpr uint32_t kErrRenameFile = 1010;
inline constexpr uint32_t kErrCopyFile = 1011;
inline constexpr uint32_t kErrDeleteFile = 1012;
inline constexpr uint32_t kErrOpenFile = 1013;
inline constexpr uint32_t kErrWriteFile = 1014;
inline constexpr uint32_t kErrRegistryWrite = 1015;
inline constexpr uint32_t kErrRegistryRead = 1016;
inline constexpr uint32_t kErrCreateFolder = 1017;
inline constexpr uint32_t kErrOpenServiceManager = 1018;
inline constexpr uint32_t kErrCreateService = 1019;
inline constexpr uint32_t kErrOpenService = 1020;
inline constexpr uint32_t kErrDeleteService = 1021;
inline constexpr uint32_t kErrStartService = 1022;
inline constexpr uint32_t kErrStopService = 1023;
inline constexpr uint32_t kErrRebootRequired = 1024;
inline constexpr uint32_t kErrSpecialFolder = 1025;
inline constexpr uint32_t kErrCreateShortcut = 1026;

// Start-up and connection.
inline constexpr uint32_t kErrMultiRunCheck = 2001;
inline constexpr uint32_t kErrServerAlreadyRunning = 2002;
inline constexpr uint32_t kErrLocalAlreadyRunning = 2003;
inline constexpr uint32_t kErrMonitorAlreadyRunning = 2004;
inline constexpr uint32_t kErrBadEnvironment = 2005;
inline constexpr uint32_t kErrServerUnreachable = 2006;
inline constexpr uint32_t kErrLocalUnreachable = 2007;
inline constexpr uint32_t kErrApsysNotRegistered = 2008;

// Connection state (answers of the server) and registered applications (agent).
inline constexpr uint32_t kErrClientNotConnected = 6001;
inline constexpr uint32_t kErrReconnectRequired = 6002;
inline constexpr uint32_t kErrProcessNotRegistered = 6003;  // no text of its own
inline constexpr uint32_t kErrConnectionLimit = 6009;

// Update state (answers of the server or the agent).
inline constexpr uint32_t kErrUpdateExists = 7001;
inline constexpr uint32_t kErrUpdateStarted = 7002;
inline constexpr uint32_t kErrUpdateCannotStart = 7003;
inline constexpr uint32_t kErrUpdateNotRegistered = 7004;
inline constexpr uint32_t kErrUpdateInProgress = 7005;
inline constexpr uint32_t kErrUpdateLocked = 7006;
inline constexpr uint32_t kErrOtherClientUpdating = 7007;
inline constexpr uint32_t kErrUpdateVersionTooLow = 7008;

// Client library, road to the local agent.
inline constexpr uint32_t kErrLocalNotInstalled = 8001;
inline constexpr uint32_t kErrLocalFrozen = 8002;
inline constexpr uint32_t kErrLocalStartFailed = 8003;
inline constexpr uint32_t kErrLocalSelfUpdateStarted = 8004;  // empty message
inline constexpr uint32_t kErrLocalUpdateRegistered = 8005;
inline constexpr uint32_t kErrLocalUpdateCannotStart = 8006;
inline constexpr uint32_t kErrLocalConnect = 8007;
inline constexpr uint32_t kErrLocalSend = 8008;
inline constexpr uint32_t kErrLocalReceive = 8009;
inline constexpr uint32_t kErrLocalServerUnreachable = 8010;
inline constexpr uint32_t kErrApUpdateRegistered = 8011;
inline constexpr uint32_t kErrApUpdateStarted = 8012;  // empty message
inline constexpr uint32_t kErrApUpdateCannotStart = 8013;
inline constexpr uint32_t kErrApUpdateInProgress = 8014;
inline constexpr uint32_t kErrApsysInfoRead = 8024;
inline constexpr uint32_t kErrApsysInfoWrite = 8026;

// Client library, road to the server.
inline constexpr uint32_t kErrServerNotInstalled = 9001;
inline constexpr uint32_t kErrServerFrozen = 9002;
inline constexpr uint32_t kErrServerStartFailed = 9003;
inline constexpr uint32_t kErrServerConnect = 9004;
inline constexpr uint32_t kErrServerSend = 9005;
inline constexpr uint32_t kErrServerReceive = 9006;
inline constexpr uint32_t kErrNotUpdateFile = 9012;
inline constexpr uint32_t kErrUpdateRemoved = 9013;
inline constexpr uint32_t kErrUpdateEditLocked = 9014;

}  // namespace orv

#endif  // ORVALLINE_COMMON_ERROR_CODES_H_
