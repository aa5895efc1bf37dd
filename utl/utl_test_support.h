// Test support for the client library: loading the built library by name as its
// users do (dlopen + dlsym of every export), fresh machine roots, and a scripted fake
// server that answers pipe connections with prepared bytes.
#ifndef ORVALLINE_UTL_UTL_TEST_SUPPORT_H_
#define ORVALLINE_UTL_UTL_TEST_SUPPORT_H_

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "gtest/gtest.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "utl/OrvallineUtl.h"
#include "utl/export_table.h"

namespace orv::utl::testing {

inline std::string LibraryPath() { return ORV_BUILD_DIR "/lib/libOrvallineUtl.so"; }

// The library bound at run time, each export through a pointer of its declared type.
struct UtlApi {
#define ORV_UTL_POINTER(name) decltype(&::name) name = nullptr;
  ORV_UTL_EXPORTS(ORV_UTL_POINTER)
#undef ORV_UTL_POINTER
  void* handle = nullptr;
  std::vector<std::string> missing;

  // Loads the library; `missing` lists the names dlsym did not find.
  static std::unique_ptr<UtlApi> Load() {
    auto api = std::make_unique<UtlApi>();
    api->handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api->handle == nullptr) return nullptr;
#define ORV_UTL_BIND(name)                                                    \
  api->name = reinterpret_cast<decltype(&::name)>(dlsym(api->handle, #name)); \
  if (api->name == nullptr) api->missing.push_back(#name);
    ORV_UTL_EXPORTS(ORV_UTL_BIND)
#undef ORV_UTL_BIND
    return api;
  }

  std::string LastMessage() const {
    char buffer[256];
    memset(buffer, 0x55, sizeof buffer);
    uint32_t length = ZUNQ_GetLastErrorMessage(buffer);
    EXPECT_EQ(length, strlen(buffer));
    return std::string(buffer, length);
  }
};

// A fresh machine root: a temporary folder named by ORVALLINE_ROOT for the life of the
// object, with a computer name of its own.
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(const std::string& computer_name) {
    char pattern[] = "/tmp/orv_utl_XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
    Enter();
    platform::RegistrySetText(
        "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
        computer_name);
  }
  ~ScopedMachineRoot() {
    unsetenv("ORVALLINE_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  // Makes this root the computer the calling process is on.
  void Enter() const { setenv("ORVALLINE_ROOT", path_.c_str(), 1); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole frame (header and payload) that carries `payload`.
inline std::string Frame(const std::string& payload) {
  FrameHeader header;
  header.payload_length = static_cast<uint32_t>(payload.size());
  header.check = kFrameCheck;
  uint8_t bytes[FrameHeader::kSize];
  header.Encode(bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + payload;
}

inline std::string U32(uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  return std::string(reinterpret_cast<char*>(bytes), 4);
}

// A fixed field of `width` bytes holding `text` and zeros.
inline std::string Field(const std::string& text, size_t width) {
  std::string field = text;
  field.resize(width, '\0');
  return field;
}

// A pipe served by a thread of the test: each connection's request frame is recorded
// and answered with the next scripted bytes (written as they are, so a reply may be
// cut short); when the script is used up, connections are closed without a reply.
class FakeServer {
 public:
  explicit FakeServer(const std::string& pipe_path) {
    listener_ = platform::PipeListener::Create(pipe_path);
    EXPECT_NE(listener_, nullptr) << "cannot serve " << pipe_path;
    if (listener_ != nullptr) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    if (listener_ != nullptr) {
      listener_->Stop();
      thread_.join();
    }
  }

  void Script(std::vector<std::string> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = std::move(replies);
    next_ = 0;
  }
  // Whether later requests are kept for Requests() (they are by default).
  void KeepRequests(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_requests_ = keep;
  }
  // Waits (at most 20 s) until `count` connections have been served completely.
  bool WaitServed(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (served_ >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Payloads of the requests received so far (empty text: a connection without a
  // whole frame).
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      std::unique_ptr<platform::PipeStream> stream = listener_->Accept();
      if (stream == nullptr) return;
      Answer(std::move(stream));
      std::lock_guard<std::mutex> lock(mutex_);
      ++served_;
    }
  }

  // Everything one connection allocates is released before it counts as served.
  void Answer(std::unique_ptr<platform::PipeStream> stream) {
    {
      std::string payload;
      uint8_t header_bytes[FrameHeader::kSize];
      size_t got = 0;
      if (stream->Read(header_bytes, sizeof header_bytes, &got)) {
        FrameHeader header = FrameHeader::Decode(header_bytes);
        if (header.payload_length <= kFrameCapacity) {
          payload.resize(header.payload_length);
          if (!stream->Read(payload.data(), payload.size(), &got)) payload.clear();
        }
      }
      std::string reply;
      bool have_reply = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep_requests_) requests_.push_back(payload);
        if (next_ < replies_.size()) {
          reply = replies_[next_++];
          have_reply = true;
        }
      }
      size_t written = 0;
      if (have_reply && !reply.empty())
        stream->Write(reply.data(), reply.size(), &written);
    }
  }

  std::unique_ptr<platform::PipeListener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> replies_;
  size_t next_ = 0;
  bool keep_requests_ = true;
  size_t served_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace orv::utl::testing

#endif  // ORVALLINE_UTL_UTL_TEST_SUPPORT_H_
