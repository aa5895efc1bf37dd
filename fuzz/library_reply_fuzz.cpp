// Feeds arbitrary replies to the client library's exports: a stand-in server and a
// stand-in agent on the pipes of a machine root answer every request with the
// fuzzer's bytes (a payload behind a valid frame header, or with the second byte's low
// bit set the raw bytes as they are), and the first byte chooses the export that asks.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/frame.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"
#include "utl/OrvallineUtl.h"

namespace {

// Serves one pipe on its own thread: each request is received, answered with the
// current reply bytes and disconnected.
class StandIn {
 public:
  explicit StandIn(const std::string& pipe_name) {
    if (!orv::CreateServerPipe(pipe_name, 0, &channel_)) __builtin_trap();
    thread_ = std::thread([this] { Serve(); });
    thread_.detach();  // serves until the fuzzing process ends
  }

  static void SetReply(std::string bytes) {
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().reply = std::move(bytes);
  }

 private:
  void Serve() {
    orv::FrameBuffer request;
    for (;;) {
      channel_->Connect();
      if (request.Receive(channel_.get())) {
        std::string reply;
        {
          std::lock_guard<std::mutex> lock(shared().mutex);
          reply = shared().reply;
        }
        uint32_t written = 0;
        if (!reply.empty()) {
          channel_->Write(reply.data(), static_cast<uint32_t>(reply.size()), &written);
        }
        channel_->Flush();
      }
      channel_->Disconnect();
    }
  }

  // The reply of both stand-ins. Never destroyed: the serving threads outlive the
  // static objects of the process at its exit.
  struct Shared {
    std::mutex mutex;
    std::string reply;
  };
  static Shared& shared() {
    static Shared* instance = new Shared();
    return *instance;
  }

  std::unique_ptr<orv::PipeChannel> channel_;
  std::thread thread_;
};

// Once per process: no export writes the computer name, so it stays as set here.
void Setup() {
  static const bool done = [] {
    orv::fuzz::MachineRoot();
    orv::platform::RegistrySetText(
        "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
        "WS1");
    // Never destroyed, like their threads.
    new StandIn("\\\\.\\PIPE\\ZUNQ_SERVER_WS1");
    new StandIn("\\\\.\\PIPE\\ZUNQ_LOCAL");
    return true;
  }();
  (void)done;
}

void Ask(uint8_t which) {
  int32_t count = -1;
  void* list = nullptr;
  ServerInformation server_info;
  LocalInformation local_info;
  switch (which % 10) {
    case 0:
      ZUNQ_ServerGetInformation(&server_info);
      break;
    case 1:
      ZUNQ_LocalGetInformation(&local_info);
      break;
    case 2:
      ZUNQ_ServerGetApsysList(&count, reinterpret_cast<ApsysListElement**>(&list));
      break;
    case 3:
      ZUNQ_ServerGetApsysUpdateList("PALVEX", &count,
                                    reinterpret_cast<UpdateModuleRecord**>(&list));
      break;
    case 4:
      ZUNQ_ServerGetClientList(&count, reinterpret_cast<ClientListElement**>(&list));
      break;
    case 5:
      ZUNQ_ServerGetClientApsysList("WS1", &count,
                                    reinterpret_cast<ApsysVersionRecord**>(&list));
      break;
    case 6:
      ZUNQ_LocalStartAp("PALVEX");
      break;
    case 7:
      ZUNQ_ServerRemoveUpdate("PALVEX", "palvex.exe");
      break;
    case 8:
      ZUNQ_CommonGetServerInformation("WS1", &server_info);
      break;
    default:
      ZUNQ_LocalSyncToServer();
      break;
  }
  // A list is handed back only with its count; a failure hands back nothing.
  if (list != nullptr) orv::fuzz::Check(count > 0);
  free(list);
  char message[1024];
  ZUNQ_GetLastErrorMessage(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 2) return 0;
  const std::string_view reply = orv::fuzz::AsText(data + 2, size - 2);
  if ((data[1] & 1) != 0 || reply.empty() || reply.size() > orv::kFrameCapacity) {
    StandIn::SetReply(std::string(reply));
  } else {
    StandIn::SetReply(orv::fuzz::Framed(reply));
  }
  Ask(data[0]);
  return 0;
}
