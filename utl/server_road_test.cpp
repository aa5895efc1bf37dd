// The client library against the real server program, started in fresh machine
// roots: start and stop in both modes, the update store, and the three ways of
// addressing a server (this computer, configured server, named server over the
// network).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "common/settings.h"
#include "gtest/gtest.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/test_support.h"
#include "utl/utl_test_support.h"

namespace orv::utl::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kServerKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer";
constexpr char kLocalKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal";
constexpr char kNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";
constexpr char kServiceName[] = "OrvallineServerService";

std::string ServerProgram() { return ORV_BUILD_DIR "/bin/OrvallineServer"; }

// Ids of the server processes that run in machine root `root`.
std::vector<uint32_t> ServersOfRoot(const std::string& root) {
  std::vector<uint32_t> pids;
  std::string program = fs::canonical(ServerProgram()).string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).string() != program) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == "ORVALLINE_ROOT=" + root) pids.push_back(std::stoul(name));
    }
  }
  return pids;
}

// Polls `done` every 10 ms for at most 20 s.
template <typename Done>
bool Eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One computer with the server installed: the build folder is its install folder.
class ServerComputer {
 public:
  ServerComputer(const std::string& name, uint16_t port) : root_(name) {
    platform::RegistrySetText(kServerKey, "InstallDir", ORV_BUILD_DIR "/");
    platform::RegistrySetText(kServerKey, "DataDir", root_.path() + "/data/");
    platform::RegistrySetDword(kNetworkKey, "Port", port);
    fs::create_directories(root_.path() + "/data");
  }
  ~ServerComputer() {
    // Whatever a failed test left running in this root must not outlive it.
    for (uint32_t pid : ServersOfRoot(root_.path()))
      kill(static_cast<pid_t>(pid), SIGKILL);
  }
  void Enter() const { root_.Enter(); }
  const std::string& path() const { return root_.path(); }

 private:
  ScopedMachineRoot root_;
};

class ServerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = UtlApi::Load();
    ASSERT_NE(api_, nullptr) << dlerror();
    ASSERT_TRUE(api_->missing.empty());
    ASSERT_TRUE(fs::exists(ServerProgram())) << "build OrvallineServer first";
  }
  void TearDown() override {
    server_.Enter();
    api_->ZUNQ_ServerTerminate(5000);
  }

  void ExpectLastError(uint32_t code, uint32_t extended) {
    EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), code);
    EXPECT_EQ(api_->ZUNQ_GetLastExErrorCode(), extended);
  }

  uint16_t port_ = orv::testing::PickFreePort();
  ServerComputer server_{"SRVPC", port_};
  std::unique_ptr<UtlApi> api_;
};

TEST_F(ServerRoadTest, PlainProcessRunAndTerminate) {
  EXPECT_FALSE(api_->ZUNQ_ServerIsRunning());
  // Not running: the stop answers at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(api_->ZUNQ_ServerTerminate(60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ExpectLastError(0, 0);

  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  ExpectLastError(0, 0);
  EXPECT_TRUE(api_->ZUNQ_ServerIsRunning());
  std::vector<uint32_t> running = ServersOfRoot(server_.path());
  ASSERT_EQ(running.size(), 1u);
  // The resident server keeps none of the caller's streams (a script reading the
  // caller's output would otherwise wait for the server's end).
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running[0]) + "/fd/1").string(),
            "/dev/null");

  // Already running: no second process.
  EXPECT_EQ(api_->ZUNQ_ServerRun(), 0u);
  EXPECT_EQ(ServersOfRoot(server_.path()), running);

  ServerInformation info{};
  EXPECT_EQ(api_->ZUNQ_ServerGetInformation(&info), 0u);

  EXPECT_TRUE(api_->ZUNQ_ServerTerminate(20000));
  ExpectLastError(0, 0);
  EXPECT_FALSE(api_->ZUNQ_ServerIsRunning());
  EXPECT_TRUE(Eventually([&] { return ServersOfRoot(server_.path()).empty(); }));
}

TEST_F(ServerRoadTest, RunReportsWhyTheServerDidNotStart) {
  // Not installed where the registry says.
  platform::RegistrySetText(kServerKey, "InstallDir", server_.path() + "/nothing/");
  EXPECT_EQ(api_->ZUNQ_ServerRun(), 9001u);
  ExpectLastError(9001, 0);
  // Installed, but it ends at once for want of a data folder: its own exit code
  // (wider than an exit status) is the result.
  platform::RegistrySetText(kServerKey, "InstallDir", ORV_BUILD_DIR "/");
  platform::RegistryDeleteValue(kServerKey, "DataDir");
  EXPECT_EQ(api_->ZUNQ_ServerRun(), 2005u);
  EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), 2005u);
  EXPECT_FALSE(api_->ZUNQ_ServerIsRunning());
}

TEST_F(ServerRoadTest, ServiceModeRunAndTerminate) {
  platform::RegistrySetDword(kServerKey, "ServiceMode", 1);
  // The service manager cannot be reached: its state folder is taken by a file.
  const std::string state_folder = server_.path() + "/run/service";
  fs::remove_all(state_folder);
  fs::create_directories(server_.path() + "/run");
  std::ofstream(state_folder) << "not a folder";
  EXPECT_EQ(api_->ZUNQ_ServerRun(), 1018u);
  ExpectLastError(1018, 3);  // path not found
  fs::remove(state_folder);

  // No service installed yet.
  EXPECT_EQ(api_->ZUNQ_ServerRun(), 1020u);
  ExpectLastError(1020, 1060);

  platform::ServiceConfig config;
  config.name = kServiceName;
  config.display_name = "Tarsel Brouck Orvalline Server Service";
  config.image_path = ServerProgram();
  config.start_type = platform::kServiceDemandStart;
  ASSERT_TRUE(platform::CreateService(config));
  EXPECT_TRUE(api_->ZUNQ_ServerTerminate(2000));  // not running

  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  EXPECT_TRUE(api_->ZUNQ_ServerIsRunning());
  platform::ServiceStatus status;
  ASSERT_TRUE(platform::QueryServiceStatus(kServiceName, &status));
  EXPECT_EQ(status.state, platform::ServiceState::kRunning);
  EXPECT_EQ(api_->ZUNQ_ServerRun(), 0u);  // already running
  EXPECT_EQ(ServersOfRoot(server_.path()).size(), 1u);

  EXPECT_TRUE(api_->ZUNQ_ServerTerminate(20000));
  ExpectLastError(0, 0);
  EXPECT_FALSE(api_->ZUNQ_ServerIsRunning());
  EXPECT_TRUE(Eventually([&] {
    return platform::QueryServiceStatus(kServiceName, &status) &&
           status.state == platform::ServiceState::kStopped;
  }));
  EXPECT_TRUE(api_->ZUNQ_ServerTerminate(2000));
}

TEST_F(ServerRoadTest, UpdateStoreRoundTrip) {
  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  std::string module = server_.path() + "/PALVEX3400UP3300.exe";
  std::ofstream(module) << "update program";

  EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(module.c_str(), 0), 0u) << api_->LastMessage();
  EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(module.c_str(), 0), 7001u);
  EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(module.c_str(), 1), 0u) << api_->LastMessage();

  int32_t count = 0;
  ApsysListElement* names = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetApsysList(&count, &names), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0].name, "PALVEX");
  free(names);

  UpdateModuleRecord* modules = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetApsysUpdateList("palvex", &count, &modules), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(modules[0].fileName, "PALVEX3400UP3300.exe");
  EXPECT_EQ(modules[0].applicableVersionHigh, 0x00030003u);
  EXPECT_EQ(modules[0].updatedVersionHigh, 0x00030004u);
  EXPECT_EQ(modules[0].notation, 3);
  EXPECT_EQ(modules[0].division, 4);
  free(modules);

  EXPECT_EQ(api_->ZUNQ_ServerRemoveUpdate("PALVEX", "PALVEX3400UP3300.exe"), 0u);
  EXPECT_EQ(api_->ZUNQ_ServerRemoveUpdate("PALVEX", "PALVEX3400UP3300.exe"), 9013u);
  ExpectLastError(9013, 0);
  ASSERT_EQ(api_->ZUNQ_ServerGetApsysUpdateList("PALVEX", &count, &modules), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(modules, nullptr);
}

// A workstation "WSPC" registers at the server like an agent does.
void RegisterWorkstation(const std::string& server_pipe) {
  auto send = [&](uint32_t code, const std::string& fields) {
    FrameBuffer buffer;
    RequestHead head;
    head.code = code;
    head.client_name = "WSPC";
    head.server_stamp = "--------_------";
    head.sender_time = static_cast<int32_t>(time(nullptr));
    ASSERT_TRUE(head.AppendTo(&buffer));
    if (!fields.empty()) {
      ASSERT_TRUE(buffer.Append(fields.data(), static_cast<uint32_t>(fields.size())));
    }
    uint32_t error = 0;
    ASSERT_TRUE(RoundTrip(server_pipe, &buffer, &error)) << error;
    ReplyHead reply;
    ASSERT_TRUE(reply.TakeFrom(&buffer));
    ASSERT_EQ(reply.result, 0u) << code;
  };
  send(2124, "");
  std::string record =
      Field("PALVEX", 64) + U32(0x00030004) + U32(0) + std::string("\x03\x04\0\0", 4);
  send(2010, U32(1) + record);
}

TEST_F(ServerRoadTest, ClientsByEachAddressing) {
  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  RegisterWorkstation("\\\\.\\PIPE\\ZUNQ_SERVER_SRVPC");

  // The server on this computer.
  int32_t count = 0;
  ClientListElement* clients = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetClientList(&count, &clients), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(clients[0].name, "WSPC");
  free(clients);
  ApsysVersionRecord* records = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetClientApsysList("WSPC", &count, &records), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(records[0].name, "PALVEX");
  EXPECT_EQ(records[0].versionHigh, 0x00030004u);
  EXPECT_EQ(records[0].notation, 3);
  free(records);
  ServerInformation own{};
  ASSERT_EQ(api_->ZUNQ_ServerGetInformation(&own), 0u);

  // A workstation that knows the server by name, over the network.
  ScopedMachineRoot workstation("WSPC");
  platform::RegistrySetDword(kNetworkKey, "Port", port_);
  fs::create_directories(workstation.path() + "/etc");
  std::ofstream(workstation.path() + "/etc/lmhosts") << "127.0.0.1 SRVPC\n";
  platform::RegistrySetText(kLocalKey, "DataDir", workstation.path() + "/data/");
  fs::create_directories(workstation.path() + "/data/Settings");
  WorkstationSettingsContent settings;
  settings.server_name = "SRVPC";
  std::ofstream(workstation.path() + "/data/Settings/Settings.ini")
      << FormatSettingsIni(settings);

  EXPECT_FALSE(api_->ZUNQ_ServerIsRunning());  // no server on the workstation
  ServerInformation info{};
  ASSERT_EQ(api_->ZUNQ_CommonGetServerInformation("SRVPC", &info), 0u)
      << api_->LastMessage();
  EXPECT_EQ(info.versionHigh, own.versionHigh);
  EXPECT_EQ(info.versionLow, own.versionLow);
  info = {};
  ASSERT_EQ(api_->ZUNQ_LocalGetServerInformation(&info), 0u) << api_->LastMessage();
  EXPECT_EQ(info.versionHigh, own.versionHigh);
  EXPECT_EQ(api_->ZUNQ_CommonCheckServerName("SRVPC"), 0u);
  EXPECT_EQ(api_->ZUNQ_CommonCheckServerName("NOSUCHPC.invalid"), 9004u);
  ExpectLastError(9004, 53);

  ASSERT_EQ(api_->ZUNQ_LocalGetServerClientList(&count, &clients), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(clients[0].name, "WSPC");
  free(clients);
  ASSERT_EQ(api_->ZUNQ_LocalGetServerClientApsysList("WSPC", &count, &records), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(records[0].name, "PALVEX");
  free(records);

  // The same lists from a server named by the caller.
  ASSERT_EQ(api_->ZUNQ_CommonGetClientList("SRVPC", &count, &clients), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(clients[0].name, "WSPC");
  free(clients);
  ASSERT_EQ(api_->ZUNQ_CommonGetClientApsysList("SRVPC", "WSPC", &count, &records), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(records[0].name, "PALVEX");
  EXPECT_EQ(records[0].versionHigh, 0x00030004u);
  free(records);
  EXPECT_EQ(api_->ZUNQ_CommonGetClientList("NOSUCHPC.invalid", &count, &clients), 9004u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(clients, nullptr);
  EXPECT_EQ(api_->ZUNQ_CommonGetClientApsysList(nullptr, "WSPC", &count, &records), 87u);
}

// Registers `count` workstations "WS00000", "WS00001", ... with ConnectClient, one
// raw request each (what an agent sends first).
void RegisterWorkstations(const std::string& server_pipe, int count) {
  for (int i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "WS%05d", i);
    FrameBuffer buffer;
    RequestHead head;
    head.code = 2002;
    head.client_name = name;
    head.server_stamp = "--------_------";
    ASSERT_TRUE(head.AppendTo(&buffer));
    uint32_t error = 0;
    ASSERT_TRUE(RoundTrip(server_pipe, &buffer, &error)) << error;
  }
}

// The names of a client list export's answer; frees the array.
std::vector<std::string> TakeNames(int32_t count, ClientListElement* clients) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) names.emplace_back(clients[i].name);
  free(clients);
  return names;
}

// Beyond what one list reply holds (2,047 names): every workstation, in the order the
// server registered them, by each way of addressing the server.
TEST_F(ServerRoadTest, ClientListsBeyondOneFrameComeWhole) {
  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  constexpr int kWorkstations = 5000;
  RegisterWorkstations("\\\\.\\PIPE\\ZUNQ_SERVER_SRVPC", kWorkstations);
  std::vector<std::string> expected;
  for (int i = 0; i < kWorkstations; ++i) {
    char name[16];
    snprintf(name, sizeof name, "WS%05d", i);
    expected.emplace_back(name);
  }
  int32_t count = 0;
  ClientListElement* clients = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetClientList(&count, &clients), 0u) << api_->LastMessage();
  EXPECT_EQ(TakeNames(count, clients), expected);
  ASSERT_EQ(api_->ZUNQ_CommonGetClientList("SRVPC", &count, &clients), 0u);
  EXPECT_EQ(TakeNames(count, clients), expected);
}

// A server that does not page (ListPaging 0 stands in for one of the original
// catalogue): the library falls back to the single list, which holds 2,047 names,
// locally and over the network.
TEST_F(ServerRoadTest, ServerWithoutPagingGivesTheSingleList) {
  platform::RegistrySetDword(kServerKey, "ListPaging", 0);
  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  RegisterWorkstations("\\\\.\\PIPE\\ZUNQ_SERVER_SRVPC", 2100);
  int32_t count = 0;
  ClientListElement* clients = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetClientList(&count, &clients), 0u) << api_->LastMessage();
  std::vector<std::string> names = TakeNames(count, clients);
  ASSERT_EQ(names.size(), 2047u);
  EXPECT_EQ(names.front(), "WS00000");
  EXPECT_EQ(names.back(), "WS02046");

  ScopedMachineRoot workstation("WSPC");
  platform::RegistrySetDword(kNetworkKey, "Port", port_);
  fs::create_directories(workstation.path() + "/etc");
  std::ofstream(workstation.path() + "/etc/lmhosts") << "127.0.0.1 SRVPC\n";
  ASSERT_EQ(api_->ZUNQ_CommonGetClientList("SRVPC", &count, &clients), 0u)
      << api_->LastMessage();
  EXPECT_EQ(TakeNames(count, clients).size(), 2047u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_UTL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORV_UTL_SANITIZED 1
#endif
#endif

TEST_F(ServerRoadTest, PythonExampleListsTheWorkstations) {
#ifdef ORV_UTL_SANITIZED
  GTEST_SKIP() << "a sanitized library does not load into an unsanitized python";
#endif
  if (system("python3 -c 'import ctypes' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no python3";
  }
  // Runs the example with `arguments`; its exit status and both outputs together.
  auto run = [](const std::string& arguments, const std::string& environment = "") {
    std::string command = environment +
                          " python3 " ORV_SOURCE_DIR "/utl/list_clients.py " + arguments +
                          " 2>&1";
    std::pair<int, std::string> result{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) result.second += line;
    const int status = pclose(pipe);
    result.first = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  };
  ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
  EXPECT_EQ(
      run(LibraryPath()),
      std::make_pair(0, std::string("no workstation is connected to the server\n")));
  RegisterWorkstation("\\\\.\\PIPE\\ZUNQ_SERVER_SRVPC");
  EXPECT_EQ(run(LibraryPath()), std::make_pair(0, std::string("WSPC\n")));

  // Help, and clear lines instead of a traceback.
  struct Case {
    std::string arguments;
    std::string environment;
    int status;
    const char* says;
  } cases[] = {
      {"--help", "", 0, "usage: list_clients.py"},
      {"/no/such/libOrvallineUtl.so", "", 1, "no client library at /no/such/"},
      {"a b", "", 2, "unrecognized arguments"},
      {LibraryPath(), "ORVALLINE_ROOT=/no/such/root", 1,
       "machine root /no/such/root (ORVALLINE_ROOT) does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto [status, output] = run(c.arguments, c.environment);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace orv::utl::testing
