// The service controller as a program: its arguments, the server started as the
// installed service or as a plain process, and a server that is not installed.
#include "monitor/controller/service_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/error_codes.h"
#include "common/settings.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "server/server_test_support.h"
#include "utl/server_control.h"

namespace orv::monitor {
namespace {

// Path of the built controller, which RunController starts as a separate process.
constexpr char kController[] = ORV_BUILD_DIR "/bin/OrvallineServiceController";

// Runs the controller with a parameter text, as the monitor does; its exit code.
uint32_t RunController(const std::string& parameters) {
  platform::StartOptions options;
  options.parameters = parameters;
  std::unique_ptr<platform::Process> process =
      platform::StartProgram(kController, options);
  EXPECT_NE(process, nullptr);
  // All bits set marks "no result", so a failed start can never pass for exit code 0 or an
  // expected error code.
  if (process == nullptr) return 0xFFFFFFFFu;
  // A process that has not ended fails the test, but its exit code is still read below.
  EXPECT_EQ(process->Wait(180000), platform::WaitResult::kEnded);
  uint32_t code = 0xFFFFFFFFu;
  EXPECT_TRUE(process->ExitCode(&code));
  return code;
}

class ServiceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh simulated computer on a free port.
    computer_ = std::make_unique<orv::testing::SimulatedComputer>(
        "CTLSRV", "127.0.0.22", orv::testing::PickFreePort());
  }
  void TearDown() override {
    computer_->Use();
    platform::ServiceStatus status;
    // Stops a service a test left running, then any plain server process, so the next test starts
    // with no server.
    if (platform::QueryServiceStatus(utl::kServerServiceName, &status) &&
        status.state != platform::ServiceState::kStopped) {
      platform::ControlServiceStop(utl::kServerServiceName, &status);
      platform::WaitForServiceState(utl::kServerServiceName,
                                    platform::ServiceState::kStopped, 30000);
    }
    if (utl::IsServerRunning()) utl::TerminateServer(30000);
    // The simulated computer is released only after its server has been stopped.
    computer_.reset();
  }

  std::unique_ptr<orv::testing::SimulatedComputer> computer_;
};

TEST_F(ServiceControllerTest, ArgumentsOtherThanStartAreRefused) {
  // Every entry is refused: no arguments, a wrong switch, a wrong number, the split form with "2",
  // a missing "/" or "-", and a repeated switch.
  const std::vector<std::string> refused[] = {{},          {"/x"}, {"/S2"},
                                              {"/S", "2"}, {"S1"}, {"/S1", "/S1"}};
  for (const auto& arguments : refused) {
    ControllerResult result = RunServiceControllerCommand(arguments);
    EXPECT_EQ(result.code, kErrBadEnvironment) << arguments.size();
  }
  // The same refusal also arrives as the process's exit code.
  EXPECT_EQ(RunController("/x"), kErrBadEnvironment);
}

TEST_F(ServiceControllerTest, StartsThePlainProgramAndIsDoneWhenItAnswers) {
  EXPECT_EQ(RunController("/S1"), 0u);
  EXPECT_TRUE(utl::IsServerRunning());
  EXPECT_TRUE(computer_->WaitServing());
  // Running already: done at once, in every spelling of the switch.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-s1"}, std::vector<std::string>{"/S", "1"}}) {
    // These run in-process and return 0 before any start, because the server already answers.
    EXPECT_EQ(RunServiceControllerCommand(arguments).code, 0u);
  }
}

TEST_F(ServiceControllerTest, StartsTheInstalledService) {
  // As the setup library installs it: the service and the server's service mode.
  ASSERT_TRUE(SetServerServiceMode(1));
  platform::ServiceConfig config;
  config.name = utl::kServerServiceName;
  config.display_name = "Tarsel Brouck Orvalline Server Service";
  config.image_path = orv::testing::kServerProgram;
  ASSERT_TRUE(platform::CreateService(config));
  // With the service created, OpenService succeeds, so the controller starts the service instead
  // of the program.
  EXPECT_EQ(RunController("/S1"), 0u);
  platform::ServiceStatus status;
  ASSERT_TRUE(platform::QueryServiceStatus(utl::kServerServiceName, &status));
  EXPECT_EQ(status.state, platform::ServiceState::kRunning);
  EXPECT_TRUE(utl::IsServerRunning());
}

TEST_F(ServiceControllerTest, ServerNotInstalled) {
  // An install folder that does not exist leaves no server program file, so the controller refuses
  // before starting anything.
  platform::RegistrySetText(kServerRegistryKey, "InstallDir",
                            computer_->root() + "/none");
  EXPECT_EQ(RunController("/S1"), kErrServerNotInstalled);
  EXPECT_FALSE(utl::IsServerRunning());
}

}  // namespace
}  // namespace orv::monitor
