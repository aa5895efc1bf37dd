// Feeds arbitrary request payloads (after the frame header) to the agent's local
// request handling in-process: every local request body is parsed, and the agent's
// lists change as the requests say. No server is reachable and every question is
// answered No. Requests that would start a program or look a computer up on the
// network (ExecApplication, ChangeServer) have their bodies parsed only, and the
// process id of StartAp and EndAp is always this process, so that no watch is left
// on a process that another input named.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/event_report.h"
#include "common/frame.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "local/agent_context.h"
#include "local/agent_prompter.h"
#include "local/local_requests.h"
#include "local/server_connect_error.h"
#include "platform/prompt.h"
#include "platform/registry.h"

namespace {

class NoPrompter : public orv::local::AgentPrompter {
 public:
  // No where offered, else Cancel where offered, else OK.
  orv::platform::PromptAnswer Ask(
      const orv::platform::PromptQuestion& question) override {
    orv::platform::PromptAnswer answer = orv::platform::kAnswerOk;
    for (orv::platform::PromptAnswer button : question.buttons) {
      if (button == orv::platform::kAnswerNo) return button;
      if (button == orv::platform::kAnswerCancel) answer = button;
    }
    return answer;
  }
  uint32_t ShowServerConnectError(orv::local::ServerConnectErrorModel&) override {
    return orv::local::kConnectErrorNo;
  }
};

struct Agent {
  Agent() : reporter(orv::kLocalEventSource) {
    const std::string& root = orv::fuzz::MachineRoot();
    orv::platform::RegistrySetText(
        "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
        "WS1");
    orv::platform::RegistrySetText(orv::kLocalRegistryKey, "DataDir", root + "/data/");
    orv::platform::RegistrySetText(orv::kLocalRegistryKey, "InstallDir", root + "/");
    orv::platform::RegistrySetText(orv::kLocalRegistryKey, "ApName", "OrvallineLocal");
    orv::platform::RegistrySetText(orv::kLocalRegistryKey, "Version", "2.1.0.3");
    orv::fuzz::WriteFile(root + "/data/Settings/AppsysInfo.ini",
                         "$START$\nNAME=PALVEX\nVERREGKEY=SOFTWARE\\Palvex\n"
                         "VERREGVAL=Version\n$END$\n");
    orv::local::AgentContext::Create(reporter, prompter, &context);
    if (!context) __builtin_trap();
  }

  orv::EventReporter reporter;
  NoPrompter prompter;
  std::unique_ptr<orv::local::AgentContext> context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent();  // lives for the whole run
  std::string payload(orv::fuzz::AsText(data, size));
  if (payload.size() >= 12) {
    const uint32_t code = orv::GetU32(reinterpret_cast<const uint8_t*>(payload.data()));
    if (code == orv::local::kLocalStartAp || code == orv::local::kLocalEndAp) {
      orv::PutU32(reinterpret_cast<uint8_t*>(payload.data()) + 4,
                  static_cast<uint32_t>(getpid()));
    }
  }
  orv::FrameBuffer buffer;
  if (!orv::fuzz::Receive(payload, &buffer)) return 0;
  std::lock_guard<orv::local::AgentLock> lock(agent->context->lock());
  orv::LocalRequestHead head;
  if (payload.size() >= 12) {
    head =
        orv::LocalRequestHead::Decode(reinterpret_cast<const uint8_t*>(payload.data()));
  }
  if (head.code == orv::local::kLocalExecApplication) {
    orv::LocalRequestHead taken;
    if (taken.TakeFrom(&buffer)) orv::local::TakeExecApplication(buffer);
    return 0;
  }
  if (head.code == orv::local::kLocalChangeServer) {
    orv::LocalRequestHead taken;
    if (taken.TakeFrom(&buffer)) orv::local::TakeText(buffer, 32);
    return 0;
  }
  if (orv::local::HandleLocalFrame(agent->context->dispatcher(), buffer)) {
    orv::fuzz::MemoryChannel sink("");
    orv::fuzz::Check(buffer.Send(&sink));  // a reply is always a sendable frame
  }
  // Memory and AppsysInfo.ini stay small over long runs: every change rewrites the
  // whole file, and a long list would only make each input slower.
  if (agent->context->apsys_list().items().size() > 8) {
    agent->context->apsys_list().items().resize(1);
  }
  return 0;
}
