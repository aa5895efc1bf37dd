// Test support: simulated computers (one machine root each) running the real server
// program, and raw request frames.
//
// A SimulatedComputer owns a temporary machine root with its own computer name, a
// loopback address of its own (bind address of the pipe network) and a pipe network
// port shared by all computers of one test. Use() points ORVALLINE_ROOT of the test
// process at it; programs started afterwards inherit it.
#ifndef ORVALLINE_SERVER_SERVER_TEST_SUPPORT_H_
#define ORVALLINE_SERVER_SERVER_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/frame.h"
#include "common/settings.h"
#include "platform/computer_name.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/test_support.h"

namespace orv::testing {

inline constexpr char kServerProgram[] = ORV_BUILD_DIR "/bin/OrvallineServer";
inline constexpr char kPipeNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";
inline constexpr char kComputerNameKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One request head as raw bytes, so that tests can also send malformed ones.
inline std::string RawHead(uint32_t code, std::string_view name, std::string_view stamp,
                           uint32_t head_version = 1) {
  std::string head(RequestHead::kSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(head.data());
  PutU32(bytes, code);
  std::memcpy(bytes + 4, name.data(), std::min<size_t>(name.size(), 32));
  std::memcpy(bytes + 36, stamp.data(), std::min<size_t>(stamp.size(), 24));
  PutU32(bytes + 60, 0);
  PutU32(bytes + 64, head_version);
  return head;
}

inline std::string U32Bytes(uint32_t value) {
  std::string bytes(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}

// The reply of one exchange: its payload bytes, or nothing when the server closed
// the connection without a reply.
struct Reply {
  std::string payload;
  uint32_t result() const { return GetU32(Bytes()); }
  uint32_t U32At(size_t offset) const { return GetU32(Bytes() + offset); }
  std::string TextAt(size_t offset, size_t size) const {
    std::string field = payload.substr(offset, size);
    return field.substr(0, field.find('\0'));
  }
  const uint8_t* Bytes() const {
    return reinterpret_cast<const uint8_t*>(payload.data());
  }
};

// Sends `payload` in one frame to `pipe_path` and returns the reply. Fails the test
// (empty optional) when the pipe cannot be opened.
inline std::optional<Reply> Exchange(const std::string& pipe_path,
                                     const std::string& payload,
                                     uint32_t* open_error = nullptr) {
  PipeChannel channel;
  if (!OpenPipe(pipe_path, &channel)) {
    if (open_error != nullptr) *open_error = channel.LastError();
    return std::nullopt;
  }
  channel.SetTimeouts(20000, 20000);
  FrameBuffer buffer(kFrameCapacity);
  if (!buffer.Append(payload.data(), static_cast<uint32_t>(payload.size())) ||
      !buffer.Send(&channel)) {
    return Reply{};
  }
  if (!buffer.Receive(&channel)) return Reply{};
  return Reply{std::string(reinterpret_cast<const char*>(buffer.payload()),
                           buffer.payload_length())};
}

class SimulatedComputer {
 public:
  // `address` is the loopback address of the computer, "127.0.0.x".
  SimulatedComputer(std::string name, std::string address, uint16_t port,
                    std::string lmhosts_text = {})
      : name_(std::move(name)), address_(std::move(address)) {
    char pattern[] = "/tmp/orv-server-test-XXXXXX";
    root_ = mkdtemp(pattern);
    Use();
    platform::RegistrySetText(kComputerNameKey, "ComputerName", name_);
    platform::RegistrySetText(kServerRegistryKey, "InstallDir", ORV_BUILD_DIR);
    platform::RegistrySetText(kServerRegistryKey, "DataDir", root_ + "/data");
    platform::RegistrySetText(kServerRegistryKey, "Version", "3.4.0.1");
    platform::RegistrySetDword(kPipeNetworkKey, "Port", port);
    platform::RegistrySetText(kPipeNetworkKey, "BindAddress", address_);
    // Registered event source, as the installer leaves it.
    platform::RegistryCreateKey(
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
        "OrvallineServerService");
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/lmhosts") << lmhosts_text;
  }

  ~SimulatedComputer() {
    Use();
    if (server_ && !server_->HasEnded()) {
      server_->Terminate();
      server_->Wait(10000);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("ORVALLINE_ROOT");
  }

  void Use() const { setenv("ORVALLINE_ROOT", root_.c_str(), 1); }

  const std::string& name() const { return name_; }
  const std::string& root() const { return root_; }
  std::string PipePath() const { return "\\\\.\\PIPE\\ZUNQ_SERVER_" + name_; }
  std::string RemotePipePath() const {
    return "\\\\" + name_ + "\\PIPE\\ZUNQ_SERVER_" + name_;
  }
  std::string EventLog() const { return ReadWholeFile(root_ + "/log/eventlog"); }
  std::string DebugLog() const { return ReadWholeFile(root_ + "/log/debug.log"); }

  // Starts the server program; with `wait_serving` waits until its pipe answers.
  platform::Process* StartServer(bool wait_serving = true) {
    Use();
    server_ = platform::StartProgram(kServerProgram);
    EXPECT_NE(server_, nullptr);
    if (server_ && wait_serving) {
      EXPECT_TRUE(WaitServing());
    }
    return server_.get();
  }

  bool WaitServing() {
    return WaitUntil([&] {
      Use();
      auto reply = Exchange(PipePath(), RawHead(2101, "probe", ""));
      return reply && reply->payload.size() == 96;
    });
  }

  // Waits for the started server to end and returns its exit code.
  std::optional<uint32_t> WaitExit(uint32_t timeout_ms = 15000) {
    if (!server_ || server_->Wait(timeout_ms) != platform::WaitResult::kEnded) {
      return std::nullopt;
    }
    uint32_t code = 0;
    if (!server_->ExitCode(&code)) return std::nullopt;
    return code;
  }

  std::unique_ptr<platform::Process> TakeServer() { return std::move(server_); }

  std::optional<Reply> Request(const std::string& payload) const {
    Use();
    return Exchange(PipePath(), payload);
  }

 private:
  std::string name_;
  std::string address_;
  std::string root_;
  std::unique_ptr<platform::Process> server_;
};

}  // namespace orv::testing

#endif  // ORVALLINE_SERVER_SERVER_TEST_SUPPORT_H_
