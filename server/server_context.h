// The objects of one server run, built in order at start and released in reverse.
//
// Construction order: settings, request lock, start stamp, client registry, update
// store, main request pipe (and the network listener that brings remote clients to
// it), request buffer, secondary listener; the download sessions are created on
// demand by requests. Release runs the other way round and skips what was never built.
//
// Shutdown has one owner, the context, and one order:
//   1. RequestStop (TerminateServer on either pipe, the service stop control, or
//      Release itself) sets the stop flag and stops every served channel from
//      accepting. No loop ever sends a request to another loop.
//   2. Each loop finishes the connection it holds (bounded by the connection
//      time-outs), sees the flag and ends; the main loop's end ends Run.
//   3. Release stops the network listener, joins the secondary loop's thread, stops
//      the download sessions and frees the rest in reverse order of construction.
// The only round trip of a shutdown is the service stop control's TerminateServer,
// which has a reply time-out and falls back to RequestStop.
//
// Ownership: the context owns every object it names. Thread safety: the members are
// changed only on the request threads while holding `request_lock` (the start-up and
// the release run before and after those threads); RequestStop, stopping and
// StopFromServiceControl may be called from any thread at any time.
#ifndef ORVALLINE_SERVER_SERVER_CONTEXT_H_
#define ORVALLINE_SERVER_SERVER_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "server/client_registry.h"
#include "server/download_session.h"
#include "server/request_listener.h"
#include "server/server_settings.h"
#include "server/update_store.h"

namespace orv {

class FrameBuffer;
class PipeChannel;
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

  // Any thread: ends the run (step 1 above). Idempotent; a stop requested before the
  // loops start makes them end at once.
  void RequestStop();
  bool stopping() const { return stopping_.load(); }
  // Any thread: the service stop control. Sends TerminateServer to the main pipe
  // under the name the server started with, waiting kStopReplyTimeoutMs at most for
  // the reply; stops directly when there is no such pipe yet or no reply came.
  void StopFromServiceControl();

  // Adds `channel` to the channels RequestStop stops (stopped at once when the stop
  // came already); RemoveStoppableChannel takes it out again before it is freed.
  void AddStoppableChannel(PipeChannel* channel);
  void RemoveStoppableChannel(PipeChannel* channel);

  std::unique_ptr<ServerSettings> settings;
  std::unique_ptr<std::mutex> request_lock;
  std::string start_stamp;
  std::unique_ptr<ClientRegistry> clients;
  std::unique_ptr<UpdateStore> update_store;
  std::unique_ptr<RequestListener> main_listener;  // the main request pipe
  std::unique_ptr<platform::PipeNetworkListener> network_listener;
  std::unique_ptr<FrameBuffer> request_buffer;
  std::unique_ptr<RequestListener> secondary_listener;
  DownloadSlots download_sessions;  // one slot per download that may run at once
  // The key that signs download chains; empty when it could not be read or made
  // (an error event said why; chains then go out with unsigned digests).
  std::optional<SecretKey> signing_key;

 private:
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;                // guards the two members below
  std::vector<PipeChannel*> stoppable_;  // served channels, not owned
  std::string started_pipe_name_;        // the main pipe, once it exists
};

// Longest wait of the service stop control for the reply to its TerminateServer.
inline constexpr uint32_t kStopReplyTimeoutMs = 10000;

}  // namespace orv

#endif  // ORVALLINE_SERVER_SERVER_CONTEXT_H_
