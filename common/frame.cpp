/*
 * Carries framed messages over pipe connections. PipeChannel wraps a platform listener or stream.
 * FrameBuffer builds and parses one payload through a cursor and moves it as a 16-byte header
 * followed by chunks. The head structs lay fixed little-endian fields over that payload.
 * RequestServer loops accept, Receive, handler, optional Send and Disconnect over one shared
 * buffer, while RoundTrip opens, sends and receives into the caller's buffer. Handles are swapped
 * under handles_mutex_ so that Stop from another thread never meets a half-replaced handle, and
 * every failure is a false return with its code kept in the channel, the thread or both.
 */
#include "common/frame.h"

#include <cstring>
#include <new>

#include "platform/cp932.h"
#include "platform/system_error.h"

namespace orv {

using platform::LastSystemError;
using platform::SetLastSystemError;

// Adds magic nine times with 32-bit wrap-around and complements the sum, which equals ~(magic * 9)
// modulo 2^32, the same value as kFrameCheck.
uint32_t FrameCheck(uint32_t magic) {
  uint32_t sum = 0;
  for (int i = 0; i < 9; ++i) sum += magic;
  return ~sum;
}

// Sender and receiver both call this, so they cut a payload identically: for total 40000, sent 0
// gives 32768 and sent 32768 gives 7232; for total 100, sent 0 gives 100.
uint32_t FrameChunkSize(uint32_t total, uint32_t sent) {
  uint32_t left = total - sent;
  if (total < kFrameChunkSize) return left;
  return left < kFrameChunkSize ? left : kFrameChunkSize;
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

// ---------------------------------------------------------------------------------
// FrameHeader

void FrameHeader::Encode(uint8_t out[kSize]) const {
  // Header layout: magic at 0, payload length at 4, reserved at 8, check at 12.
  PutU32(out, magic);
  PutU32(out + 4, payload_length);
  PutU32(out + 8, reserved);
  PutU32(out + 12, check);
}

// No validation happens here; Receive calls IsValid and compares the length with the capacity
// itself.
FrameHeader FrameHeader::Decode(const uint8_t in[kSize]) {
  FrameHeader header;
  header.magic = GetU32(in);
  header.payload_length = GetU32(in + 4);
  header.reserved = GetU32(in + 8);
  header.check = GetU32(in + 12);
  return header;
}

bool FrameHeader::IsValid() const {
  return magic == kFrameMagic && check == FrameCheck(magic);
}

// ---------------------------------------------------------------------------------
// PipeChannel

PipeChannel::PipeChannel() = default;

PipeChannel::~PipeChannel() { Close(); }

// Never leaves a failure with code 0: when the thread reports no error, the generic-failure code
// is recorded instead.
bool PipeChannel::FailWithSystemError() {
  last_error_ = LastSystemError();
  if (last_error_ == 0) last_error_ = platform::kErrorGenFailure;
  return false;
}

// Sets the thread's error as well, so callers that read LastSystemError see the same code as
// LastError.
bool PipeChannel::Fail(uint32_t code) {
  last_error_ = code;
  SetLastSystemError(code);
  return false;
}

bool PipeChannel::CreateServer(std::string_view pipe_path) {
  // Close first, so a previous connection and its error do not outlive the new server.
  Close();
  auto listener = platform::PipeListener::Create(pipe_path);
  if (listener == nullptr) return FailWithSystemError();
  std::lock_guard<std::mutex> lock(handles_mutex_);
  listener_ = std::move(listener);
  return true;
}

bool PipeChannel::OpenClient(std::string_view pipe_path, platform::PipeOpenMode mode) {
  Close();
  auto stream = platform::OpenPipeStream(pipe_path, mode);
  if (stream == nullptr) return FailWithSystemError();
  // Applies time-outs stored by an earlier SetTimeouts to the new connection before it is
  // published.
  stream->SetTimeouts(read_timeout_ms_, write_timeout_ms_);
  std::lock_guard<std::mutex> lock(handles_mutex_);
  stream_ = std::move(stream);
  return true;
}

// False when there is no connection.
bool PipeChannel::OpenRefused() const {
  return stream_ != nullptr && stream_->OpenRefused();
}

void PipeChannel::Close() {
  std::unique_ptr<platform::PipeStream> stream;
  std::unique_ptr<platform::PipeListener> listener;
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    stream = std::move(stream_);
    listener = std::move(listener_);
  }
  // Destroyed outside the lock, connection before instance (reverse of creation).
  stream.reset();
  listener.reset();
  // Reset only after both handles are gone, so a channel that has been closed and reopened starts
  // without a stale error.
  last_error_ = 0;
}

void PipeChannel::FilterRemoteUntilFirstFrame(uint32_t wait_ms) {
  platform::RemoteAcceptFilter filter;
  // The platform filter reads the 16-byte header, takes the payload length at byte 4 and uses
  // kFrameCapacity as its limit, the same limit Receive enforces.
  filter.prefix_bytes = kFrameHeaderSize;
  filter.has_length = true;
  filter.length_offset = 4;  // FrameHeader::payload_length
  filter.max_length = kFrameCapacity;
  filter.wait_ms = wait_ms;
  std::lock_guard<std::mutex> lock(handles_mutex_);
  if (listener_ != nullptr) listener_->SetRemoteAcceptFilter(filter);
}

void PipeChannel::SetLocalPeerCredentials(bool wanted) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  if (listener_ != nullptr) listener_->SetLocalPeerCredentials(wanted);
}

bool PipeChannel::Connect() {
  // Only a server channel can accept, so a client or closed channel fails here.
  if (listener_ == nullptr) return Fail(platform::kErrorInvalidHandle);
  // An existing connection is kept, so a second Connect does not drop a client mid-exchange.
  if (stream_ != nullptr) return true;  // the client is still connected
  auto stream = listener_->Accept();
  if (stream == nullptr) return FailWithSystemError();
  // Time-outs are set before the stream is published under the lock.
  stream->SetTimeouts(read_timeout_ms_, write_timeout_ms_);
  std::lock_guard<std::mutex> lock(handles_mutex_);
  stream_ = std::move(stream);
  return true;
}

bool PipeChannel::Disconnect() {
  if (listener_ == nullptr) return Fail(platform::kErrorInvalidHandle);
  // The stream is moved out under the lock and destroyed at the end of the function, after the
  // lock is released; the listener stays, ready for the next Connect.
  std::unique_ptr<platform::PipeStream> stream;
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    stream = std::move(stream_);
  }
  return true;
}

bool PipeChannel::Read(void* buffer, uint32_t n, uint32_t* got) {
  // *got is cleared first and then reports the bytes actually read, even when the read fails.
  if (got != nullptr) *got = 0;
  // A server that has not yet connected a client reports the listening error; any other channel
  // without a connection reports an invalid handle.
  if (stream_ == nullptr)
    return Fail(IsServer() ? platform::kErrorPipeListening
                           : platform::kErrorInvalidHandle);
  size_t done = 0;
  bool ok = stream_->Read(buffer, n, &done);
  if (got != nullptr) *got = static_cast<uint32_t>(done);
  return ok ? true : FailWithSystemError();
}

bool PipeChannel::Write(const void* buffer, uint32_t n, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (stream_ == nullptr)
    return Fail(IsServer() ? platform::kErrorPipeListening
                           : platform::kErrorInvalidHandle);
  // A small write is held back (see the declaration).
  if (n <= platform::PipeStream::kMaxHeld && !stream_->HasHeld()) {
    if (!stream_->Hold(buffer, n)) return FailWithSystemError();
    if (written != nullptr) *written = n;
    return true;
  }
  size_t done = 0;
  bool ok = stream_->Write(buffer, n, &done);
  if (written != nullptr) *written = static_cast<uint32_t>(done);
  return ok ? true : FailWithSystemError();
}

bool PipeChannel::WriteFileRange(const platform::File& file, uint64_t offset, uint32_t n,
                                 uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (stream_ == nullptr)
    return Fail(IsServer() ? platform::kErrorPipeListening
                           : platform::kErrorInvalidHandle);
  size_t done = 0;
  // The stream does the work; *written counts the file's bytes only, not any held bytes sent ahead
  // of them.
  const bool ok = stream_->WriteFileRange(file, offset, n, &done);
  if (written != nullptr) *written = static_cast<uint32_t>(done);
  return ok ? true : FailWithSystemError();
}

bool PipeChannel::Flush() {
  if (stream_ == nullptr) return Fail(platform::kErrorInvalidHandle);
  return stream_->Flush() ? true : FailWithSystemError();
}

bool PipeChannel::WaitReadable(uint32_t wait_ms, bool* ready) {
  *ready = false;
  if (stream_ == nullptr)
    return Fail(IsServer() ? platform::kErrorPipeListening
                           : platform::kErrorInvalidHandle);
  return stream_->WaitReadable(wait_ms, ready) ? true : FailWithSystemError();
}

// True for a server without a client as well as for a connected client.
bool PipeChannel::IsOpen() const { return listener_ != nullptr || stream_ != nullptr; }

const platform::PipePeer* PipeChannel::Peer() const {
  // Points into the current stream, so it is valid only until Disconnect, Close or the next open
  // replaces that stream.
  return stream_ != nullptr ? &stream_->peer() : nullptr;
}

void PipeChannel::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  // Stored for connections opened or accepted later, and applied at once to a current connection.
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  if (stream_ != nullptr) stream_->SetTimeouts(read_ms, write_ms);
}

void PipeChannel::StopAccepting() {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  if (listener_ != nullptr) listener_->Stop();
}

void PipeChannel::Stop() {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  if (listener_ != nullptr) listener_->Stop();
  if (stream_ != nullptr) stream_->Shutdown();
}

bool CreateServerPipe(std::string_view pipe_path, uint32_t /*default_timeout_ms*/,
                      std::unique_ptr<PipeChannel>* channel) {
  // Refuses to overwrite a channel the caller already holds.
  if (channel == nullptr || *channel != nullptr) {
    SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  auto created = std::make_unique<PipeChannel>();
  // On failure the new channel is destroyed and *channel is left untouched.
  if (!created->CreateServer(pipe_path)) return false;
  *channel = std::move(created);
  return true;
}

bool OpenPipe(std::string_view pipe_path, PipeChannel* channel,
              platform::PipeOpenMode mode) {
  if (channel == nullptr) {
    SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  // The busy-pipe wait happens inside the open: a busy instance queues the client.
  return channel->OpenClient(pipe_path, mode) && channel->IsOpen();
}

// ---------------------------------------------------------------------------------
// FrameBuffer

FrameBuffer::FrameBuffer(uint32_t capacity) : capacity_(capacity) {
  // Allocation does not throw; on failure payload_ stays null, every method below then fails, and
  // RequestServer::Create checks for this.
  if (capacity_ > 0) payload_.reset(new (std::nothrow) uint8_t[capacity_]);
  send_header_.check = 0;
  receive_header_.check = 0;
}

FrameBuffer::~FrameBuffer() = default;

// Required before building a reply in a buffer that holds a received request: Receive leaves the
// cursor at 0 but the payload length at the request's size, so Append without Rewind would add to
// that size.
void FrameBuffer::Rewind() {
  cursor_ = 0;
  payload_length_ = 0;
}

bool FrameBuffer::Append(const void* source, uint32_t n) {
  // Comparing with capacity_ - cursor_ avoids the overflow that cursor_ + n could cause. While
  // building, cursor and payload length advance together.
  if (payload_ == nullptr || source == nullptr || n == 0 || n > capacity_ - cursor_) {
    SetLastSystemError(platform::kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(payload_.get() + cursor_, source, n);
  cursor_ += n;
  payload_length_ += n;
  return true;
}

bool FrameBuffer::Take(void* destination, uint32_t n) {
  if (payload_ == nullptr || destination == nullptr || n == 0 ||
      n > payload_length_ - cursor_) {
    SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  std::memcpy(destination, payload_.get() + cursor_, n);
  cursor_ += n;
  return true;
}

bool FrameBuffer::Send(PipeChannel* channel) {
  if (payload_ == nullptr || channel == nullptr || payload_length_ == 0) {
    SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  // Each header field is filled in again for every send, so a header from a previous frame never
  // leaks into a new one.
  send_header_.magic = kFrameMagic;
  send_header_.payload_length = payload_length_;
  send_header_.reserved = 0;
  send_header_.check = FrameCheck(send_header_.magic);
  uint8_t header[FrameHeader::kSize];
  send_header_.Encode(header);
  uint32_t written = 0;
  // When the 16 header bytes are held back, this succeeds without sending anything; any failure
  // then shows on the first chunk's Write.
  if (!channel->Write(header, FrameHeader::kSize, &written) ||
      written != FrameHeader::kSize) {
    return false;
  }
  for (uint32_t sent = 0; sent < payload_length_;) {
    uint32_t chunk = FrameChunkSize(payload_length_, sent);
    // A short write counts as failure even when Write returned true. The channel's LastError then
    // holds whatever error was recorded last.
    if (!channel->Write(payload_.get() + sent, chunk, &written) || written != chunk) {
      return false;
    }
    if (!channel->Flush()) return false;
    sent += chunk;
  }
  return true;
}

bool FrameBuffer::Receive(PipeChannel* channel) {
  if (payload_ == nullptr || channel == nullptr) {
    SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  // Rewinding first means any failure below leaves the payload length at 0 and the cursor at 0.
  Rewind();
  uint8_t header[FrameHeader::kSize];
  uint32_t got = 0;
  if (!channel->Read(header, FrameHeader::kSize, &got)) return false;
  if (got != FrameHeader::kSize) return channel->Fail(platform::kErrorInvalidData);
  receive_header_ = FrameHeader::Decode(header);
  // The header is checked before any payload is read, and a length beyond capacity_ is rejected so
  // that the chunk reads cannot run past payload_.
  if (!receive_header_.IsValid() || receive_header_.payload_length > capacity_) {
    return channel->Fail(platform::kErrorInvalidData);
  }
  const uint32_t total = receive_header_.payload_length;
  // A header announcing length 0 skips this loop and succeeds with an empty payload, even though
  // Send refuses to send an empty payload.
  for (uint32_t received = 0; received < total;) {
    uint32_t chunk = FrameChunkSize(total, received);
    if (!channel->Read(payload_.get() + received, chunk, &got)) return false;
    if (got != chunk) return channel->Fail(platform::kErrorInvalidData);
    received += chunk;
  }
  // Set only after every chunk has arrived, so a partly read frame is never exposed as a payload.
  payload_length_ = total;
  return true;
}

bool FrameBuffer::AppendU32(uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  return Append(bytes, 4);
}

bool FrameBuffer::AppendI32(int32_t value) {
  // Two's complement bits are kept: -1 is appended as FF FF FF FF.
  return AppendU32(static_cast<uint32_t>(value));
}

bool FrameBuffer::AppendField(std::string_view text, uint32_t size) {
  // text.size() >= size leaves room for at least one NUL. With size 32, 31 bytes of text fit and
  // are followed by one NUL, while 32 bytes are rejected. The bytes are copied unchanged.
  if (size == 0 || text.size() >= size || size > capacity_ - cursor_ ||
      payload_ == nullptr) {
    SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  uint8_t* field = payload_.get() + cursor_;
  // The whole field is zeroed first, so the padding after the text is NUL.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  cursor_ += size;
  payload_length_ += size;
  return true;
}

bool FrameBuffer::AppendZeros(uint32_t count) {
  if (payload_ == nullptr || count == 0 || count > capacity_ - cursor_) {
    SetLastSystemError(platform::kErrorInsufficientBuffer);
    return false;
  }
  std::memset(payload_.get() + cursor_, 0, count);
  cursor_ += count;
  payload_length_ += count;
  return true;
}

bool FrameBuffer::TakeU32(uint32_t* value) {
  uint8_t bytes[4];
  // The cursor moves only when all 4 bytes could be taken.
  if (value == nullptr || !Take(bytes, 4)) return false;
  *value = GetU32(bytes);
  return true;
}

bool FrameBuffer::TakeI32(int32_t* value) {
  uint32_t raw = 0;
  if (value == nullptr || !TakeU32(&raw)) return false;
  *value = static_cast<int32_t>(raw);
  return true;
}

bool FrameBuffer::TakeField(uint32_t size, std::string* text) {
  if (payload_ == nullptr || text == nullptr || size == 0 ||
      size > payload_length_ - cursor_) {
    SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  const uint8_t* field = payload_.get() + cursor_;
  // The cursor moves before the field is decoded, so a rejected field is still skipped.
  cursor_ += size;
  auto value = cp932::ReadField(field, size);
  if (!value) {
    SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  *text = std::move(*value);
  return true;
}

// ---------------------------------------------------------------------------------
// Payload heads

void LocalRequestHead::Encode(uint8_t out[kSize]) const {
  // Layout: code at 0, process_id at 4, head_version at 8.
  PutU32(out, code);
  PutU32(out + 4, process_id);
  PutU32(out + 8, head_version);
}

LocalRequestHead LocalRequestHead::Decode(const uint8_t in[kSize]) {
  LocalRequestHead head;
  head.code = GetU32(in);
  head.process_id = GetU32(in + 4);
  head.head_version = GetU32(in + 8);
  return head;
}

bool LocalRequestHead::AppendTo(FrameBuffer* buffer) const {
  uint8_t bytes[kSize];
  Encode(bytes);
  return buffer != nullptr && buffer->Append(bytes, kSize);
}

bool LocalRequestHead::TakeFrom(FrameBuffer* buffer) {
  uint8_t bytes[kSize];
  // *this is overwritten only when all 12 bytes were taken.
  if (buffer == nullptr || !buffer->Take(bytes, kSize)) return false;
  *this = Decode(bytes);
  return true;
}

bool RequestHead::Encode(uint8_t out[kSize]) const {
  // Layout: code 0–3, client name 4–35, server stamp 36–59, sender_time 60–63, head_version 64–67,
  // giving 68 bytes.
  PutU32(out, code);
  // When a text does not fit, Encode fails and AppendTo appends nothing, although out may already
  // hold some bytes.
  if (!cp932::WriteField(out + 4, kClientNameSize, client_name) ||
      !cp932::WriteField(out + 36, kServerStampSize, server_stamp)) {
    return false;
  }
  PutU32(out + 60, static_cast<uint32_t>(sender_time));
  PutU32(out + 64, head_version);
  return true;
}

bool RequestHead::Decode(const uint8_t in[kSize], RequestHead* head) {
  // Both text fields are read before any field of *head is written, so a failure leaves *head
  // unchanged.
  auto name = cp932::ReadField(in + 4, kClientNameSize);
  auto stamp = cp932::ReadField(in + 36, kServerStampSize);
  if (!name || !stamp || head == nullptr) {
    SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  head->code = GetU32(in);
  head->client_name = std::move(*name);
  head->server_stamp = std::move(*stamp);
  head->sender_time = static_cast<int32_t>(GetU32(in + 60));
  head->head_version = GetU32(in + 64);
  return true;
}

bool RequestHead::AppendTo(FrameBuffer* buffer) const {
  uint8_t bytes[kSize];
  return buffer != nullptr && Encode(bytes) && buffer->Append(bytes, kSize);
}

bool RequestHead::TakeFrom(FrameBuffer* buffer) {
  uint8_t bytes[kSize];
  // When Decode fails, the cursor has already moved past the 68 bytes.
  if (buffer == nullptr || !buffer->Take(bytes, kSize)) return false;
  return Decode(bytes, this);
}

void ReplyHead::Encode(uint8_t out[kSize]) const {
  // Layout: result at 0, extended at 4.
  PutU32(out, result);
  PutU32(out + 4, extended);
}

ReplyHead ReplyHead::Decode(const uint8_t in[kSize]) {
  ReplyHead head;
  head.result = GetU32(in);
  head.extended = GetU32(in + 4);
  return head;
}

bool ReplyHead::AppendTo(FrameBuffer* buffer) const {
  uint8_t bytes[kSize];
  Encode(bytes);
  return buffer != nullptr && buffer->Append(bytes, kSize);
}

bool ReplyHead::TakeFrom(FrameBuffer* buffer) {
  uint8_t bytes[kSize];
  if (buffer == nullptr || !buffer->Take(bytes, kSize)) return false;
  *this = Decode(bytes);
  return true;
}

// ---------------------------------------------------------------------------------
// Serving and requesting

RequestServer::RequestServer(std::unique_ptr<PipeChannel> channel)
    : channel_(std::move(channel)), buffer_(kFrameCapacity) {}

RequestServer::~RequestServer() = default;

std::unique_ptr<RequestServer> RequestServer::Create(std::string_view pipe_path) {
  std::unique_ptr<PipeChannel> channel;
  // The channel is created before the server object, and the buffer is checked afterwards; on
  // either failure nothing is returned and what was made is destroyed.
  if (!CreateServerPipe(pipe_path, 0, &channel)) return nullptr;
  std::unique_ptr<RequestServer> server(new RequestServer(std::move(channel)));
  if (!server->buffer_.has_payload_area()) {
    SetLastSystemError(platform::kErrorNotEnoughMemory);
    return nullptr;
  }
  return server;
}

bool RequestServer::ServeOne(const RequestHandler& handler) {
  if (stopped_.load()) {
    SetLastSystemError(platform::kErrorOperationAborted);
    return false;
  }
  // The read time-out is used for writes as well, so a client that stops reading the reply cannot
  // hold the pipe either.
  channel_->SetTimeouts(read_timeout_ms_, read_timeout_ms_);
  // Only a failed accept ends the loop in Serve; every failure after this point still ends the
  // connection and returns true.
  if (!channel_->Connect()) return false;
  if (buffer_.Receive(channel_.get())) {
    const platform::PipePeer* peer = channel_->Peer();
    bool reply = false;
    try {
      // An empty handler, or a connection without a peer, gets no reply.
      reply = handler && peer != nullptr && handler(buffer_, *peer);
    } catch (...) {
      reply = false;  // a handler that throws answers nothing
    }
    // A reply that cannot be sent only ends this connection.
    if (reply) buffer_.Send(channel_.get());
  }
  // The connection is always closed, whether or not a reply was sent, so each client gets at most
  // one exchange.
  channel_->Disconnect();
  return true;
}

uint32_t RequestServer::Serve(const RequestHandler& handler) {
  while (ServeOne(handler)) {
  }
  // After Stop the result is the abort code rather than the channel's error; a zero error is
  // replaced by the generic-failure code, so Serve never returns 0.
  uint32_t error = stopped_.load()
                       ? static_cast<uint32_t>(platform::kErrorOperationAborted)
                       : channel_->LastError();
  return error != 0 ? error : static_cast<uint32_t>(platform::kErrorGenFailure);
}

void RequestServer::Stop() {
  // Set before the accept is woken, so Serve, seeing Connect fail, reports the abort.
  stopped_.store(true);
  // Wakes a waiting accept; a connection in hand is finished first (the read time-out
  // bounds a stalled client).
  channel_->StopAccepting();
}

bool RoundTrip(std::string_view pipe_path, FrameBuffer* buffer, uint32_t* system_error,
               RoundTripStage* stage, uint32_t read_timeout_ms) {
  auto fail = [&](RoundTripStage failed, uint32_t code) {
    if (system_error != nullptr)
      *system_error = code != 0 ? code : platform::kErrorGenFailure;
    if (stage != nullptr) *stage = failed;
    return false;
  };
  if (buffer == nullptr)
    return fail(RoundTripStage::kSend, platform::kErrorInvalidParameter);
  PipeChannel channel;
  // Only reads time out; writes have no limit. The channel is closed by its destructor on every
  // return.
  channel.SetTimeouts(read_timeout_ms, 0);
  // The request is written before anything is read, so a remote open's handshake
  // leaves with it and its answer comes with the reply: one round trip, not two. A
  // refused open still fails as an open, with the open's error.
  if (!OpenPipe(pipe_path, &channel, platform::PipeOpenMode::kAnswerWithFirstRead))
    return fail(RoundTripStage::kOpen, channel.LastError());
  // A deferred open refusal first shows up during Send or Receive; it is reported as the open
  // stage.
  auto failed_stage = [&](RoundTripStage stage) {
    return channel.OpenRefused() ? RoundTripStage::kOpen : stage;
  };
  if (!buffer->Send(&channel)) {
    return fail(failed_stage(RoundTripStage::kSend),
                channel.LastError() != 0 ? channel.LastError() : LastSystemError());
  }
  if (!buffer->Receive(&channel)) {
    return fail(failed_stage(RoundTripStage::kReceive),
                channel.LastError() != 0 ? channel.LastError() : LastSystemError());
  }
  // On success the reply is in buffer with the cursor at 0.
  if (system_error != nullptr) *system_error = 0;
  if (stage != nullptr) *stage = RoundTripStage::kNone;
  return true;
}

}  // namespace orv
