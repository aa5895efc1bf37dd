#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/computer_name.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/little_endian.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/remote_pipe.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Fills a Unix socket address for `path`; fails with 206 when it does not fit.
bool MakeSocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) {
    SetLastSystemError(kErrorFilenameTooLong);
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The socket path of the local pipe `cp932_name`, or empty with the last error set.
// A creator makes the pipe folder; an opener does not need it (no folder, no pipe).
enum class PipeFolder { kCreate, kAsIs };
std::string SocketPath(std::string_view cp932_name, PipeFolder folder) {
  std::string file = ObjectFileName(cp932_name);
  if (file.empty()) {
    if (LastSystemError() != kErrorNoUnicodeTranslation)
      SetLastSystemError(kErrorInvalidName);
    return {};
  }
  return (folder == PipeFolder::kCreate ? FacilityPath(Facility::kPipes)
                                        : FacilityLocation(Facility::kPipes)) +
         "/" + file;
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns false with
// 1460 on time-out or the system error of poll. No deadline: ready at once.
bool WaitReady(int fd, short events, uint32_t timeout_ms, Clock::time_point start) {
  if (timeout_ms == 0) return true;
  for (;;) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
            .count();
    if (elapsed >= timeout_ms) {
      SetLastSystemError(kErrorTimeout);
      return false;
    }
    pollfd item{fd, events, 0};
    int rc = poll(&item, 1, static_cast<int>(timeout_ms - elapsed));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      SetLastSystemErrorFromErrno(errno);
      return false;
    }
  }
}

PipePeer LocalPeerOf(int fd, bool credentials = true) {
  PipePeer peer;
  if (!credentials) {
    peer.uid = static_cast<uint32_t>(-1);
    return peer;
  }
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    peer.uid = cred.uid;
    peer.pid = static_cast<uint32_t>(cred.pid);
  } else {
    // Unknown credentials must never pass for root.
    peer.uid = static_cast<uint32_t>(-1);
  }
  return peer;
}

// Opens (or creates, mode 0666) the lock file beside a socket. Opening an existing
// file without O_CREAT first keeps this working in a sticky folder that protects
// other users' files from O_CREAT opens.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) break;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);  // only the umask can have narrowed it; we own the file
      return fd;
    }
    if (errno != EEXIST) break;
  }
  SetLastSystemErrorFromErrno(errno);
  return -1;
}

// sendfile has no MSG_NOSIGNAL. Instead of masking SIGPIPE around every call (two
// more system calls per piece of a transfer), a thread that sends from files blocks
// SIGPIPE once and keeps it blocked; the SIGPIPE that a send to a closed peer raises
// is taken back right there, so none stays pending. This layer's writes never raise
// SIGPIPE anyway, so the thread loses nothing it could rely on.
void BlockSigpipeInThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  blocked = pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0;
}

void TakeBackSigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec now{0, 0};
  int rc;
  do {
    rc = sigtimedwait(&pipe_only, nullptr, &now);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Path parsing

namespace {

// ParsePipePath; a path with a host name other than "." takes a look at the registry
// for this computer's name and leaves it in *registry for the opener's next reads.
bool ParsePipePathKeepingRegistry(std::string_view path, PipeName* out,
                                  std::optional<RegistrySnapshot>* registry) {
  auto malformed = [] {
    SetLastSystemError(kErrorInvalidName);
    return false;
  };
  if (out == nullptr || path.size() < 2 || path[0] != '\\' || path[1] != '\\') {
    return malformed();
  }
  std::string_view rest = path.substr(2);
  size_t host_end = cp932::FindChar(rest, '\\');
  if (host_end == std::string_view::npos || host_end == 0) return malformed();
  std::string_view host = rest.substr(0, host_end);
  rest = rest.substr(host_end + 1);
  size_t pipe_end = cp932::FindChar(rest, '\\');
  if (pipe_end == std::string_view::npos ||
      !cp932::EqualsNoCase(rest.substr(0, pipe_end), "PIPE")) {
    return malformed();
  }
  std::string_view name = rest.substr(pipe_end + 1);
  if (name.empty() || name.find('\0') != std::string_view::npos) return malformed();

  PipeName parsed;
  parsed.name = std::string(name);
  if (host == ".") {
    parsed.local = true;
  } else {
    parsed.host = std::string(host);
    registry->emplace(RegistrySnapshot::Current());
    std::string own = ComputerName(**registry);
    parsed.local = !own.empty() && cp932::EqualsNoCase(host, own);
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace

bool ParsePipePath(std::string_view path, PipeName* out) {
  std::optional<RegistrySnapshot> registry;
  return ParsePipePathKeepingRegistry(path, out, &registry);
}

// ---------------------------------------------------------------------------------
// PipeStream

PipeStream::PipeStream(int fd, PipePeer peer) : fd_(fd), peer_(std::move(peer)) {}

PipeStream::~PipeStream() {
  if (fd_ >= 0) {
    if (held_size_ > 0) {
      // A deferred open request goes with them; alone it would say nothing.
      iovec parts[2] = {{open_request_.data(), open_request_.size()},
                        {held_, held_size_}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(fd_);
  }
}

bool PipeStream::ClearMetSendTimeout() {
  if (!send_timeout_set_ || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  const int met = errno;
  const timeval no_limit{0, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof no_limit) != 0) {
    errno = met;  // the send's own failure is the one reported
    return false;
  }
  send_timeout_set_ = false;
  return true;
}

bool PipeStream::Preload(const void* bytes, size_t n) {
  if (n == 0) return true;
  if (n > kMaxPreloaded || read_ahead_pos_ < read_ahead_end_) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  if (read_ahead_ == nullptr) {
    read_ahead_.reset(new (std::nothrow) unsigned char[kReadAhead]);
    if (read_ahead_ == nullptr) {
      SetLastSystemError(kErrorNotEnoughMemory);
      return false;
    }
  }
  std::memcpy(read_ahead_.get(), bytes, n);
  read_ahead_pos_ = 0;
  read_ahead_end_ = n;
  return true;
}

std::string_view PipeStream::Buffered() const {
  if (read_ahead_pos_ >= read_ahead_end_) return {};
  return {reinterpret_cast<const char*>(read_ahead_.get()) + read_ahead_pos_,
          read_ahead_end_ - read_ahead_pos_};
}

void PipeStream::DeferOpenAnswer(std::string open_request) {
  open_request_ = std::move(open_request);
  open_answer_pending_ = true;
  open_refused_ = false;
}

bool PipeStream::ReadOpenAnswer() {
  open_answer_pending_ = false;
  const uint32_t caller_timeout_ms = read_timeout_ms_;
  if (read_timeout_ms_ == 0 || read_timeout_ms_ > kOpenAnswerTimeoutMs) {
    read_timeout_ms_ = kOpenAnswerTimeoutMs;
  }
  // The answer has rarely arrived yet: poll first, then one receive, which often
  // takes the first bytes of the reply with it.
  unsigned char answer[4];
  const bool answered = (read_ahead_pos_ < read_ahead_end_ ||
                         WaitReady(fd_, POLLIN, read_timeout_ms_, Clock::now())) &&
                        Read(answer, sizeof answer, nullptr);
  read_timeout_ms_ = caller_timeout_ms;
  const uint32_t status = answered ? LoadLe32(answer) : kErrorBadNetPath;
  if (status == 0) return true;
  open_refused_ = true;
  SetLastSystemError(status);
  return false;
}

bool PipeStream::Read(void* buffer, size_t n, size_t* got) {
  size_t done = 0;
  if (got != nullptr) *got = 0;
  if (HasUnsent() && !Flush()) return false;
  if (open_answer_pending_ && !ReadOpenAnswer()) return false;
  auto* bytes = static_cast<unsigned char*>(buffer);
  const Clock::time_point start = Clock::now();
  while (done < n) {
    if (read_ahead_pos_ < read_ahead_end_) {
      size_t take = std::min(n - done, read_ahead_end_ - read_ahead_pos_);
      std::memcpy(bytes + done, read_ahead_.get() + read_ahead_pos_, take);
      read_ahead_pos_ += take;
      done += take;
      continue;
    }
    const bool small = n - done < kReadAhead;
    if (small && read_ahead_ == nullptr) {
      read_ahead_.reset(new (std::nothrow) unsigned char[kReadAhead]);
    }
    const bool ahead = small && read_ahead_ != nullptr;
    // With a time-out the receive is tried first and poll waits only when nothing is
    // there yet: a request that has arrived costs one system call, not two.
    const int flags = read_timeout_ms_ > 0 ? MSG_DONTWAIT : 0;
    ssize_t rc = ahead ? recv(fd_, read_ahead_.get(), kReadAhead, flags)
                       : recv(fd_, bytes + done, n - done, flags);
    if (rc > 0) {
      if (ahead) {
        read_ahead_pos_ = 0;
        read_ahead_end_ = static_cast<size_t>(rc);
      } else {
        done += static_cast<size_t>(rc);
      }
      continue;
    }
    if (rc == 0) {
      SetLastSystemError(kErrorBrokenPipe);
      break;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && read_timeout_ms_ > 0) {
      if (!WaitReady(fd_, POLLIN, read_timeout_ms_, start)) break;
      continue;
    }
    SetLastSystemErrorFromErrno(errno);
    break;
  }
  if (got != nullptr) *got = done;
  return done == n;
}

bool PipeStream::Write(const void* buffer, size_t n, size_t* written) {
  if (written != nullptr) *written = 0;
  // A deferred open request and held bytes go first, in the same send as the new ones.
  iovec parts[3] = {{open_request_.data(), open_request_.size()},
                    {held_, held_size_},
                    {const_cast<void*>(buffer), n}};
  const size_t earlier = open_request_.size() + held_size_;
  const size_t total = earlier + n;
  size_t done = 0;
  const Clock::time_point start = Clock::now();
  while (done < total) {
    iovec pending[3];
    int count = 0;
    size_t skip = done;
    for (const iovec& part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      pending[count].iov_base = static_cast<unsigned char*>(part.iov_base) + skip;
      pending[count].iov_len = part.iov_len - skip;
      skip = 0;
      ++count;
    }
    msghdr message{};
    message.msg_iov = pending;
    message.msg_iovlen = static_cast<size_t>(count);
    // With a time-out the send never blocks: it takes what room there is, and poll
    // waits for more only when there is none.
    const int flags = MSG_NOSIGNAL | (write_timeout_ms_ > 0 ? MSG_DONTWAIT : 0);
    ssize_t rc = sendmsg(fd_, &message, flags);
    if (rc >= 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && write_timeout_ms_ > 0) {
      if (!WaitReady(fd_, POLLOUT, write_timeout_ms_, start)) break;
      continue;
    }
    if (ClearMetSendTimeout()) continue;
    SetLastSystemErrorFromErrno(errno);
    break;
  }
  held_size_ = 0;
  open_request_.clear();
  const size_t own = done > earlier ? done - earlier : 0;
  if (written != nullptr) *written = own;
  if (done == total) return true;
  // A refused deferred open closes the connection, which fails the write; the
  // listener's answer says why.
  if (open_answer_pending_) {
    const uint32_t write_error = LastSystemError();
    if (!ReadOpenAnswer()) return false;
    SetLastSystemError(write_error);
  }
  return false;
}

bool PipeStream::WriteFileRange(const File& file, uint64_t offset, size_t n,
                                size_t* written) {
  if (written != nullptr) *written = 0;
  if (HasUnsent() && !Flush()) return false;
  if (file.descriptor() < 0) {
    SetLastSystemError(kErrorInvalidHandle);
    return false;
  }
  size_t done = 0;
  // A write time-out needs the poll-and-send path of Write; sendfile on this
  // blocking socket would wait without limit.
  bool copy = write_timeout_ms_ > 0;
  if (!copy) {
    BlockSigpipeInThisThread();
    off_t position = static_cast<off_t>(offset);
    while (done < n) {
      ssize_t rc = sendfile(fd_, file.descriptor(), &position, n - done);
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      if (rc == 0) {  // the file ends before the range does
        if (written != nullptr) *written = done;
        SetLastSystemError(kErrorHandleEof);
        return false;
      }
      if (errno == EINTR || ClearMetSendTimeout()) continue;
      if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
        copy = true;  // a file system without sendfile support: copy below
        break;
      }
      const int error = errno;
      if (error == EPIPE) TakeBackSigpipe();
      if (written != nullptr) *written = done;
      SetLastSystemErrorFromErrno(error);
      return false;
    }
  }
  if (copy) {
    unsigned char buffer[16384];
    while (done < n) {
      const size_t want = std::min(n - done, sizeof buffer);
      ssize_t rc =
          pread(file.descriptor(), buffer, want, static_cast<off_t>(offset + done));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        if (written != nullptr) *written = done;
        if (rc == 0) {
          SetLastSystemError(kErrorHandleEof);
        } else {
          SetLastSystemErrorFromErrno(errno);
        }
        return false;
      }
      size_t sent = 0;
      const bool ok = Write(buffer, static_cast<size_t>(rc), &sent);
      done += sent;
      if (!ok) {
        if (written != nullptr) *written = done;
        return false;
      }
    }
  }
  if (written != nullptr) *written = done;
  return true;
}

bool PipeStream::Hold(const void* buffer, size_t n) {
  if (held_size_ > 0 || n > kMaxHeld) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  std::memcpy(held_, buffer, n);
  held_size_ = n;
  return true;
}

bool PipeStream::Flush() {
  if (!HasUnsent()) return true;
  return Write(nullptr, 0, nullptr);
}

void PipeStream::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
}

bool PipeStream::WaitReadable(uint32_t wait_ms, bool* ready) {
  *ready = false;
  if (HasUnsent() && !Flush()) return false;
  if (open_answer_pending_ && !ReadOpenAnswer()) return false;
  if (read_ahead_pos_ < read_ahead_end_) {
    *ready = true;
    return true;
  }
  const Clock::time_point start = Clock::now();
  for (;;) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
            .count();
    if (elapsed >= wait_ms) return true;
    pollfd item{fd_, POLLIN, 0};
    int rc = poll(&item, 1, static_cast<int>(wait_ms - elapsed));
    if (rc > 0) {
      *ready = true;
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      SetLastSystemErrorFromErrno(errno);
      return false;
    }
  }
}

void PipeStream::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------
// PipeListener

struct PipeListener::State {
  std::string name;         // CP932 pipe name as given
  std::string key;          // object file name: the table key
  std::string socket_path;  // native path of the socket
  int listen_fd = -1;
  int lock_fd = -1;
  int wake_fd = -1;  // eventfd: Stop and delivered connections

  // Remote connections that have not yet sent their first bytes. Only the accepting
  // thread removes entries, so their descriptors stay valid while it polls them
  // outside the lock.
  struct Waiting {
    std::unique_ptr<PipeStream> stream;
    Clock::time_point deadline;
    bool evicted = false;      // shut down to make room; closed by the accepting thread
    bool mark_raised = false;  // the socket's low-water mark is above 1 byte
  };

  std::mutex mutex;  // guards delivered, waiting, the filter settings and stopped
  std::deque<std::unique_ptr<PipeStream>> delivered;
  std::deque<Waiting> waiting;
  RemoteAcceptFilter filter;  // prefix_bytes 0: remote connections go through at once
  bool stopped = false;
  bool remote_turn = false;  // Accept alternates when local and remote clients wait
  // The accepting thread is in (or about to enter) its poll: a delivery must wake it.
  // Otherwise it looks at the queues before it polls again, and the wake is saved.
  bool polling = false;
  bool local_credentials = true;  // Accept asks a local client's uid and pid
  // Accepts left that poll before they accept (see Accept).
  static constexpr int kDirectAcceptSkips = 8;
  int direct_accept_skips = 0;
  // Remote connections taken without a look for a local client (see Accept): after a
  // look found none, the next few delivered ones are taken at once, so a stream of
  // remote requests pays no poll each, and a local client that comes waits behind at
  // most kLocalLookSkips + 1 of them.
  static constexpr int kLocalLookSkips = 3;
  int local_look_skips = 0;

  ~State() {
    if (listen_fd >= 0) {
      close(listen_fd);
      unlink(socket_path.c_str());
    }
    // The lock file stays: unlinking it could let two creators lock two different files.
    if (lock_fd >= 0) close(lock_fd);
    if (wake_fd >= 0) close(wake_fd);
  }
};

namespace {

// This process's listeners by object file name, for DeliverRemoteConnection.
std::mutex g_table_mutex;
std::map<std::string, PipeListener::State*>& ListenerTable() {
  static auto* table = new std::map<std::string, PipeListener::State*>();
  return *table;
}

void Wake(int wake_fd) {
  uint64_t one = 1;
  ssize_t rc;
  do {
    rc = write(wake_fd, &one, sizeof(one));
  } while (rc < 0 && errno == EINTR);
  // EAGAIN means the counter is already huge: the listener is awake anyway.
}

}  // namespace

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeListener::~PipeListener() {
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    auto& table = ListenerTable();
    auto it = table.find(state_->key);
    if (it != table.end() && it->second == state_.get()) table.erase(it);
  }
  state_.reset();
}

std::unique_ptr<PipeListener> PipeListener::Create(std::string_view cp932_pipe_path) {
  PipeName parsed;
  if (!ParsePipePath(cp932_pipe_path, &parsed)) return nullptr;
  if (!parsed.local) {
    SetLastSystemError(kErrorInvalidName);  // instances are only made on this computer
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->name = parsed.name;
  state->key = ObjectFileName(parsed.name);
  state->socket_path = SocketPath(parsed.name, PipeFolder::kCreate);
  if (state->socket_path.empty()) return nullptr;
  sockaddr_un address;
  if (!MakeSocketAddress(state->socket_path, &address)) return nullptr;

  state->lock_fd = OpenLockFile(state->socket_path + ".lock");
  if (state->lock_fd < 0) return nullptr;
  struct flock lock_range {};
  lock_range.l_type = F_WRLCK;
  lock_range.l_whence = SEEK_SET;
  if (fcntl(state->lock_fd, F_OFD_SETLK, &lock_range) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      SetLastSystemError(kErrorPipeBusy);
    } else {
      SetLastSystemErrorFromErrno(errno);
    }
    return nullptr;
  }
  // We hold the lock: any socket file left here belongs to a dead instance.
  if (unlink(state->socket_path.c_str()) != 0 && errno != ENOENT) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  // Non-blocking, so that Accept can take a waiting client without a poll first.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    SetLastSystemErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  state->listen_fd = fd;  // from here on the destructor unlinks the socket
  if (chmod(state->socket_path.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    ListenerTable()[state->key] = state.get();
  }
  return std::unique_ptr<PipeListener>(new PipeListener(std::move(state)));
}

namespace {

// The socket wakes poll only once `bytes` are there (or the peer is gone). Linux
// grows the receive buffer as needed for a large mark.
bool SetReceiveLowWater(int fd, size_t bytes) {
  int value = static_cast<int>(bytes);
  return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

// Whether the first message of a waiting remote connection has arrived: its prefix
// and, when the filter names a length field, the bytes that field announces (an
// announced length beyond the filter's maximum counts as arrived: the reader rejects
// it at once). Bytes the network listener already took off the socket with the
// handshake (the stream's read-ahead) count first. A peer that closed or failed counts
// as arrived too (the reader sees that at once). Otherwise moves the socket's
// low-water mark to what is still missing, so that poll wakes only when it is
// complete, and sets *mark_raised. Reads nothing off the socket. `revents`: what a
// poll just reported for the socket, or -1 to look now.
bool FirstMessageArrived(const PipeStream& stream, const RemoteAcceptFilter& filter,
                         int revents, bool* mark_raised) {
  const int fd = stream.fd();
  const std::string_view taken = stream.Buffered();
  // The message's whole length once its prefix is known; 0 before.
  auto wanted_after = [&filter](const unsigned char* prefix) -> size_t {
    if (!filter.has_length) return filter.prefix_bytes;
    const uint32_t length = LoadLe32(prefix + filter.length_offset);
    if (length > filter.max_length) return 0;  // arrived: the reader refuses it
    return filter.prefix_bytes + length;
  };
  // The whole length, when the taken bytes tell it already.
  size_t taken_wanted = 0;
  if (!taken.empty() && taken.size() >= filter.prefix_bytes) {
    taken_wanted = wanted_after(reinterpret_cast<const unsigned char*>(taken.data()));
    if (taken_wanted == 0 || taken.size() >= taken_wanted) return true;  // no call
  }
  if (revents < 0) {
    pollfd item{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&item, 1, 0) < 0) return false;
    revents = item.revents;
  }
  if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  auto raise_mark = [&](size_t bytes) {
    if (!SetReceiveLowWater(fd, bytes)) return false;
    *mark_raised = true;
    return true;
  };
  if (!(revents & POLLIN)) {
    // Bytes were taken already, and the rest has not come: wait for what is missing.
    if (taken_wanted > 0) {
      raise_mark(taken_wanted - taken.size());
    } else if (!taken.empty()) {
      raise_mark(filter.prefix_bytes - taken.size());
    }
    return false;
  }
  // One look usually sees a whole small request; the queue's length is asked for
  // only when the message is longer than this.
  unsigned char head[512];
  static_assert(sizeof head >= 2 * RemoteAcceptFilter::kMaxPrefixBytes);
  const size_t before = std::min(taken.size(), RemoteAcceptFilter::kMaxPrefixBytes);
  if (before > 0) std::memcpy(head, taken.data(), before);
  ssize_t got = recv(fd, head + before, sizeof head - before, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (got == 0) return true;
  // `seen`: bytes of the message known so far, taken ones included.
  const size_t seen = taken.size() + static_cast<size_t>(got);
  if (before + static_cast<size_t>(got) < filter.prefix_bytes) {
    raise_mark(filter.prefix_bytes - taken.size());
    return false;
  }
  const size_t wanted = wanted_after(head);
  if (wanted == 0 || seen >= wanted) return true;
  if (before + static_cast<size_t>(got) == sizeof head) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0) return true;  // let the reader find out
    if (taken.size() + static_cast<size_t>(available) >= wanted) return true;
  }
  return !raise_mark(wanted - taken.size());  // no mark: poll would spin, so hand over
}

}  // namespace

void PipeListener::SetRemoteAcceptFilter(const RemoteAcceptFilter& filter) {
  RemoteAcceptFilter checked = filter;
  checked.prefix_bytes =
      std::min(checked.prefix_bytes, RemoteAcceptFilter::kMaxPrefixBytes);
  if (checked.has_length && checked.length_offset + 4 > checked.prefix_bytes) {
    checked.has_length = false;  // the field must lie inside the prefix
  }
  if (checked.wait_ms == 0) checked.wait_ms = 1;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->filter = checked;
}

std::unique_ptr<PipeStream> PipeListener::Accept() {
  State& s = *state_;
  std::vector<pollfd> items;
  for (;;) {
    items.clear();
    items.push_back({s.listen_fd, POLLIN, 0});
    items.push_back({s.wake_fd, POLLIN, 0});
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.stopped) {
        SetLastSystemError(kErrorOperationAborted);
        return nullptr;
      }
      if (!s.delivered.empty()) {
        // Without waiting connections to look at, a recent look that found no local
        // client stands for a few more turns.
        const bool skip_look = s.waiting.empty() && s.local_look_skips > 0;
        if (s.remote_turn || skip_look) {
          if (!s.remote_turn) --s.local_look_skips;
          s.remote_turn = false;
          auto stream = std::move(s.delivered.front());
          s.delivered.pop_front();
          return stream;
        }
        timeout_ms = 0;  // only look whether a local client waits as well
      } else if (s.waiting.empty()) {
        // No remote client to weigh against: a local one that waits already is
        // taken at once, without a poll (under load the listen queue is rarely
        // empty). When the queue was found empty, the next few accepts poll first
        // instead, so an idle pipe pays no failing call per client.
        if (s.direct_accept_skips > 0) {
          --s.direct_accept_skips;
        } else {
          int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            s.remote_turn = true;
            s.local_look_skips = 0;
            return std::make_unique<PipeStream>(fd, LocalPeerOf(fd, s.local_credentials));
          }
          s.direct_accept_skips = State::kDirectAcceptSkips;
        }
      }
      const auto now = Clock::now();
      for (const State::Waiting& entry : s.waiting) {
        items.push_back({entry.stream->fd(), POLLIN | POLLRDHUP, 0});
        if (timeout_ms == 0) continue;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(entry.deadline - now)
                .count();
        int left_ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        if (timeout_ms < 0 || left_ms < timeout_ms) timeout_ms = left_ms;
      }
      s.polling = true;
    }
    int rc = poll(items.data(), items.size(), timeout_ms);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.polling = false;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      return nullptr;
    }
    if (items[1].revents & POLLIN) {
      uint64_t count;
      // Drains the counter; the queue and the flag are checked at the loop's top.
      if (read(s.wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN) {
        SetLastSystemErrorFromErrno(errno);
        return nullptr;
      }
    }
    if (items[0].revents & (POLLERR | POLLNVAL)) {
      SetLastSystemError(kErrorBadPipe);
      return nullptr;
    }
    if (items[0].revents & POLLIN) {
      int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.remote_turn = true;    // a remote client that waits goes next
        s.local_look_skips = 0;  // and locals are looked for at every turn again
        return std::make_unique<PipeStream>(fd, LocalPeerOf(fd, s.local_credentials));
      }
      // A client that gave up between poll and accept is no failure of ours.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        SetLastSystemErrorFromErrno(errno);
        return nullptr;
      }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) continue;  // reported at the loop's top
    // Waiting remote connections whose first bytes came move to the delivered queue,
    // in the order they became ready; those out of time are closed. Entries are
    // matched by descriptor: only this thread removes them, so a polled descriptor
    // still belongs to its entry.
    const auto now = Clock::now();
    for (auto it = s.waiting.begin(); it != s.waiting.end();) {
      const int fd = it->stream->fd();
      bool signalled = false;
      int revents = -1;
      for (size_t i = 2; i < items.size(); ++i) {
        if (items[i].fd == fd) {
          signalled = items[i].revents != 0;
          revents = items[i].revents;
          break;
        }
      }
      if (it->evicted) {
        it = s.waiting.erase(it);
      } else if (signalled &&
                 FirstMessageArrived(*it->stream, s.filter, revents, &it->mark_raised)) {
        if (it->mark_raised) SetReceiveLowWater(fd, 1);
        s.delivered.push_back(std::move(it->stream));
        it = s.waiting.erase(it);
      } else if (now >= it->deadline) {
        it = s.waiting.erase(it);  // closes the silent connection
      } else {
        ++it;
      }
    }
    if (!s.delivered.empty()) {
      // The poll found no local client: the next remote turns need not look.
      s.local_look_skips = State::kLocalLookSkips;
      s.remote_turn = false;
      auto stream = std::move(s.delivered.front());
      s.delivered.pop_front();
      return stream;
    }
  }
}

void PipeListener::SetLocalPeerCredentials(bool wanted) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->local_credentials = wanted;
}

void PipeListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
  }
  Wake(state_->wake_fd);
}

const std::string& PipeListener::name() const { return state_->name; }

// ---------------------------------------------------------------------------------
// Client side and network hand-over

std::unique_ptr<PipeStream> OpenPipeStream(std::string_view cp932_pipe_path,
                                           PipeOpenMode mode) {
  PipeName parsed;
  std::optional<RegistrySnapshot> registry;
  if (!ParsePipePathKeepingRegistry(cp932_pipe_path, &parsed, &registry)) return nullptr;
  if (!parsed.local) return OpenRemotePipe(parsed, mode, registry ? &*registry : nullptr);
  std::string path = SocketPath(parsed.name, PipeFolder::kAsIs);
  if (path.empty()) return nullptr;
  sockaddr_un address;
  if (!MakeSocketAddress(path, &address)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  // A blocking connect waits while the listen queue is full: the busy-pipe wait.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    close(fd);
    // No socket, or a socket nobody listens on (left by a crashed server): no pipe.
    if (error == ENOENT || error == ECONNREFUSED) {
      SetLastSystemError(kErrorFileNotFound);
    } else {
      SetLastSystemErrorFromErrno(error);
    }
    return nullptr;
  }
  // The opener's peer is the serving process; nobody asks for its credentials.
  return std::make_unique<PipeStream>(fd, PipePeer{});
}

uint32_t DeliverRemoteConnection(std::string_view cp932_pipe_name,
                                 std::unique_ptr<PipeStream> stream,
                                 std::unique_ptr<PipeStream>* refused) {
  auto refuse = [&](uint32_t code) {
    if (refused != nullptr) *refused = std::move(stream);
    SetLastSystemError(code);
    return code;
  };
  auto no_pipe = [&] { return refuse(kErrorFileNotFound); };
  std::string key = ObjectFileName(cp932_pipe_name);
  if (key.empty() || stream == nullptr) return no_pipe();
  std::lock_guard<std::mutex> table_lock(g_table_mutex);
  auto& table = ListenerTable();
  auto it = table.find(key);
  if (it == table.end()) return no_pipe();
  PipeListener::State& s = *it->second;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return no_pipe();
    const bool filtered = s.filter.prefix_bytes > 0;
    // An opener that sent its first message with the handshake has nothing left to
    // wait for: it is queued as delivered at once. One look, without a poll first.
    bool mark_raised = false;
    const bool arrived =
        filtered && FirstMessageArrived(*stream, s.filter, POLLIN, &mark_raised);
    if (arrived && mark_raised) SetReceiveLowWater(stream->fd(), 1);
    if (arrived) {
      // Served in turn, but not without limit.
      size_t queued = s.delivered.size();
      for (const auto& entry : s.waiting) queued += !entry.evicted;
      if (queued >= PipeListener::kMaxWaitingRemote) return refuse(kErrorPipeBusy);
    } else if (filtered) {
      // One remote address may hold only a small share of the waiting places: a
      // new connection from an address that holds its share pushes out that
      // address's oldest one still waiting (so a burst of real clients is never
      // refused, and a flood only costs its own sender). The entry is shut down
      // here and closed by the accepting thread, which alone removes entries.
      // Those whose message has come meanwhile do not count; they are looked at
      // only when the address's waiting connections could fill its share.
      size_t live = 0;
      size_t same_address = 0;
      for (const auto& entry : s.waiting) {
        if (entry.evicted) continue;
        ++live;
        same_address += entry.stream->peer().address == stream->peer().address;
      }
      PipeListener::State::Waiting* oldest = nullptr;
      if (same_address >= PipeListener::kMaxWaitingRemotePerAddress) {
        same_address = 0;
        for (auto& entry : s.waiting) {
          if (entry.evicted || entry.stream->peer().address != stream->peer().address ||
              FirstMessageArrived(*entry.stream, s.filter, -1, &entry.mark_raised)) {
            continue;
          }
          if (oldest == nullptr) oldest = &entry;
          ++same_address;
        }
      }
      if (same_address >= PipeListener::kMaxWaitingRemotePerAddress) {
        oldest->evicted = true;
        oldest->stream->Shutdown();
        --live;
      } else if (live >= PipeListener::kMaxWaitingRemote) {
        return refuse(kErrorPipeBusy);
      }
    }
    // The opener hears "opened" before the listener can take the connection, so
    // nothing a serving side writes at once (the file transfer) can overtake it.
    const unsigned char opened[4] = {0, 0, 0, 0};
    if (arrived) {
      // The opener reads this answer only with its reply: held back (MSG_MORE), it
      // leaves in one segment with the reply's first bytes, or at the close.
      if (send(stream->fd(), opened, sizeof opened, MSG_NOSIGNAL | MSG_MORE) !=
          static_cast<ssize_t>(sizeof opened)) {
        return refuse(SystemErrorFromErrno(errno));
      }
    } else {
      size_t written = 0;
      if (!stream->Write(opened, sizeof opened, &written))
        return refuse(LastSystemError());
    }
    // A waiting connection wakes the accepting thread with its first bytes; a
    // message still incomplete then raises the socket's low-water mark.
    if (filtered && !arrived) {
      s.waiting.push_back({std::move(stream),
                           Clock::now() + std::chrono::milliseconds(s.filter.wait_ms),
                           false, mark_raised});
    } else {
      s.delivered.push_back(std::move(stream));
    }
    if (s.polling) Wake(s.wake_fd);
  }
  return kErrorSuccess;
}

}  // namespace orv::platform
