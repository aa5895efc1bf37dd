/*
 * Translates errno values into the Windows-style codes of system_error.h and keeps one last error
 * per thread, which platform functions set on failure and callers read afterwards.
 */
#include "platform/system_error.h"

#include <cerrno>

namespace orv::platform {
namespace {
// thread_local gives each thread its own copy, so a failure in one thread never overwrites the
// error another thread is about to read.
thread_local uint32_t t_last_error = kErrorSuccess;
}  // namespace

uint32_t SystemErrorFromErrno(int errno_value) {
  switch (errno_value) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
    // ESRCH, no such process, is reported like a missing file.
    case ESRCH:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EIO:
      return kErrorGenFailure;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so EAGAIN maps here too; listing both
    // would duplicate the case label.
    case EWOULDBLOCK:
      return kErrorLockViolation;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
    case EDOM:
    case ERANGE:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorNoData;
    case ECONNRESET:
      return kErrorBrokenPipe;
    case ENOTCONN:
      return kErrorPipeNotConnected;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case EISDIR:
      return kErrorDirectory;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOTSUP:
    case ENOSYS:
      return kErrorNotSupported;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return kErrorBadNetPath;
    case ECONNABORTED:
      return kErrorConnectionAborted;
    case ETIMEDOUT:
      return kErrorTimeout;
    case EINTR:
    case ECANCELED:
      return kErrorOperationAborted;
    case EILSEQ:
      return kErrorNoUnicodeTranslation;
    case E2BIG:
      return kErrorInsufficientBuffer;
    // Any errno not listed becomes a general failure.
    default:
      return kErrorGenFailure;
  }
}

uint32_t LastSystemError() { return t_last_error; }

void SetLastSystemError(uint32_t code) { t_last_error = code; }

// The code is returned as well as stored, so a caller can set and test it in one step.
uint32_t SetLastSystemErrorFromErrno(int errno_value) {
  t_last_error = SystemErrorFromErrno(errno_value);
  return t_last_error;
}

}  // namespace orv::platform
