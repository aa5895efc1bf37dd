// Pipe channels and message frames.
//
// Every exchange of the system is one framed request and one framed reply over a pipe
// connection. A frame is a 16-byte FrameHeader (magic "ZUNQ", payload length, reserved,
// constant check) followed by at most 65536 payload bytes, written in chunks of 32768
// bytes with a flush after each chunk. All integers are little-endian; texts are CP932
// bytes in fixed-width, NUL-padded fields.
//
// Thread safety: a PipeChannel and a FrameBuffer are used by one thread at a time;
// the only exceptions are PipeChannel::Stop and RequestServer::Stop, which any thread
// may call. No function here throws: every failure is a plain false (or nullptr) and
// the reason is the channel's LastError() (a Windows system error code).
#ifndef ORVALLINE_COMMON_FRAME_H_
#define ORVALLINE_COMMON_FRAME_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/pipe.h"

namespace orv {

inline constexpr uint32_t kFrameMagic = 0x514E555A;  // "ZUNQ" read little-endian
inline constexpr uint32_t kFrameHeaderSize = 16;
inline constexpr uint32_t kFrameCapacity = 65536;  // every request and reply buffer
inline constexpr uint32_t kFrameChunkSize = 32768;

// NOT(9 x magic) as a wrapping 32-bit product: 0x243EFFD5 for "ZUNQ".
uint32_t FrameCheck(uint32_t magic);
inline constexpr uint32_t kFrameCheck = ~(kFrameMagic * 9u);

// Size of the chunk that starts `sent` bytes into a payload of `total` bytes.
uint32_t FrameChunkSize(uint32_t total, uint32_t sent);

// Little-endian helpers over raw bytes.
void PutU32(uint8_t* out, uint32_t value);
uint32_t GetU32(const uint8_t* in);

// The 16 bytes in front of every payload.
struct FrameHeader {
  static constexpr uint32_t kSize = kFrameHeaderSize;
  uint32_t magic = kFrameMagic;
  uint32_t payload_length = 0;
  uint32_t reserved = 0;
  uint32_t check = 0;

  void Encode(uint8_t out[kSize]) const;
  static FrameHeader Decode(const uint8_t in[kSize]);
  // Magic is "ZUNQ" and check is NOT(9 x magic). The reserved word is not examined.
  bool IsValid() const;
};

// One end of a pipe: either a server channel (owns a listening instance and the
// client connection currently served) or a client channel (owns an opened
// connection). Read, Write and Flush are virtual so that tests and fuzzers can put a
// recorded or scripted byte stream in place of a socket.
//
// Ownership: the channel owns what it created and releases it in Close (also called
// by the destructor). Thread safety: one thread at a time, except Stop.
class PipeChannel {
 public:
  PipeChannel();
  virtual ~PipeChannel();
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;

  // Closes what the channel holds, then creates the one local instance of the pipe
  // "\\.\PIPE\NAME". Fails with 231 when a live instance of the name exists.
  bool CreateServer(std::string_view pipe_path);
  // Closes what the channel holds, then opens an existing pipe (local or remote). A
  // busy local instance queues the open until it accepts; fails at once with 2 when
  // nothing listens, 53 when a remote host cannot be reached. With
  // kAnswerWithFirstRead a remote open's refusal shows at the first Read or Write
  // instead, and OpenRefused() then tells (see platform::PipeStream::DeferOpenAnswer).
  bool OpenClient(std::string_view pipe_path,
                  platform::PipeOpenMode mode = platform::PipeOpenMode::kConfirmed);
  // Client channel: whether the last failure was the refusal of a deferred open.
  bool OpenRefused() const;
  // Releases the connection and the listening instance; LastError() becomes 0.
  void Close();

  // Server channel: waits for the next client and makes it the current connection.
  // A client still connected counts as success. Fails on a closed or client channel,
  // and with 995 after Stop.
  bool Connect();
  // Server channel: closes the current client connection (no-op when there is none).
  bool Disconnect();
  // Server channel: remote clients reach Connect only once their whole first frame
  // (header and payload) has arrived; those whose frame is not complete within
  // `wait_ms` are closed unserved. No-op on a client channel.
  void FilterRemoteUntilFirstFrame(uint32_t wait_ms);
  // Server channel: whether Connect asks who a local client is (Peer() uid and pid);
  // see platform::PipeListener::SetLocalPeerCredentials. No-op on a client channel.
  void SetLocalPeerCredentials(bool wanted);

  // One read of exactly n bytes (fewer only on failure); *got reports the bytes read.
  virtual bool Read(void* buffer, uint32_t n, uint32_t* got);
  // One write of all n bytes; *written reports the bytes written. A small write (at
  // most PipeStream::kMaxHeld bytes, a frame header) when nothing is held yet is
  // held back and leaves in one send with the next Write, or with Flush, Read or
  // WaitReadable, so that the peer is woken once per chunk (a local round trip takes
  // a fifth less processor time than with two sends). Its success then says only
  // that the bytes were taken; a failure to send them shows at that next call
  // (Close and Disconnect send them without reporting one). Callers that write a
  // lone small message must Flush.
  virtual bool Write(const void* buffer, uint32_t n, uint32_t* written);
  // Writes n bytes of `file` from `offset` behind any held bytes, without copying
  // them through this process where the connection allows (the file's position is
  // left alone). Fails with 38 when the file ends first; *written counts the file's
  // bytes written.
  virtual bool WriteFileRange(const platform::File& file, uint64_t offset, uint32_t n,
                              uint32_t* written);
  // Sends held bytes; returns once the written bytes are handed to the peer (at once
  // on sockets).
  virtual bool Flush();
  // Waits at most `wait_ms` until a Read would not block (bytes arrived, or the peer
  // closed and the Read reports it). True with *ready telling whether that came; false
  // when the channel has no connection or the wait fails. Written bytes still held
  // leave first.
  virtual bool WaitReadable(uint32_t wait_ms, bool* ready);

  uint32_t LastError() const { return last_error_; }
  bool IsOpen() const;
  bool IsServer() const { return listener_ != nullptr; }
  bool IsConnected() const { return stream_ != nullptr; }
  // The peer of the current connection; nullptr when there is none.
  const platform::PipePeer* Peer() const;
  // Read / write time-out of the current and later connections in ms (0 = none).
  void SetTimeouts(uint32_t read_ms, uint32_t write_ms);

  // Any thread: makes a waiting and every later Connect fail with 995 and wakes a
  // Read or Write blocked on the current connection.
  void Stop();
  // Any thread: like Stop, but leaves the current connection alone.
  void StopAccepting();

  // Records `code` as the channel's (and the thread's) last error; returns false. Used
  // by frame parsing and by test channels.
  bool Fail(uint32_t code);

 private:
  bool FailWithSystemError();

  std::unique_ptr<platform::PipeListener> listener_;
  std::unique_ptr<platform::PipeStream> stream_;
  mutable std::mutex handles_mutex_;  // guards listener_/stream_ replacement vs. Stop
  uint32_t last_error_ = 0;
  uint32_t read_timeout_ms_ = 0;
  uint32_t write_timeout_ms_ = 0;
};

// Creates a new server channel on `pipe_path`. Fails (false, *channel unchanged) when
// *channel already holds a channel or the instance cannot be created; the system
// error is then the thread's last system error. `default_timeout_ms` is accepted for
// the callers' sake; local instances have no default wait.
bool CreateServerPipe(std::string_view pipe_path, uint32_t default_timeout_ms,
                      std::unique_ptr<PipeChannel>* channel);

// Opens `pipe_path` as a client on `channel`, waiting while the pipe is busy. Fails
// at once on any other error (2 when nothing listens, 53 when the host is unknown);
// the reason is channel->LastError(). `mode`: see PipeChannel::OpenClient.
bool OpenPipe(std::string_view pipe_path, PipeChannel* channel,
              platform::PipeOpenMode mode = platform::PipeOpenMode::kConfirmed);

// One message in memory: a payload area of fixed capacity with a cursor. One buffer is
// reused for a request and its reply. Owns its payload area.
class FrameBuffer {
 public:
  explicit FrameBuffer(uint32_t capacity = kFrameCapacity);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Cursor to the start, payload length 0.
  void Rewind();
  // Copies n bytes at the cursor. Fails, changing nothing, when there is no payload
  // area, no source, n is 0 or the bytes would end beyond the capacity.
  bool Append(const void* source, uint32_t n);
  // Copies n bytes from the cursor. Fails, changing nothing, when there is no payload
  // area, no destination, n is 0 or the bytes would end beyond the payload length.
  bool Take(void* destination, uint32_t n);

  // Writes header and payload to `channel`. Fails without writing anything when the
  // payload is empty. The reason of a failure is channel->LastError().
  bool Send(PipeChannel* channel);
  // Reads one whole frame from `channel`; cursor at the start afterwards. A bad magic,
  // bad check, short header, length beyond the capacity or short chunk rejects the
  // frame (payload length 0); a protocol rejection leaves LastError() at 13.
  bool Receive(PipeChannel* channel);

  // Little-endian integers and fixed CP932 text fields at the cursor.
  bool AppendU32(uint32_t value);
  bool AppendI32(int32_t value);
  // Fails (nothing appended) when the text needs more than size - 1 bytes.
  bool AppendField(std::string_view text, uint32_t size);
  // Appends `count` zero bytes.
  bool AppendZeros(uint32_t count);
  bool TakeU32(uint32_t* value);
  bool TakeI32(int32_t* value);
  // Takes a field of `size` bytes; fails when it is not NUL-terminated (the cursor
  // still moves past it, the request is to be dropped anyway).
  bool TakeField(uint32_t size, std::string* text);

  uint32_t capacity() const { return capacity_; }
  uint32_t payload_length() const { return payload_length_; }
  uint32_t cursor() const { return cursor_; }
  uint32_t remaining() const { return payload_length_ - cursor_; }
  bool has_payload_area() const { return payload_ != nullptr; }
  const uint8_t* payload() const { return payload_.get(); }
  const FrameHeader& send_header() const { return send_header_; }
  const FrameHeader& receive_header() const { return receive_header_; }

 private:
  uint32_t capacity_;
  std::unique_ptr<uint8_t[]> payload_;
  uint32_t payload_length_ = 0;
  uint32_t cursor_ = 0;
  FrameHeader send_header_;
  FrameHeader receive_header_;
};

// The head of every request to the local agent.
struct LocalRequestHead {
  static constexpr uint32_t kSize = 12;
  uint32_t code = 0;
  uint32_t process_id = 0;
  uint32_t head_version = 1;

  void Encode(uint8_t out[kSize]) const;
  static LocalRequestHead Decode(const uint8_t in[kSize]);
  bool AppendTo(FrameBuffer* buffer) const;
  bool TakeFrom(FrameBuffer* buffer);
};

// The head of every request to the server.
struct RequestHead {
  static constexpr uint32_t kSize = 68;
  static constexpr uint32_t kClientNameSize = 32;
  static constexpr uint32_t kServerStampSize = 24;
  uint32_t code = 0;
  std::string client_name;   // CP932, at most 31 bytes
  std::string server_stamp;  // CP932, at most 23 bytes
  int32_t sender_time = 0;   // seconds since 1970-01-01 UTC
  uint32_t head_version = 1;

  // Fails (87) when a text does not fit its field.
  bool Encode(uint8_t out[kSize]) const;
  // Fails when a text field holds no terminating NUL (a request to be dropped).
  static bool Decode(const uint8_t in[kSize], RequestHead* head);
  bool AppendTo(FrameBuffer* buffer) const;
  // Fails when 68 bytes cannot be taken or a text field is unterminated.
  bool TakeFrom(FrameBuffer* buffer);
};

// The head of every reply.
struct ReplyHead {
  static constexpr uint32_t kSize = 8;
  uint32_t result = 0;
  uint32_t extended = 0;

  void Encode(uint8_t out[kSize]) const;
  static ReplyHead Decode(const uint8_t in[kSize]);
  bool AppendTo(FrameBuffer* buffer) const;
  bool TakeFrom(FrameBuffer* buffer);
};

// Called with the received request (cursor at the payload start) and the peer of the
// connection. Returns true when it left a reply in the buffer to be sent, false to
// close the connection without a reply.
using RequestHandler =
    std::function<bool(FrameBuffer& buffer, const platform::PipePeer& peer)>;

// The serving side of a request pipe: one instance, one connection at a time, one
// 65536-byte FrameBuffer shared by all requests. Owned by the serving thread; Stop may
// be called from any thread (and from inside the handler).
class RequestServer {
 public:
  // Creates the pipe instance; nullptr with the thread's last system error on failure.
  static std::unique_ptr<RequestServer> Create(std::string_view pipe_path);
  ~RequestServer();

  // Serves connections until Stop: accept, receive one frame, call the handler, send
  // the reply or nothing, close the connection. A frame that cannot be received is
  // dropped without calling the handler. Returns the error that ended the loop (995
  // after Stop).
  uint32_t Serve(const RequestHandler& handler);
  // Serves exactly one connection. Returns false only when no connection could be
  // accepted (Stop, or a failure of the listening instance).
  bool ServeOne(const RequestHandler& handler);

  // Read time-out per connection in ms (0: none), so that a stalled client cannot hold
  // the pipe forever.
  void SetReadTimeout(uint32_t ms) { read_timeout_ms_ = ms; }
  // Any thread: Serve returns after the connection in hand (if any) is finished; a
  // waiting accept is woken at once.
  void Stop();
  bool stopped() const { return stopped_.load(); }

  PipeChannel& channel() { return *channel_; }
  FrameBuffer& buffer() { return buffer_; }

 private:
  RequestServer(std::unique_ptr<PipeChannel> channel);
  std::unique_ptr<PipeChannel> channel_;
  FrameBuffer buffer_;
  std::atomic<bool> stopped_{false};
  uint32_t read_timeout_ms_ = 0;
};

// The requesting side of one exchange: opens `pipe_path` (waiting while busy), sends
// the request built in `buffer`, receives the reply into the same buffer (cursor at the
// payload start) and closes. On failure returns false with *system_error set (the
// channel's last error) and *stage telling which step failed.
enum class RoundTripStage { kNone, kOpen, kSend, kReceive };
bool RoundTrip(std::string_view pipe_path, FrameBuffer* buffer, uint32_t* system_error,
               RoundTripStage* stage = nullptr, uint32_t read_timeout_ms = 0);

}  // namespace orv

#endif  // ORVALLINE_COMMON_FRAME_H_
