#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// Path of the lock file of `name`, or empty with the last error set.
std::string LockFilePath(std::string_view name) {
  if (name.empty()) {
    SetLastSystemError(kErrorInvalidName);
    return {};
  }
  std::string file = ObjectFileName(name);
  if (file.empty()) return {};
  return FacilityPath(Facility::kMutexes) + "/" + file;
}

struct flock WholeFileWriteLock() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // required by open-file-description locks
  return lock;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool NamedMutex::Create(std::string_view name) {
  Close();
  std::string path = LockFilePath(name);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // Other local users must be able to take the mutex too; the umask would keep them
  // out. Failing here (a file of another user) changes nothing.
  fchmod(fd, 0666);
  struct flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    close(fd);
    if (error == EAGAIN || error == EACCES) {
      SetLastSystemError(kErrorAlreadyExists);
    } else {
      SetLastSystemErrorFromErrno(error);
    }
    return false;
  }
  fd_ = fd;
  return true;
}

void NamedMutex::Close() {
  if (fd_ >= 0) {
    close(fd_);  // drops the open-file-description lock
    fd_ = -1;
  }
}

bool NamedMutexExists(std::string_view name) {
  std::string path = LockFilePath(name);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  struct flock lock = WholeFileWriteLock();
  int rc = fcntl(fd, F_OFD_GETLK, &lock);
  int error = errno;
  close(fd);
  if (rc != 0) {
    SetLastSystemErrorFromErrno(error);
    return false;
  }
  if (lock.l_type == F_UNLCK) {
    SetLastSystemError(kErrorFileNotFound);
    return false;
  }
  return true;
}

}  // namespace orv::platform
