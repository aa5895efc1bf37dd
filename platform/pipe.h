// Named pipes on Linux.
//
// "\\.\PIPE\NAME" (or "\\HOST\PIPE\NAME" with HOST "." or this computer's name) is a
// local pipe: a listening Unix stream socket <pipe folder>/NAME, guarded by a lock
// file so that a second live instance of the same name is refused (231) and a stale
// socket left by a crashed process is replaced. Any other HOST is a remote pipe, opened
// over TCP by OpenRemotePipe (platform/remote_pipe.h); a process that serves pipes
// can also receive remote clients through DeliverRemoteConnection.
//
// Every failing call returns false / nullptr and leaves a system error code
// (platform/system_error.h).
#ifndef ORVALLINE_PLATFORM_PIPE_H_
#define ORVALLINE_PLATFORM_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orv::platform {

class File;

// Who is on the other end of a served connection.
struct PipePeer {
  bool remote = false;
  uint32_t uid = 0;     // local peers: the peer process's user id
  uint32_t pid = 0;     // local peers: the peer process id (0 when unknown)
  std::string address;  // remote peers: the IPv4 address in dotted form
};

// A parsed pipe path. `name` is the pipe's own name (CP932, as given); `host` is
// empty for "." and otherwise the host text as given.
struct PipeName {
  std::string host;
  std::string name;
  bool local = true;
};

// Parses "\\HOST\PIPE\NAME" ("PIPE" in any letter case). HOST "." or equal to this
// computer's name (case-insensitive) makes the pipe local. Fails with 123 on a
// malformed path.
bool ParsePipePath(std::string_view cp932_path, PipeName* out);

// One connected byte stream: the client end of an opened pipe, or the served end of
// an accepted client. Owned by whoever created it; used by one thread at a time,
// except Shutdown, which any thread may call to wake a blocked Read or Write.
class PipeStream {
 public:
  PipeStream(int fd, PipePeer peer);
  ~PipeStream();
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Reads exactly n bytes. Returns false on end of stream before n bytes (109), on an
  // error, or on a read time-out (1460); *got holds the bytes read.
  bool Read(void* buffer, size_t n, size_t* got);
  // Writes all n bytes; never raises SIGPIPE. A closed peer gives 232 or 109.
  bool Write(const void* buffer, size_t n, size_t* written);
  // Writes n bytes of `file` from `offset` (the file's own position is left alone),
  // held bytes first, as Write does with those bytes read from the file; the kernel
  // moves them from the page cache without a copy through this process where the
  // stream allows. Fails with 38 when the file ends before n bytes, and like Write
  // otherwise; *written counts the file's bytes written.
  bool WriteFileRange(const File& file, uint64_t offset, size_t n, size_t* written);
  // Keeps up to kMaxHeld bytes to be sent in front of the next Write, or by Flush,
  // Read or destruction, whichever comes first, so that a frame header and its first
  // chunk leave in one send and wake the reader once. Fails (87) when bytes are held
  // already or n is too large; nothing is held then.
  static constexpr size_t kMaxHeld = 64;
  bool Hold(const void* buffer, size_t n);
  bool HasHeld() const { return held_size_ > 0; }
  // Sends held bytes, if any; otherwise returns at once (the socket has no user-space
  // buffer of its own).
  bool Flush();
  // Time-outs for later reads and writes in milliseconds; 0 waits without limit.
  void SetTimeouts(uint32_t read_ms, uint32_t write_ms);
  // Sends held bytes, then waits at most `wait_ms` for something to read: bytes, the
  // peer's close or an error (the next Read reports those). True with *ready telling
  // whether that came; false with the system error when the wait itself fails.
  bool WaitReadable(uint32_t wait_ms, bool* ready);
  // Shuts the stream down in both directions; blocked calls return with failure.
  void Shutdown();

  // How long an opener waits for the listener's answer to a remote open.
  static constexpr uint32_t kOpenAnswerTimeoutMs = 10000;
  // For a remote opener that writes before it reads: `open_request` (the open
  // handshake) leaves in front of the first bytes written, in the same send, and the
  // listener's answer is read in front of the first bytes read, within
  // kOpenAnswerTimeoutMs. So a request costs the network one round trip, not two. A
  // refusal fails that Read, or a Write the refused connection fails, with the open's
  // own error (the listener's status, or 53 when no answer came), and OpenRefused()
  // tells the caller that the open failed, not the exchange.
  void DeferOpenAnswer(std::string open_request);
  bool OpenRefused() const { return open_refused_; }
  // For a remote opener whose connect was limited by a send time-out on the socket:
  // the time-out is left set, so that a request costs no call to clear it, and a
  // write without a limit of its own that meets it clears it and goes on waiting.
  void ClearSendTimeoutWhenMet() { send_timeout_set_ = true; }

  // For the network listener, which reads what came behind the open handshake with
  // it: those bytes (at most kMaxPreloaded) are read before anything on the socket.
  // Fails (87) when bytes are buffered already or n is too large, (8) without memory.
  static constexpr size_t kMaxPreloaded = 4096;
  bool Preload(const void* bytes, size_t n);
  // Bytes received but not yet read.
  std::string_view Buffered() const;

  const PipePeer& peer() const { return peer_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  PipePeer peer_;
  uint32_t read_timeout_ms_ = 0;
  uint32_t write_timeout_ms_ = 0;
  // Reads the deferred open answer; false with the open's error when it refused.
  bool ReadOpenAnswer();
  bool HasUnsent() const { return held_size_ > 0 || !open_request_.empty(); }
  // After a blocking send failed with EAGAIN: true when that was the opener's send
  // time-out, now cleared, so the send is to be repeated.
  bool ClearMetSendTimeout();

  unsigned char held_[kMaxHeld];
  size_t held_size_ = 0;
  std::string open_request_;  // not yet sent (DeferOpenAnswer)
  bool open_answer_pending_ = false;
  bool open_refused_ = false;
  bool send_timeout_set_ = false;
  // Small reads are served from one larger receive, so that a header and the payload
  // behind it cost one system call. Bytes here are already taken off the socket.
  static constexpr size_t kReadAhead = kMaxPreloaded;
  std::unique_ptr<unsigned char[]> read_ahead_;
  size_t read_ahead_pos_ = 0;
  size_t read_ahead_end_ = 0;
};

// What a remote connection must have sent before Accept hands it out: `prefix_bytes`
// bytes (at most kMaxPrefixBytes; 0 turns the filter off), and, with `has_length`,
// as many more as the little-endian 32-bit field at `length_offset` of the prefix
// announces (a length beyond `max_length` is handed out at once, for the reader to
// refuse). A connection whose message is not complete within `wait_ms` of its open is
// closed; one whose peer closes is handed out.
struct RemoteAcceptFilter {
  static constexpr size_t kMaxPrefixBytes = 64;
  size_t prefix_bytes = 0;
  bool has_length = false;
  size_t length_offset = 0;
  uint32_t max_length = 0;
  uint32_t wait_ms = 5000;
};

// The one instance of a local pipe, served one client at a time; clients that come
// while one is served wait in the listen queue (the "busy pipe" wait).
class PipeListener {
 public:
  // Creates the instance. Fails with 231 when a live instance of the name exists
  // (in any process), 206 when the socket path is too long, 123 on a bad name, or the
  // system error of the failing call.
  static std::unique_ptr<PipeListener> Create(std::string_view cp932_pipe_path);
  ~PipeListener();  // removes the socket and releases the lock
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client, local or delivered from the network. Returns nullptr
  // with 995 after Stop, or with the system error of a failing call.
  std::unique_ptr<PipeStream> Accept();
  // Any thread: makes a waiting and every later Accept fail.
  void Stop();

  // Accept filter for remote connections (off by default; see RemoteAcceptFilter).
  // While filtering, one remote address holds at most kMaxWaitingRemotePerAddress
  // waiting connections (a further open from it closes that address's oldest waiting
  // one) and all addresses together kMaxWaitingRemote (further opens are answered
  // 231, pipe busy). Any thread.
  //
  // Whatever the filter, Accept alternates between local and remote clients when
  // both wait, so neither kind can hold back the other.
  void SetRemoteAcceptFilter(const RemoteAcceptFilter& filter);
  // Whether Accept asks who a local client is (PipePeer uid and pid, one system call
  // per client). On by default; a server that never looks at them turns it off, and
  // its local peers then have uid 0xffffffff (unknown, never root) and pid 0.
  void SetLocalPeerCredentials(bool wanted);
  static constexpr size_t kMaxWaitingRemotePerAddress = 16;
  static constexpr size_t kMaxWaitingRemote = 256;

  const std::string& name() const;

  struct State;

 private:
  explicit PipeListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How a remote open learns that the listener took the connection: before the open
// returns (kConfirmed), or with the first read, the handshake leaving with the first
// write (kAnswerWithFirstRead; see PipeStream::DeferOpenAnswer). Local opens are
// always confirmed.
enum class PipeOpenMode { kConfirmed, kAnswerWithFirstRead };

// Opens a pipe as a client for reading and writing. Local pipes: 2 when no instance
// listens; a busy instance is waited for. Remote pipes: OpenRemotePipe.
std::unique_ptr<PipeStream> OpenPipeStream(std::string_view cp932_pipe_path,
                                           PipeOpenMode mode = PipeOpenMode::kConfirmed);

// For the network listener of a serving process: hands an accepted remote connection
// (already past the open handshake) to this process's listener of the pipe `name`.
// Returns 0 when a listener took it (the "opened" status has then been written to the
// opener), 2 when this process has no listener of that name, 231 when the listener's
// accept filter has no room for another waiting connection. A refused stream is
// handed back through `refused` when given (so the caller can answer on it), and
// closed otherwise.
uint32_t DeliverRemoteConnection(std::string_view cp932_pipe_name,
                                 std::unique_ptr<PipeStream> stream,
                                 std::unique_ptr<PipeStream>* refused = nullptr);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_PIPE_H_
