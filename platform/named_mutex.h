// Machine-wide named mutexes.
//
// A named mutex is a lock file "NAME" in the mutex folder of the machine root (mode
// 0666) on which a holder keeps an open-file-description write lock. The lock belongs
// to the handle, not to the process: a second Create of the same name fails with
// "already exists" (183) even in the same process. Closing the handle, or the death of
// the holding process, releases the mutex at once. Nobody ever waits on it: its mere
// existence is the signal.
//
// Names are CP932; ASCII letters are compared without regard to case.
//
// Thread safety: one NamedMutex object must not be used by two threads at once;
// different objects are independent. NamedMutexExists may be called from any thread.
#ifndef ORVALLINE_PLATFORM_NAMED_MUTEX_H_
#define ORVALLINE_PLATFORM_NAMED_MUTEX_H_

#include <string_view>

namespace orv::platform {

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();  // releases the mutex if held
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex and holds it until Close or destruction. Returns false and sets
  // the last system error to 183 when another handle holds it already, or to the
  // error of the failing file operation (87/123 for an invalid name). An object that
  // holds a mutex already releases it first.
  bool Create(std::string_view name);

  // Releases the mutex; nothing happens when none is held.
  void Close();

  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the mutex without taking it: true when some handle in some process holds it;
// false with last error 2 when nobody does, or another error when the test fails.
bool NamedMutexExists(std::string_view name);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_NAMED_MUTEX_H_
