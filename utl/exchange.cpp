/*
 * Builds requests, runs them over a named pipe and reads list replies. ServerExchange and
 * LocalExchange rewind the caller's FrameBuffer, write a server or local request head into it,
 * then Exchange appends the RequestFields bytes and calls RoundTrip, which leaves the reply in the
 * same buffer. A failure is mapped by stage to the open, send or receive code of that road and
 * recorded in the last-error record. The pipe-name helpers pick the target, and ReadListReply
 * turns a counted list reply into a calloc'ed array of fixed-size elements.
 */
#include "utl/exchange.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/error_codes.h"
#include "common/settings.h"
#include "platform/computer_name.h"
#include "platform/cp932.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "utl/last_error.h"

namespace orv::utl {
namespace {

// The library never connects as a client, so its requests carry no stamp of a run.
constexpr char kStampPlaceholder[] = "--------_------";

// Records the pair and returns false, so each failure path ends in a single return.
bool RecordFailure(uint32_t code, uint32_t extended) {
  SetLibraryError(code, extended);
  return false;
}

// The three error codes one road (server or local agent) reports for a failed open, send or
// receive.
struct RoadCodes {
  uint32_t open;
  uint32_t send;
  uint32_t receive;
};

// Appends the fields behind the head already in *buffer and runs the round trip.
bool Exchange(std::string_view pipe_name, const RequestFields& fields,
              const RoadCodes& codes, FrameBuffer* buffer) {
  // A field block the frame cannot take fails as a send error before any pipe is opened.
  if (!fields.bytes().empty() &&
      !buffer->Append(fields.bytes().data(),
                      static_cast<uint32_t>(fields.bytes().size()))) {
    return RecordFailure(codes.send, 0);
  }
  uint32_t system_error = 0;
  RoundTripStage stage = RoundTripStage::kNone;
  if (RoundTrip(pipe_name, buffer, &system_error, &stage)) return true;
  // Any stage other than open or send, kNone included, reports the receive code.
  switch (stage) {
    case RoundTripStage::kOpen:
      return RecordFailure(codes.open, system_error);
    case RoundTripStage::kSend:
      return RecordFailure(codes.send, system_error);
    default:
      return RecordFailure(codes.receive, system_error);
  }
}

}  // namespace

std::string LocalPipeName() { return "\\\\.\\PIPE\\ZUNQ_LOCAL"; }

std::string ThisComputerServerPipeName() {
  std::string name = platform::ComputerName();
  if (name.empty()) return {};
  return "\\\\.\\PIPE\\ZUNQ_SERVER_" + name;
}

// An empty name, or one in which the cp932 scanner finds a separator, gives an empty pipe name;
// "HOST1" gives \\HOST1\PIPE\ZUNQ_SERVER_HOST1.
std::string NamedServerPipeName(std::string_view server_name) {
  if (server_name.empty() ||
      cp932::FindLastSeparator(server_name) != std::string_view::npos) {
    return {};
  }
  std::string name(server_name);
  return "\\\\" + name + "\\PIPE\\ZUNQ_SERVER_" + name;
}

std::string ConfiguredServerPipeName() {
  WorkstationSettings settings;
  if (!settings.IsAvailable()) return {};
  return NamedServerPipeName(settings.ServerName());
}

// The field always takes width zero-filled bytes, even when the text is refused, so later fields
// keep their offsets. A null text or one of width bytes or more only marks the fields invalid;
// with width 32, at most 31 bytes fit beside the NUL.
void RequestFields::AddText(const char* text, uint32_t width) {
  size_t start = bytes_.size();
  bytes_.resize(start + width, 0);
  if (text == nullptr) {
    valid_ = false;
    return;
  }
  size_t length = strlen(text);
  if (length >= width) {
    valid_ = false;
    return;
  }
  memcpy(bytes_.data() + start, text, length);
}

void RequestFields::AddU32(uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  bytes_.insert(bytes_.end(), bytes, bytes + 4);
}

void RequestFields::AddU8(uint8_t value) { bytes_.push_back(value); }

void RequestFields::AddZeros(uint32_t count) { bytes_.resize(bytes_.size() + count, 0); }

bool ServerExchange(std::string_view pipe_name, uint32_t code,
                    const RequestFields& fields, FrameBuffer* buffer) {
  const RoadCodes codes{kErrServerConnect, kErrServerSend, kErrServerReceive};
  // The buffer may still hold an earlier reply; rewinding makes the new head start at offset zero.
  buffer->Rewind();
  RequestHead head;
  head.code = code;
  head.client_name = platform::ComputerName();
  head.server_stamp = kStampPlaceholder;
  head.sender_time = static_cast<int32_t>(time(nullptr));
  head.head_version = 1;
  if (!head.AppendTo(buffer)) return RecordFailure(codes.send, 0);
  return Exchange(pipe_name, fields, codes, buffer);
}

bool LocalExchange(uint32_t code, const RequestFields& fields, FrameBuffer* buffer) {
  const RoadCodes codes{kErrLocalConnect, kErrLocalSend, kErrLocalReceive};
  buffer->Rewind();
  LocalRequestHead head;
  head.code = code;
  head.process_id = platform::CurrentProcessId();
  head.head_version = 1;
  if (!head.AppendTo(buffer)) return RecordFailure(codes.send, 0);
  return Exchange(LocalPipeName(), fields, codes, buffer);
}

bool IsTerminated(const uint8_t* field, uint32_t width) {
  return cp932::TerminatedLength(field, width).has_value();
}

uint32_t ReadListReply(FrameBuffer* buffer, const ListLayout& layout, int32_t* count,
                       void** array) {
  *count = 0;
  *array = nullptr;
  // Reply head plus the 32-bit count of records.
  uint8_t head_bytes[ReplyHead::kSize + 4];
  if (!buffer->Take(head_bytes, sizeof head_bytes)) {
    return SetLibraryError(kErrServerReceive, 0);
  }
  ReplyHead head = ReplyHead::Decode(head_bytes);
  int32_t listed = static_cast<int32_t>(GetU32(head_bytes + ReplyHead::kSize));
  if (head.result != 0) return SetLibraryError(head.result, head.extended);
  // A zero or negative count is a success with a null array and a count of 0.
  if (listed <= 0) return SetLibraryError(0, head.extended);
  // A count that the reply cannot hold fails like its first missing record, before
  // memory for it is taken.
  if (static_cast<uint64_t>(listed) * layout.wire_size > buffer->remaining()) {
    return SetLibraryError(kErrServerReceive, 0);
  }
  auto* elements =
      static_cast<uint8_t*>(calloc(static_cast<size_t>(listed), layout.element_size));
  if (elements == nullptr) return SetLibraryError(kErrNoMemory, 0);
  std::vector<uint8_t> scratch(layout.wire_size);
  for (int32_t i = 0; i < listed; ++i) {
    std::fill(scratch.begin(), scratch.end(), 0);
    std::optional<size_t> length;
    // A short record, or a text without a NUL within text_width, fails the whole list and frees
    // what was built.
    if (buffer->Take(scratch.data(), layout.wire_size)) {
      length = cp932::TerminatedLength(scratch.data(), layout.text_width);
    }
    if (!length) {
      free(elements);
      *count = 0;
      *array = nullptr;
      return SetLibraryError(kErrServerReceive, 0);
    }
    uint8_t* element = elements + static_cast<size_t>(i) * layout.element_size;
    // Copies the text and its NUL; the rest of the text field stays zero from calloc. Bytes from
    // text_width to copy_end follow as they are. For the client list layout (32, 40, 32, 32), only
    // the name is copied and the 8 reserved bytes stay zero.
    memcpy(element, scratch.data(), *length + 1);
    if (layout.copy_end > layout.text_width) {
      memcpy(element + layout.text_width, scratch.data() + layout.text_width,
             layout.copy_end - layout.text_width);
    }
    *array = elements;
    // The count grows only after a record is complete, so the array and the count agree.
    ++*count;
  }
  return SetLibraryError(0, head.extended);
}

}  // namespace orv::utl
