#include "server/request_listener.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/computer_name.h"
#include "platform/system_error.h"
#include "server/request_dispatch.h"
#include "server/server_context.h"

namespace orv {
namespace {

// Pause after a failed Connect that was not a stop, so a broken instance does not
// spin the loop.
constexpr auto kConnectRetryPause = std::chrono::milliseconds(50);

// Receives one request on the connected channel and answers it, or not.
void ServeOneConnection(ServerContext& context, RequestListener& listener) {
  FrameBuffer& buffer = *context.request_buffer;
  PipeChannel& channel = *listener.channel;
  if (!buffer.Receive(&channel)) return;
  RequestHead head;
  // A head that cannot be taken, has an unterminated text or another head version is
  // dropped without a reply.
  if (!head.TakeFrom(&buffer) || head.head_version != 1) return;
  const platform::PipePeer* peer = channel.Peer();
  static const platform::PipePeer kUnknownPeer{};
  RequestCall call{context, listener, head, buffer, peer ? *peer : kUnknownPeer};
  bool reply = false;
  try {
    reply = DispatchRequest(call);
  } catch (...) {
    reply = false;  // a handler failure closes the connection without a reply
  }
  if (reply) buffer.Send(&channel);
}

}  // namespace

void ServeRequests(ServerContext& context, RequestListener& listener) {
  listener.channel->SetTimeouts(kConnectionTimeoutMs, kConnectionTimeoutMs);
  // A remote client is served only once its whole request is there: silent or
  // trickling connections wait outside the loop and cannot hold up the others.
  listener.channel->FilterRemoteUntilFirstFrame(kConnectionTimeoutMs);
  // Requests are told apart by local or remote and by address; who a local client is
  // never matters here, so that system call per request is saved.
  listener.channel->SetLocalPeerCredentials(false);
  while (!context.stopping()) {
    if (!listener.channel->Connect()) {
      if (listener.channel->LastError() == platform::kErrorOperationAborted) break;
      std::this_thread::sleep_for(kConnectRetryPause);
      continue;
    }
    std::lock_guard<std::mutex> lock(*context.request_lock);
    ServeOneConnection(context, listener);
    listener.channel->Disconnect();
  }
}

bool SendTerminate(std::string_view pipe_name, uint32_t reply_timeout_ms) {
  FrameBuffer buffer(kFrameCapacity);
  RequestHead head;
  head.code = kTerminateServer;
  head.client_name = platform::ComputerName();
  head.sender_time = static_cast<int32_t>(std::time(nullptr));
  if (!head.AppendTo(&buffer)) return false;
  uint32_t system_error = 0;
  if (!RoundTrip(pipe_name, &buffer, &system_error, nullptr, reply_timeout_ms)) {
    platform::SetLastSystemError(system_error);
    return false;
  }
  return true;
}

std::unique_ptr<RequestListener> StartSecondaryListener(ServerContext& context,
                                                        std::string_view name_part) {
  auto listener = std::make_unique<RequestListener>();
  listener->pipe_name = RequestPipeName(name_part);
  if (listener->pipe_name.empty()) return listener;
  if (!CreateServerPipe(listener->pipe_name, context.settings->pipe_default_timeout,
                        &listener->channel)) {
    listener->channel.reset();
    return listener;  // the server goes on with its main pipe only
  }
  context.AddStoppableChannel(listener->channel.get());
  RequestListener* raw = listener.get();
  ServerContext* server = &context;
  try {
    // A TerminateServer served here stops the context, which ends the main loop too.
    listener->thread = std::thread([server, raw] { ServeRequests(*server, *raw); });
  } catch (...) {
    context.RemoveStoppableChannel(listener->channel.get());
    listener->channel.reset();
  }
  return listener;
}

void StopSecondaryListener(ServerContext& context, RequestListener& listener) {
  context.RequestStop();
  if (listener.thread.joinable()) listener.thread.join();
  if (listener.channel) {
    context.RemoveStoppableChannel(listener.channel.get());
    listener.channel.reset();
  }
}

}  // namespace orv
