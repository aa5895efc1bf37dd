// Rate limit for repeated events: the first event of a kind from one source (a remote
// address, say) is written, further ones within the window are only counted, and once
// the window has passed one summary event tells how many were left out.
//
// A kind is the triple (event kind, event code, key); the caller chooses the key, for
// example a topic and the remote address. Summaries are written by the next Write or
// Flush after a window ends, so a flood that stops is still summed up as soon as any
// event comes (and at Flush, which the owner calls at shutdown).
//
// Memory: one entry per kind whose window is open, at most kMaxOpenKinds; when that
// many are open, further new kinds are written without being tracked.
//
// Thread safety: all members may be called from any thread (one internal mutex; the
// sink is called under it, so it must not call back into the limiter).
#ifndef ORVALLINE_COMMON_EVENT_LIMITER_H_
#define ORVALLINE_COMMON_EVENT_LIMITER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace orv {

class RepeatedEventLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one event; by default WriteEventText of the process's reporter.
  using Sink = std::function<void(uint32_t kind, uint32_t code, std::string_view text)>;

  static constexpr std::chrono::seconds kDefaultWindow{60};
  static constexpr size_t kMaxOpenKinds = 4096;

  explicit RepeatedEventLimiter(Clock::duration window = kDefaultWindow,
                                Sink sink = nullptr);

  // Writes `text` unless an event of the same kind was written less than a window
  // ago; then it is counted for the summary. True when it was written.
  bool Write(uint32_t kind, uint32_t code, std::string_view key, std::string_view text,
             Clock::time_point now = Clock::now());
  // Writes the summaries of windows that have ended by `now` and forgets them.
  void Flush(Clock::time_point now = Clock::now());
  // Writes every pending summary, ended or not (for shutdown).
  void FlushAll();

 private:
  struct Open {
    Clock::time_point window_end;
    uint64_t suppressed = 0;
  };
  using KindKey = std::tuple<uint32_t, uint32_t, std::string>;

  void FlushLocked(Clock::time_point now, bool all);
  void WriteSummary(const KindKey& kind, uint64_t suppressed);

  const Clock::duration window_;
  Sink sink_;
  std::mutex mutex_;
  std::map<KindKey, Open> open_;
  Clock::time_point next_end_ = Clock::time_point::max();  // earliest window end
};

// The server's limiter for warnings about remote clients (process-wide, written
// through the process's event reporter).
RepeatedEventLimiter& RemoteWarningLimiter();

}  // namespace orv

#endif  // ORVALLINE_COMMON_EVENT_LIMITER_H_
