/*
 * Maps request codes to handlers and turns one received request frame into its reply in the same
 * buffer. HandleLocalFrame checks the head, calls the handler registered for its code, then
 * rewinds the buffer and writes the ReplyHead and reply fields over the request.
 */
#include "local/local_requests.h"

#include "platform/cp932.h"

namespace orv::local {

void LocalDispatcher::Register(uint32_t code, LocalHandler handler) {
  // Registering a code again replaces its earlier handler.
  handlers_[code] = std::move(handler);
}

std::optional<LocalReply> LocalDispatcher::Dispatch(FrameBuffer& buffer,
                                                    const LocalRequestHead& head) const {
  auto it = handlers_.find(head.code);
  if (it == handlers_.end()) return std::nullopt;
  return it->second(buffer, head);
}

std::optional<std::string> TakeText(FrameBuffer& buffer, uint32_t size) {
  std::string field(size, '\0');
  if (!buffer.Take(field.data(), size)) return std::nullopt;
  return cp932::ReadField(field.data(), size);
}

std::optional<ExecApplicationRequest> TakeExecApplication(FrameBuffer& buffer) {
  std::optional<std::string> program = TakeText(buffer, kPathFieldSize);
  std::optional<std::string> folder;
  std::optional<std::string> parameters;
  // Each field is taken only after the one before it succeeded, so a set parameters field means
  // program and folder are set too.
  if (program) folder = TakeText(buffer, kPathFieldSize);
  if (folder) parameters = TakeText(buffer, kParametersFieldSize);
  if (!parameters) return std::nullopt;
  return ExecApplicationRequest{std::move(*program), std::move(*folder),
                                std::move(*parameters)};
}

bool HandleLocalFrame(const LocalDispatcher& dispatcher, FrameBuffer& buffer) {
  LocalRequestHead head;
  if (!head.TakeFrom(&buffer) || head.head_version != 1) return false;
  std::optional<LocalReply> reply = dispatcher.Dispatch(buffer, head);
  if (!reply) return false;
  // The reply is written from the buffer's start, over the request.
  buffer.Rewind();
  if (!ReplyHead{reply->result, reply->extended}.AppendTo(&buffer)) return false;
  if (!reply->fields.empty() &&
      !buffer.Append(reply->fields.data(), static_cast<uint32_t>(reply->fields.size())))
    return false;
  return true;
}

}  // namespace orv::local
