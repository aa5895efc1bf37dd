// Feeds arbitrary request payloads (after the frame header) to the server's request
// dispatch in-process, as a local client would send them: every request body of the
// catalogue is parsed, and the registry of clients and the update store change as the
// requests say. Copies of module files are refused, so no download ever starts and no
// file outside the machine root is read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/file_utils.h"
#include "common/frame.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"
#include "platform/system_error.h"
#include "server/client_registry.h"
#include "server/request_dispatch.h"
#include "server/request_listener.h"
#include "server/server_context.h"
#include "server/server_settings.h"
#include "server/update_store.h"

namespace {

struct Server {
  Server() {
    const std::string& root = orv::fuzz::MachineRoot();
    orv::platform::RegistrySetText(orv::kServerRegistryKey, "DataDir", root + "/data/");
    orv::platform::RegistrySetText(orv::kServerRegistryKey, "Version", "3.1.0.2");
    orv::FileCalls calls;
    calls.copy_file = [](std::string_view, std::string_view, bool) {
      orv::platform::SetLastSystemError(5);
      return false;
    };
    calls.pause = [](uint32_t) {};
    no_copies = std::make_unique<orv::ScopedFileCallsForTesting>(calls);
    context.settings = std::make_unique<orv::ServerSettings>(orv::ServerSettings::Read());
    context.request_lock = std::make_unique<std::mutex>();
    context.start_stamp = "2026/01/02 03:04:05";
    context.clients = std::make_unique<orv::ClientRegistry>();
    context.update_store = std::make_unique<orv::UpdateStore>(
        context.settings->update_folder, context.settings->update_info_path);
    context.main_listener = std::make_unique<orv::RequestListener>();
    context.request_buffer = std::make_unique<orv::FrameBuffer>();
  }

  std::unique_ptr<orv::ScopedFileCallsForTesting> no_copies;
  orv::ServerContext context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();  // lives for the whole run
  orv::FrameBuffer& buffer = *server->context.request_buffer;
  buffer.Rewind();
  if (!orv::fuzz::Receive(orv::fuzz::AsText(data, size), &buffer)) return 0;
  orv::RequestHead head;
  if (!head.TakeFrom(&buffer) || head.head_version != 1) return 0;
  // TerminateServer would end the run for every later input: it is not dispatched.
  if (head.code == orv::kTerminateServer) {
    return 0;
  }
  // Memory stays bounded over long runs.
  if (server->context.clients->Count() > 4096) {
    server->context.clients = std::make_unique<orv::ClientRegistry>();
  }
  orv::platform::PipePeer peer;
  peer.uid = 0;
  orv::RequestCall call{server->context, *server->context.main_listener, head, buffer,
                        peer};
  std::lock_guard<std::mutex> lock(*server->context.request_lock);
  if (orv::DispatchRequest(call)) {
    orv::fuzz::MemoryChannel sink("");
    orv::fuzz::Check(buffer.Send(&sink));  // a reply is always a sendable frame
  }
  return 0;
}
