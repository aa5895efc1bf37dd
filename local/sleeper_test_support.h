// Test support: a process that runs until the test ends it, standing in for an
// application. It is killed (and reaped) when the object goes out of scope, so that
// no test leaves processes behind.
#ifndef ORVALLINE_LOCAL_SLEEPER_TEST_SUPPORT_H_
#define ORVALLINE_LOCAL_SLEEPER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>

#include "platform/process.h"

namespace orv::local::testing {

class Sleeper {
 public:
  Sleeper() {
    platform::StartOptions options;
    options.arguments = {"600"};
    process_ = platform::StartProgram("/bin/sleep", options);
    EXPECT_NE(process_, nullptr) << "cannot start /bin/sleep";
  }
  ~Sleeper() { Kill(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool ok() const { return process_ != nullptr; }
  uint32_t pid() const { return process_ ? process_->pid() : 0; }
  // Ends the process and waits until it has ended.
  void Kill() {
    if (!process_) return;
    process_->Terminate();
    process_->Wait(platform::kWaitForever);
  }
  // Ends the process without waiting for it (its end is left to the watchers).
  bool KillNoWait() { return process_ && process_->Terminate(); }

 private:
  std::unique_ptr<platform::Process> process_;
};

}  // namespace orv::local::testing

#endif  // ORVALLINE_LOCAL_SLEEPER_TEST_SUPPORT_H_
