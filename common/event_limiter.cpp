/*
 * Passes the first event of each (kind, code, key) triple to the sink and counts any repeats until
 * that triple's window ends. Write and Flush both begin with FlushLocked, which writes a summary
 * for each ended window that had repeats and then forgets that window. next_end_ holds the
 * earliest open window end, so most calls skip the walk over open_. Every public method holds
 * mutex_, and the sink runs under that lock.
 */
#include "common/event_limiter.h"

#include <algorithm>

#include "common/event_report.h"
#include "platform/cp932.h"

namespace orv {

RepeatedEventLimiter::RepeatedEventLimiter(Clock::duration window, Sink sink)
    : window_(window), sink_(std::move(sink)) {
  // A null sink is replaced with the process reporter's WriteEventText, so sink_ is never empty
  // when it is called.
  if (!sink_) {
    sink_ = [](uint32_t kind, uint32_t code, std::string_view text) {
      WriteEventText(kind, code, text);
    };
  }
}

bool RepeatedEventLimiter::Write(uint32_t kind, uint32_t code, std::string_view key,
                                 std::string_view text, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Flushing before the lookup lets an ended window of this same triple be summarised and erased
  // first. For example, after 999 repeats, a Write at t0+61s emits the summary and then opens a
  // new window.
  FlushLocked(now, false);
  KindKey id{kind, code, std::string(key)};
  auto found = open_.find(id);
  if (found != open_.end()) {
    ++found->second.suppressed;
    return false;
  }
  // When open_ is full, a new triple is still written but is not tracked, so each of its repeats
  // is written too.
  if (open_.size() < kMaxOpenKinds) {
    const auto end = now + window_;
    open_.emplace(std::move(id), Open{end, 0});
    next_end_ = std::min(next_end_, end);
  }
  sink_(kind, code, text);
  return true;
}

void RepeatedEventLimiter::Flush(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(now, false);
}

void RepeatedEventLimiter::FlushAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(Clock::time_point::max(), true);
}

void RepeatedEventLimiter::FlushLocked(Clock::time_point now, bool all) {
  // For example, with one window ending at t0+60s, a Flush at t0+59s returns here without walking
  // open_.
  if (!all && now < next_end_) return;  // nothing has ended yet: no walk
  // next_end_ is rebuilt from the windows that survive the walk and stays at max when none remain.
  next_end_ = Clock::time_point::max();
  for (auto it = open_.begin(); it != open_.end();) {
    if (all || now >= it->second.window_end) {
      if (it->second.suppressed > 0) WriteSummary(it->first, it->second.suppressed);
      it = open_.erase(it);
    } else {
      next_end_ = std::min(next_end_, it->second.window_end);
      ++it;
    }
  }
}

void RepeatedEventLimiter::WriteSummary(const KindKey& kind, uint64_t suppressed) {
  // The CP932 texts are converted once, on first use.
  static const std::string kLead = cp932::FromUtf8("同じ警告が繰り返されたため、");
  static const std::string kTail = cp932::FromUtf8(" 件の記録を省略しました。");
  std::string text = kLead + std::to_string(suppressed) + kTail;
  text += " (" + std::to_string(std::get<1>(kind)) + ", " + std::get<2>(kind) + ")";
  sink_(std::get<0>(kind), std::get<1>(kind), text);
}

RepeatedEventLimiter& RemoteWarningLimiter() {
  // The limiter is never deleted, so it is never destroyed during static teardown.
  static auto* limiter = new RepeatedEventLimiter();
  return *limiter;
}

}  // namespace orv
