// The in-root service manager's records and errors. Running a real service is
// covered with the server program in server/server_service_test.cpp.
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// Each test gets a fresh machine root, so this name never collides with an earlier test's records.
constexpr char kName[] = "TestService";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, and root_ copies the result.
    char pattern[] = "/tmp/orv-service-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The variable is removed rather than restored to any earlier value.
    unsetenv("ORVALLINE_ROOT");
    std::filesystem::remove_all(root_);
  }
  // /bin/true exits at once without reporting, which makes it a program that never reaches
  // running.
  ServiceConfig Config(const char* program = "/bin/true") {
    return ServiceConfig{kName, "Test Service", program, kServiceDemandStart};
  }
  std::string root_;
};

// With ORVALLINE_ROOT set, the in-root backend must be used, and the service must be stored as
// registry values.
TEST_F(ServiceManagerTest, RecordsLikeTheWindowsServiceKey) {
  EXPECT_FALSE(UsesSystemdServiceManager());
  ASSERT_TRUE(CreateService(Config()));
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\TestService";
  EXPECT_EQ(RegistryGetText(key, "ImagePath").value_or(""), "/bin/true");
  EXPECT_EQ(RegistryGetText(key, "DisplayName").value_or(""), "Test Service");
  EXPECT_EQ(RegistryGetDword(key, "Start").value_or(0), kServiceDemandStart);
  ServiceConfig read;
  // The lowercase name finds the record, since service names compare without regard to ASCII case.
  ASSERT_TRUE(QueryServiceConfig("testservice", &read));
  EXPECT_EQ(read.image_path, "/bin/true");
  ServiceStatus status;
  ASSERT_TRUE(QueryServiceStatus(kName, &status));
  // A new service has no status file, so it reads as stopped.
  EXPECT_EQ(status.state, ServiceState::kStopped);
  EXPECT_FALSE(CreateService(Config()));
  EXPECT_EQ(LastSystemError(), kErrorServiceExists);
  // A stopped service is deleted at once, key included.
  EXPECT_TRUE(DeleteService(kName));
  EXPECT_FALSE(RegistryKeyExists(key));
}

TEST_F(ServiceManagerTest, MissingServiceErrors) {
  ServiceStatus status;
  struct Case {
    const char* what;
    std::function<bool()> call;
  } cases[] = {
      {"open", [] { return OpenService(kName); }},
      {"start", [] { return StartService(kName); }},
      {"stop", [&] { return ControlServiceStop(kName, &status); }},
      {"query", [&] { return QueryServiceStatus(kName, &status); }},
      {"delete", [] { return DeleteService(kName); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resetting the error first ensures each expected 1060 comes from this call and not an earlier
    // one.
    SetLastSystemError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(LastSystemError(), kErrorServiceDoesNotExist);
  }
}

TEST_F(ServiceManagerTest, ProgramThatNeverReportsFailsToStart) {
  // /bin/true ends before it reports running; an image that does not exist fails
  // to spawn at all.
  ASSERT_TRUE(CreateService(Config()));
  // The process exits while start-pending, so StartService reports 1067.
  EXPECT_FALSE(StartService(kName));
  EXPECT_EQ(LastSystemError(), kErrorProcessAborted);
  ServiceStatus status;
  ASSERT_TRUE(QueryServiceStatus(kName, &status));
  EXPECT_EQ(status.state, ServiceState::kStopped);
  EXPECT_EQ(status.win32_exit_code, kErrorProcessAborted);
  ASSERT_TRUE(DeleteService(kName));

  // The exec failure travels back as ENOENT, which the test expects to surface as file not found.
  ASSERT_TRUE(CreateService(Config("/nonexistent/program")));
  EXPECT_FALSE(StartService(kName));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  ServiceStatus stop;
  // A service that never started has no record and is stopped, so stopping it gives 1062.
  EXPECT_FALSE(ControlServiceStop(kName, &stop));
  EXPECT_EQ(LastSystemError(), kErrorServiceNotActive);
}

TEST_F(ServiceManagerTest, DispatcherRefusesAProcessNotStartedAsTheService) {
  unsetenv("ORVALLINE_SERVICE_NAME");
  bool ran = false;
  // Without the marker variable the dispatcher refuses before running service main.
  EXPECT_FALSE(RunServiceDispatcher(kName, [&] { ran = true; }));
  EXPECT_EQ(LastSystemError(), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  // No name was recorded, so reporting has no service to report for.
  EXPECT_FALSE(ReportServiceStatus(ServiceStatus{}));
}

}  // namespace
}  // namespace orv::platform
