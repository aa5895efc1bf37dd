// The server under the in-root service manager: start, status, stop, delete.
#include <gtest/gtest.h>

#include "common/error_codes.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "server/server_settings.h"
#include "server/server_test_support.h"

namespace orv {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using testing::RawHead;
using testing::SimulatedComputer;

// Each test gets a fresh simulated computer with the server registered as a service and
// ServiceMode set to 1, so the program serves only when the service manager starts it.
class ServerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<SimulatedComputer>("SVCHOST", "127.0.0.4",
                                                    testing::PickFreePort());
    SetServerServiceMode(1);
    platform::ServiceConfig config;
    config.name = kServerServiceName;
    config.display_name = kServerServiceDisplayName;
    config.image_path = testing::kServerProgram;
    ASSERT_TRUE(platform::CreateService(config));
  }
  void TearDown() override {
    computer_->Use();
    ServiceStatus status;
    // Stops a service that is still running, for example after a failed assertion, so that no
    // server outlives its computer; a stopped service or a failed query is left alone.
    if (platform::QueryServiceStatus(kServerServiceName, &status) &&
        status.state != ServiceState::kStopped) {
      platform::ControlServiceStop(kServerServiceName, &status);
      platform::WaitForServiceState(kServerServiceName, ServiceState::kStopped, 15000);
    }
    computer_.reset();
  }

  // Uses EXPECT rather than ASSERT, so a failed query records the failure and returns a
  // default-constructed status.
  ServiceStatus Status() {
    ServiceStatus status;
    EXPECT_TRUE(platform::QueryServiceStatus(kServerServiceName, &status));
    return status;
  }

  std::unique_ptr<SimulatedComputer> computer_;
};

TEST_F(ServerServiceTest, StartServeStopAndDelete) {
  ASSERT_TRUE(platform::StartService(kServerServiceName));
  EXPECT_EQ(Status().state, ServiceState::kRunning);
  EXPECT_NE(Status().process_id, 0u);
  // Running is reported before the server opens its pipes, so requests must wait until it actually
  // serves.
  EXPECT_TRUE(computer_->WaitServing());

  // A second start is refused while it runs; so is a plain second copy (2002).
  EXPECT_FALSE(platform::StartService(kServerServiceName));
  // Read straight after the refused start, before any other platform call can replace the last
  // error.
  EXPECT_EQ(platform::LastSystemError(), platform::kErrorServiceAlreadyRunning);
  // The copy runs outside the service manager. It still ends with 2002 rather than 0, because the
  // single-instance mutexes are checked before ServiceMode.
  auto copy = platform::StartProgram(testing::kServerProgram);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->Wait(15000), platform::WaitResult::kEnded);
  uint32_t code = 0;
  EXPECT_TRUE(copy->ExitCode(&code));
  EXPECT_EQ(code, kErrServerAlreadyRunning);

  // Delete while running only marks it.
  EXPECT_TRUE(platform::DeleteService(kServerServiceName));
  // After the first delete the service is only marked; it stays openable until its process stops.
  EXPECT_FALSE(platform::DeleteService(kServerServiceName));
  EXPECT_EQ(platform::LastSystemError(), platform::kErrorServiceMarkedForDelete);
  EXPECT_TRUE(platform::OpenService(kServerServiceName));

  // The stop control goes through the server's own pipe; the service then reports
  // stopped with exit code 0, and the marked service is gone.
  ServiceStatus status;
  // The handler reports stop-pending and then asks the server to stop through its pipe, so the
  // returned status is no longer Running.
  ASSERT_TRUE(platform::ControlServiceStop(kServerServiceName, &status));
  EXPECT_NE(status.state, ServiceState::kRunning);
  ASSERT_TRUE(
      platform::WaitForServiceState(kServerServiceName, ServiceState::kStopped, 15000));
  EXPECT_FALSE(platform::OpenService(kServerServiceName));
  EXPECT_EQ(platform::LastSystemError(), platform::kErrorServiceDoesNotExist);
}

// The stop control must reach the pipe under the name the server started with, not the name now in
// the registry.
TEST_F(ServerServiceTest, StopControlReachesTheServerAfterTheComputerWasRenamed) {
  ASSERT_TRUE(platform::StartService(kServerServiceName));
  ASSERT_TRUE(computer_->WaitServing());
  // The new name takes effect at the next start; the running server keeps its pipe.
  platform::RegistrySetText(testing::kComputerNameKey, "ComputerName", "RENAMED");
  ServiceStatus status;
  ASSERT_TRUE(platform::ControlServiceStop(kServerServiceName, &status));
  ASSERT_TRUE(
      platform::WaitForServiceState(kServerServiceName, ServiceState::kStopped, 30000));
  EXPECT_EQ(Status().service_exit_code, 0u);
}

// Request 2001 ends the run with 0. StatusOf maps exit code 0 to a Win32 exit code of 0, so both
// fields read 0.
TEST_F(ServerServiceTest, TerminateRequestStopsTheServiceWithItsExitCode) {
  ASSERT_TRUE(platform::StartService(kServerServiceName));
  ASSERT_TRUE(computer_->WaitServing());
  auto reply = computer_->Request(RawHead(2001, "tool", ""));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->result(), 0u);
  ASSERT_TRUE(
      platform::WaitForServiceState(kServerServiceName, ServiceState::kStopped, 15000));
  ServiceStatus status = Status();
  EXPECT_EQ(status.win32_exit_code, 0u);
  EXPECT_EQ(status.service_exit_code, 0u);
  ServiceStatus stop_status;
  EXPECT_FALSE(platform::ControlServiceStop(kServerServiceName, &stop_status));
  EXPECT_EQ(platform::LastSystemError(), platform::kErrorServiceNotActive);

  // A service whose start-up fails reports stopped with the code as its own.
  platform::RegistryDeleteValue(kServerRegistryKey, "DataDir");
  // Either outcome is accepted, because the start-up failure can end the process while the start
  // call is still returning.
  EXPECT_TRUE(platform::StartService(kServerServiceName) ||
              platform::LastSystemError() == platform::kErrorProcessAborted);
  ASSERT_TRUE(
      platform::WaitForServiceState(kServerServiceName, ServiceState::kStopped, 15000));
  status = Status();
  // A nonzero run result goes into service_exit_code, and StatusOf sets the Win32 field to
  // kErrorServiceSpecificError.
  EXPECT_EQ(status.service_exit_code, kErrBadEnvironment);
  EXPECT_EQ(status.win32_exit_code, platform::kErrorServiceSpecificError);
}

}  // namespace
}  // namespace orv
