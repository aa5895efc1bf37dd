/*
 * Turns the close signals into handler calls on a worker thread through a pipe. The signal handler
 * only writes the signal number as one byte into the pipe whose write end is published in
 * g_signal_write_fd. Run reads those bytes in order and calls the handler for each one. It stops
 * at kStopByte, on end of file or on a read error. The same global slot admits one watcher at a
 * time: Start claims it by compare-and-swap, and the destructor releases it.
 */
#include "platform/close_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/system_error.h"

namespace orv::platform {
namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Byte written by the destructor to end the thread; signal numbers are below it.
constexpr unsigned char kStopByte = 0xFF;

// Write end of the running watcher's pipe, -1 when there is none.
std::atomic<int> g_signal_write_fd{-1};

// Runs in signal context, so it only loads the atomic and calls write. errno is saved and restored
// so the interrupted code does not see it changed.
void OnCloseSignal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

void SetCloseSignalAction(void (*action)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, slow system calls interrupted by these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int signal_number : kCloseSignals) sigaction(signal_number, &sa, nullptr);
}

}  // namespace

std::unique_ptr<CloseRequestWatcher> CloseRequestWatcher::Start(Handler handler) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return nullptr;
  }
  int expected = -1;
  // Claims the global slot. When another watcher already holds it, both new pipe ends are closed
  // and 183 is reported.
  if (!g_signal_write_fd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    SetLastSystemError(kErrorAlreadyExists);
    return nullptr;
  }
  std::unique_ptr<CloseRequestWatcher> watcher(
      new CloseRequestWatcher(std::move(handler), fds[0], fds[1]));
  try {
    watcher->thread_ = std::thread([w = watcher.get()] { w->Run(); });
  } catch (...) {
    // If creating the thread throws, the slot is released. The watcher's destructor then finds no
    // joinable thread and only closes the pipe.
    g_signal_write_fd.store(-1);
    SetLastSystemError(kErrorNotEnoughMemory);
    return nullptr;  // the destructor closes the pipe
  }
  SetCloseSignalAction(OnCloseSignal);
  return watcher;
}

CloseRequestWatcher::CloseRequestWatcher(Handler handler, int read_fd, int write_fd)
    : handler_(std::move(handler)), read_fd_(read_fd), write_fd_(write_fd) {}

CloseRequestWatcher::~CloseRequestWatcher() {
  if (thread_.joinable()) {
    // The default actions are restored and the slot is cleared before the stop byte is written, so
    // later signals no longer write into this pipe.
    SetCloseSignalAction(SIG_DFL);
    g_signal_write_fd.store(-1);
    unsigned char stop = kStopByte;
    ssize_t ignored = write(write_fd_, &stop, 1);
    (void)ignored;
    thread_.join();
  }
  close(read_fd_);
  close(write_fd_);
}

void CloseRequestWatcher::Run() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t got = read(read_fd_, &byte, 1);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || byte == kStopByte) return;
    if (handler_) handler_(static_cast<int>(byte));
  }
}

}  // namespace orv::platform
