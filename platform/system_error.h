// System error codes of the platform layer.
//
// Every failing call of the platform layer leaves a Windows system error code (the
// "extended code" of the rest of the system) in a per-thread slot, as Win32's
// GetLastError does. errno values become system error codes in exactly one place,
// SystemErrorFromErrno.
//
// Thread safety: the slot is thread-local; every function here may be called from
// any thread.
#ifndef ORVALLINE_PLATFORM_SYSTEM_ERROR_H_
#define ORVALLINE_PLATFORM_SYSTEM_ERROR_H_

#include <cstdint>

namespace orv::platform {

// The Windows system error codes used by this system.
enum SystemError : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorBadNetPath = 53,
  kErrorNetworkBusy = 54,
  kErrorUnexpectedNetworkError = 59,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorBufferOverflow = 111,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameTooLong = 206,
  kErrorBadPipe = 230,
  kErrorPipeBusy = 231,
  kErrorNoData = 232,  // "the pipe is being closed"
  kErrorPipeNotConnected = 233,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorPipeConnected = 535,
  kErrorPipeListening = 536,
  kErrorOperationAborted = 995,
  kErrorNoToken = 1008,
  kErrorServiceRequestTimeout = 1053,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDisabled = 1058,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceCannotAcceptControl = 1061,
  kErrorServiceNotActive = 1062,
  kErrorServiceMarkedForDelete = 1072,
  kErrorServiceExists = 1073,
  kErrorNoUnicodeTranslation = 1113,
  kErrorCancelled = 1223,
  kErrorConnectionRefused = 1225,
  kErrorConnectionAborted = 1236,
  kErrorTimeout = 1460,
};

// Maps an errno value to the system error code that Windows reports for the same
// condition. Unknown values map to kErrorGenFailure.
uint32_t SystemErrorFromErrno(int errno_value);

// The calling thread's last system error.
uint32_t LastSystemError();
void SetLastSystemError(uint32_t code);

// Records SystemErrorFromErrno(errno_value) as the thread's last error and returns it.
uint32_t SetLastSystemErrorFromErrno(int errno_value);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_SYSTEM_ERROR_H_
