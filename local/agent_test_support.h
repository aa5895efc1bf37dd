// Test support for the agent: a prompter with pre-set answers, an agent context served
// on a thread of the test, a scripted server on a pipe of the test process, and raw
// local requests.
#ifndef ORVALLINE_LOCAL_AGENT_TEST_SUPPORT_H_
#define ORVALLINE_LOCAL_AGENT_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event_report.h"
#include "common/frame.h"
#include "common/settings.h"
#include "local/agent_context.h"
#include "local/agent_prompter.h"
#include "local/local_requests.h"
#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/test_support.h"

namespace orv::local::testing {

inline constexpr char kComputerNameKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// Answers questions from queues and records what was asked. Used from the worker
// thread of the test's agent; the test reads the records after the request returned.
class ScriptedPrompter : public AgentPrompter {
 public:
  struct Dialog {
    uint32_t extended = 0;
    std::string title;
    std::string message;
  };
  // One answer of the connection dialog: retry, no, or a computer picked in the
  // chooser (the dialog then asks again when storing it fails).
  struct DialogAnswer {
    uint32_t result = kConnectErrorNo;
    std::optional<std::string> chosen_computer;
  };

  platform::PromptAnswer Ask(const platform::PromptQuestion& question) override {
    std::lock_guard<std::mutex> lock(mutex_);
    questions.push_back(question);
    if (answers.empty()) return question.default_answer;
    platform::PromptAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }

  uint32_t ShowServerConnectError(ServerConnectErrorModel& model) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
      dialogs.push_back({model.extended_code(), model.Title(), model.Message()});
      if (dialog_answers.empty()) return kConnectErrorNo;
      DialogAnswer answer = dialog_answers.front();
      dialog_answers.pop_front();
      ConnectErrorOutcome outcome =
          answer.chosen_computer
              ? model.ComputerChosen(answer.chosen_computer)
              : (answer.result == kConnectErrorRetry ? model.Reconnect() : model.No());
      if (outcome.close) return outcome.result;
      store_failures.push_back(outcome.error_message);
    }
  }

  std::deque<platform::PromptAnswer> answers;
  std::deque<DialogAnswer> dialog_answers;
  std::vector<platform::PromptQuestion> questions;
  std::vector<Dialog> dialogs;
  std::vector<std::string> store_failures;

 private:
  std::mutex mutex_;
};

// A TCP port that was free a moment ago (see platform/test_support.h).
inline uint16_t PickFreePort() { return orv::testing::PickFreePort(); }

// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Writes the agent's installation values into the registry of the current root.
inline void InstallAgentRegistry(const std::string& computer_name,
                                 const std::string& data_folder,
                                 const std::string& version = "2.1.0.3") {
  platform::RegistrySetText(kComputerNameKey, "ComputerName", computer_name);
  platform::RegistrySetText(kLocalRegistryKey, "InstallDir", ORV_BUILD_DIR);
  platform::RegistrySetText(kLocalRegistryKey, "DataDir", data_folder);
  platform::RegistrySetText(kLocalRegistryKey, "ApName", "OrvallineLocal");
  platform::RegistrySetText(kLocalRegistryKey, "Version", version);
}

inline void WriteServerName(const std::string& name) {
  WorkstationSettings settings;
  ASSERT_TRUE(settings.IsAvailable());
  settings.SetServerName(name);
  ASSERT_TRUE(settings.Write());
}

// Local request payloads, also malformed ones.
inline std::string LocalHead(uint32_t code, uint32_t pid = 0, uint32_t version = 1) {
  std::string head(12, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(head.data());
  PutU32(bytes, code);
  PutU32(bytes + 4, pid);
  PutU32(bytes + 8, version);
  return head;
}

inline std::string Field(std::string_view text, size_t size) {
  std::string field(size, '\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), size));
  return field;
}

// The reply of one local exchange; nullopt when the agent closed without a reply.
inline std::optional<std::string> LocalExchange(const std::string& payload,
                                                uint32_t* open_error = nullptr) {
  PipeChannel channel;
  if (!OpenPipe(kLocalRequestPipeName, &channel)) {
    if (open_error != nullptr) *open_error = channel.LastError();
    ADD_FAILURE() << "the agent pipe does not open: " << channel.LastError();
    return std::nullopt;
  }
  channel.SetTimeouts(30000, 30000);
  FrameBuffer buffer(kFrameCapacity);
  if (!buffer.Append(payload.data(), static_cast<uint32_t>(payload.size())) ||
      !buffer.Send(&channel) || !buffer.Receive(&channel)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(buffer.payload()),
                     buffer.payload_length());
}

// True when the agent's pipe answers GetInformation.
inline bool AgentAnswers() {
  PipeChannel channel;
  if (!OpenPipe(kLocalRequestPipeName, &channel)) return false;
  channel.SetTimeouts(10000, 10000);
  FrameBuffer buffer(kFrameCapacity);
  std::string head = LocalHead(kLocalGetInformation);
  return buffer.Append(head.data(), static_cast<uint32_t>(head.size())) &&
         buffer.Send(&channel) && buffer.Receive(&channel) &&
         buffer.payload_length() == 48;
}

inline ErrorPair ReplyCodes(const std::string& reply) {
  if (reply.size() < 8) return {0xFFFFFFFFu, 0xFFFFFFFFu};
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  return {GetU32(bytes), GetU32(bytes + 4)};
}

// A request as the scripted server received it.
struct ReceivedRequest {
  uint32_t code = 0;
  std::string client_name;
  std::string stamp;
  std::string body;
};

// A server on a pipe of the test process. `respond` returns the reply payload, or
// nothing to close the connection without a reply.
class ScriptedServer {
 public:
  using Responder = std::function<std::optional<std::string>(const ReceivedRequest&)>;

  ScriptedServer(const std::string& pipe_path, Responder respond)
      : respond_(std::move(respond)) {
    server_ = RequestServer::Create(pipe_path);
    EXPECT_NE(server_, nullptr) << "cannot serve " << pipe_path;
    if (!server_) return;
    server_->SetReadTimeout(10000);
    thread_ = std::thread([this] {
      server_->Serve([this](FrameBuffer& buffer, const platform::PipePeer&) {
        ReceivedRequest request;
        RequestHead head;
        if (!head.TakeFrom(&buffer)) return false;
        request.code = head.code;
        request.client_name = head.client_name;
        request.stamp = head.server_stamp;
        request.body.assign(
            reinterpret_cast<const char*>(buffer.payload()) + buffer.cursor(),
            buffer.remaining());
        std::optional<std::string> reply;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
          reply = respond_(request);
        }
        if (!reply) return false;
        buffer.Rewind();
        return buffer.Append(reply->data(), static_cast<uint32_t>(reply->size()));
      });
    });
  }

  ~ScriptedServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<ReceivedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<uint32_t> codes() {
    std::vector<uint32_t> codes;
    for (const ReceivedRequest& request : requests()) codes.push_back(request.code);
    return codes;
  }
  void SetResponder(Responder respond) {
    std::lock_guard<std::mutex> lock(mutex_);
    respond_ = std::move(respond);
  }

 private:
  std::mutex mutex_;
  Responder respond_;
  std::vector<ReceivedRequest> requests_;
  std::unique_ptr<RequestServer> server_;
  std::thread thread_;
};

inline std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}

// Replies of a well-behaved server.
inline std::string ReplyOf(uint32_t result, uint32_t extended = 0,
                           std::string fields = {}) {
  return U32(result) + U32(extended) + fields;
}
inline std::string ConnectUniqueReply(std::string_view stamp, std::string_view name) {
  return ReplyOf(0, 0, Field(stamp, 24) + Field(name, 32));
}
inline std::string ConnectReply(std::string_view stamp) {
  return ReplyOf(0, 0, Field(stamp, 24));
}

// An agent context serving on a thread of the test. The test's machine root must be
// set up before; the destructor ends the loop with a Terminate request.
class InProcessAgent {
 public:
  explicit InProcessAgent(AgentPrompter& prompter) : reporter_(kLocalEventSource) {
    ErrorPair error = AgentContext::Create(reporter_, prompter, &context_);
    EXPECT_EQ(error.code, 0u) << "extended " << error.extended;
    if (!context_) return;
    thread_ = std::thread([this] { context_->RunRequestLoop(); });
  }
  ~InProcessAgent() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    if (context_->running()) LocalExchange(LocalHead(kLocalTerminate));
    thread_.join();
  }

  // Only while the loop is stopped, or between requests of the test.
  AgentContext& context() { return *context_; }
  bool ok() const { return context_ != nullptr; }

 private:
  EventReporter reporter_;
  std::unique_ptr<AgentContext> context_;
  std::thread thread_;
};

}  // namespace orv::local::testing

#endif  // ORVALLINE_LOCAL_AGENT_TEST_SUPPORT_H_
