// The request loops of the server: the main pipe, served on the main thread, and in
// pipe-name mode a secondary pipe served on a thread of its own. Both loops handle
// one connection at a time under the context's request lock and share its request
// buffer.
//
// Both loops end when the context's stop flag is set (TerminateServer on either pipe
// sets it for the whole server; see ServerContext for the order of a shutdown).
#ifndef ORVALLINE_SERVER_REQUEST_LISTENER_H_
#define ORVALLINE_SERVER_REQUEST_LISTENER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/frame.h"

namespace orv {

class ServerContext;

// Read and write time-out of one served connection: a client that connects and never
// sends holds the pipe (and the request lock) this long at most.
inline constexpr uint32_t kConnectionTimeoutMs = 5000;

// One served pipe instance.
struct RequestListener {
  std::string pipe_name;                 // full local pipe name; empty: nothing served
  std::unique_ptr<PipeChannel> channel;  // the server-side instance
  std::thread thread;                    // secondary listener only
};

// Serves `listener` until the context stops (or the channel stops accepting). A
// connection accepted before the stop is still answered.
void ServeRequests(ServerContext& context, RequestListener& listener);

// Creates the secondary listener on "\\.\PIPE\ZUNQ_SERVER_" + `name_part` and starts
// its thread. With an empty name part, or when the pipe cannot be created, the
// listener has no pipe and no thread. nullptr only when memory runs out.
std::unique_ptr<RequestListener> StartSecondaryListener(ServerContext& context,
                                                        std::string_view name_part);

// Ends the secondary loop: stops the context (if that has not happened yet), waits
// for the thread to finish the connection it may hold, and closes the pipe. Never
// sends anything through a pipe.
void StopSecondaryListener(ServerContext& context, RequestListener& listener);

// Sends TerminateServer to `pipe_name` and reads the answer, waiting `reply_timeout_ms`
// at most for it (0: without limit). True when both transfers succeed.
bool SendTerminate(std::string_view pipe_name, uint32_t reply_timeout_ms);

}  // namespace orv

#endif  // ORVALLINE_SERVER_REQUEST_LISTENER_H_
