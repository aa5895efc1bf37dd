// The objects of one server run, built in order at start and released in reverse.
//
// Construction order: settings, request lock, start stamp, client registry, update
// store, main request pipe (and the network listener that brings remote clients to
// it), request buffer, secondary listener; the download session is created on demand
// by requests. Release runs the other way round and skips what was never built.
//
// Ownership: the context owns every object it names. Thread safety: the members are
// changed only on the request threads while holding `request_lock` (the start-up and
// the release run before and after those threads).
#ifndef ORVALLINE_SERVER_SERVER_CONTEXT_H_
#define ORVALLINE_SERVER_SERVER_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/client_registry.h"
#include "server/download_session.h"
#include "server/request_listener.h"
#include "server/server_settings.h"
#include "server/update_store.h"

namespace orv {

class FrameBuffer;
namespace platform {
class PipeNetworkListener;
}

class ServerContext {
 public:
  ServerContext();
  ~ServerContext();  // Release()
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // Builds the objects and serves the main request pipe on the calling thread until a
  // TerminateServer request ends it. Returns 0 after a normal end, otherwise the code
  // that ended the start-up (also reported as an error event).
  uint32_t Run();

  // Releases the objects in reverse order of construction; safe to call twice.
  void Release();

  std::unique_ptr<ServerSettings> settings;
  std::unique_ptr<std::mutex> request_lock;
  std::string start_stamp;
  std::unique_ptr<ClientRegistry> clients;
  std::unique_ptr<UpdateStore> update_store;
  std::unique_ptr<RequestListener> main_listener;  // the main request pipe
  std::unique_ptr<platform::PipeNetworkListener> network_listener;
  std::unique_ptr<FrameBuffer> request_buffer;
  std::unique_ptr<RequestListener> secondary_listener;
  std::unique_ptr<DownloadSession> download_session;

  // Set once the main loop has ended: a forwarded TerminateServer is then skipped.
  std::atomic<bool> main_loop_ended{false};
};

}  // namespace orv

#endif  // ORVALLINE_SERVER_SERVER_CONTEXT_H_
