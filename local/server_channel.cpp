/*
 * Builds the agent's request head and runs one request/reply exchange over the server's request
 * pipe. Exchange drops any earlier pipe, opens a new one, fills a fresh frame with head and body,
 * and sends it. It then optionally waits in cancel-checked slices, receives the reply and checks
 * its fixed part and text fields. Each failure is reported as a ChannelStage with the pipe's last
 * error where there is one. RequestOutcomeCode turns stages into agent codes, and
 * SendServerRequest pairs the head builder with a one-shot channel on the settings' pipe name.
 */
#include "local/server_channel.h"

#include <ctime>

#include "local/agent_settings.h"
#include "platform/cp932.h"

namespace orv::local {

RequestHead MakeAgentRequestHead(uint32_t code, const AgentSettings& settings) {
  RequestHead head;
  head.code = code;
  // These three codes go out before a connection exists, so they carry the computer name and an
  // empty stamp; every other code carries the assigned connection name and the server start stamp.
  const bool anonymous = code == kServerConnectClientUnique ||
                         code == kServerConnectClient || code == kServerGetInformation;
  head.client_name = anonymous ? settings.computer_name : settings.connection_name;
  head.server_stamp = anonymous ? std::string() : settings.server_start_stamp;
  // The current time in seconds, narrowed to 32 bits.
  head.sender_time = static_cast<int32_t>(std::time(nullptr));
  head.head_version = 1;
  return head;
}

void AppendU32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  // The four bytes are appended in the order PutU32 laid them out.
  out->append(reinterpret_cast<const char*>(bytes), 4);
}

ServerChannel::ServerChannel(std::string pipe_name) : pipe_name_(std::move(pipe_name)) {}

void ServerChannel::Close() { channel_.reset(); }

ChannelOutcome ServerChannel::Exchange(const RequestHead& head,
                                       const ServerRequest& request,
                                       const CancelCheck& cancelled) {
  ChannelOutcome outcome;
  // Drops a pipe kept open by an earlier keep_open exchange, so every exchange starts on a new
  // pipe.
  channel_.reset();
  if (pipe_name_.empty()) {
    outcome.stage = ChannelStage::kNoPipe;
    return outcome;
  }
  channel_ = std::make_unique<PipeChannel>();
  // The request is written before anything is read: over the network the open's
  // handshake leaves with it and its answer comes with the reply (one round trip).
  // A refused open still ends the exchange as a failed open.
  auto failed = [&](ChannelStage stage) {
    // A refused open becomes known only when sending or reading, so it is reported as kOpen
    // instead of the stage that noticed it, and RequestOutcomeCode maps it like any unreachable
    // server.
    outcome.stage = channel_->OpenRefused() ? ChannelStage::kOpen : stage;
    outcome.system_error = channel_->LastError();
    channel_.reset();
    return outcome;
  };
  if (!OpenPipe(pipe_name_, channel_.get(),
                platform::PipeOpenMode::kAnswerWithFirstRead)) {
    outcome.stage = ChannelStage::kOpen;
    outcome.system_error = channel_->LastError();
    channel_.reset();
    return outcome;
  }
  // A new frame per exchange; Rewind makes writing start at its beginning.
  buffer_ = std::make_unique<FrameBuffer>(kFrameCapacity);
  buffer_->Rewind();
  if (!head.AppendTo(buffer_.get()) ||
      (!request.body.empty() &&
       !buffer_->Append(request.body.data(),
                        static_cast<uint32_t>(request.body.size())))) {
    // The head or body did not fit, so no system error is recorded and system_error stays 0.
    outcome.stage = ChannelStage::kBuild;
    channel_.reset();
    return outcome;
  }
  if (!buffer_->Send(channel_.get())) return failed(ChannelStage::kSend);
  if (cancelled) {
    // The server may take long before it answers (a download is prepared first):
    // wait in slices, so that a cancel is seen at once.
    for (bool ready = false; !ready;) {
      // A failed wait ends as a receive failure, or as kOpen when the open was refused.
      if (!channel_->WaitReadable(kCancelCheckMs, &ready)) {
        return failed(ChannelStage::kReceive);
      }
      // cancelled is asked only after a slice passes without data, so a reply that is already
      // there is read even if a cancel is pending.
      if (!ready && cancelled()) {
        outcome.stage = ChannelStage::kCancelled;
        channel_.reset();
        return outcome;
      }
    }
  }
  if (!buffer_->Receive(channel_.get())) return failed(ChannelStage::kReceive);
  // The reply starts zero-filled at reply_size. Example: for the 64-byte unique-connect reply,
  // fields {8,24} and {32,32} end at 32 and 64, both within size, and each must hold a terminator
  // within its own size.
  std::string reply(request.reply_size, '\0');
  bool well_formed = request.reply_size >= ReplyHead::kSize &&
                     buffer_->Take(reply.data(), request.reply_size);
  for (const ReplyTextField& field : request.reply_texts) {
    // Once well_formed is false, the && skips the remaining fields.
    well_formed = well_formed && field.offset + field.size <= reply.size() &&
                  cp932::TerminatedLength(reply.data() + field.offset, field.size);
  }
  if (well_formed && request.keep_reply_tail) {
    // The tail is whatever the frame holds past the cursor that Take advanced.
    reply.append(reinterpret_cast<const char*>(buffer_->payload()) + buffer_->cursor(),
                 buffer_->remaining());
  }
  // A malformed reply closes the pipe even when keep_open asked for it to stay.
  if (!request.keep_open || !well_formed) channel_.reset();
  if (!well_formed) {
    outcome.stage = ChannelStage::kMalformed;
    return outcome;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  // The first two 32-bit values of the reply head are its result and extended code.
  outcome.reply = {GetU32(bytes), GetU32(bytes + 4)};
  outcome.reply_bytes = std::move(reply);
  return outcome;
}

ErrorPair RequestOutcomeCode(const ChannelOutcome& outcome) {
  switch (outcome.stage) {
    case ChannelStage::kDone:
      return outcome.reply;
    case ChannelStage::kNoPipe:
      return {kErrServerUnreachable, 0};
    case ChannelStage::kOpen:
      return {kErrServerUnreachable, outcome.system_error};
    case ChannelStage::kBuild:
      return {kErrSend, 0};
    case ChannelStage::kSend:
      return {kErrSend, outcome.system_error};
    case ChannelStage::kReceive:
      return {kErrReceive, outcome.system_error};
    case ChannelStage::kMalformed:
      return {kErrReceive, 0};
    case ChannelStage::kCancelled:
      return {kErrCancelled, 0};
  }
  // Reached only for a stage value outside the enumerators.
  return {kErrReceive, 0};
}

ChannelOutcome SendServerRequest(const AgentSettings& settings,
                                 const ServerRequest& request) {
  ServerChannel channel(settings.server_request_pipe_name);
  // The channel is local, so its pipe closes on return even with keep_open, and no cancel check is
  // passed.
  return channel.Exchange(MakeAgentRequestHead(request.code, settings), request);
}

}  // namespace orv::local
