// Close and log-off requests of a process.
//
// On Linux a program is asked to close by SIGTERM, SIGINT or SIGHUP (the design's
// close and log-off). A CloseRequestWatcher turns each of these signals into a call
// of its handler on a thread of its own, where the handler may block, talk to pipes
// and take locks, which a signal handler may not.
//
// At most one watcher exists per process (signal dispositions are process-wide).
// Started programs inherit nothing of it: the caught signals return to their default
// action in a new program.
//
// Thread safety: Start and the destructor belong to one owner thread; the handler runs
// on the watcher's thread, one call at a time, in the order the signals arrived.
#ifndef ORVALLINE_PLATFORM_CLOSE_REQUEST_H_
#define ORVALLINE_PLATFORM_CLOSE_REQUEST_H_

#include <functional>
#include <memory>
#include <thread>

namespace orv::platform {

class CloseRequestWatcher {
 public:
  using Handler = std::function<void(int signal_number)>;

  // Catches SIGTERM, SIGINT and SIGHUP and starts the watch thread. nullptr with the
  // system error when the thread or its wake-up pipe cannot be made, or with 183 when
  // a watcher exists already.
  static std::unique_ptr<CloseRequestWatcher> Start(Handler handler);

  // Restores the default actions of the three signals, then ends the thread after a
  // handler call in progress has returned.
  ~CloseRequestWatcher();
  CloseRequestWatcher(const CloseRequestWatcher&) = delete;
  CloseRequestWatcher& operator=(const CloseRequestWatcher&) = delete;

 private:
  CloseRequestWatcher(Handler handler, int read_fd, int write_fd);
  void Run();

  Handler handler_;
  int read_fd_;
  int write_fd_;
  std::thread thread_;
};

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_CLOSE_REQUEST_H_
