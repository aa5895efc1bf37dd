// The one way the agent's lists remove entries whose thread may wait for AgentLock:
// application process watches, update downloads and updater watches.
//
// A thread never waits for AgentLock while someone who holds it waits for that thread.
// Each entry has a phase that its thread and a remover change atomically:
// - a thread that has something to hand over (its process ended) moves its entry from
//   "watching" to "handing over" (BeginHandOver) before it takes the lock;
// - a remover, holding the lock, moves it from "watching" to "stopped", signals the
//   end event and waits for the thread, which is sure to end without the lock;
// - when the remover finds the entry handing over (its thread is blocked on the lock
//   the remover holds), or when the thread removes its own entry, the entry is only
//   taken out of the list and retired; its thread, which then finds itself gone, is
//   joined once it has finished (at the next Start or Remove, or in StopAll).
// A download thread never begins a hand-over: only its own thread (RemoveOwn) and
// StopAll, which waits after releasing the lock, remove a download.
//
// Ownership: a WatchEntries owns its entries, listed and retired; each entry owns its
// thread and end event. Thread safety: every member except StopAll and the destructor
// is called with AgentLock held; those run without it and take it themselves.
#ifndef ORVALLINE_LOCAL_WATCH_ENTRIES_H_
#define ORVALLINE_LOCAL_WATCH_ENTRIES_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "local/agent_lock.h"
#include "platform/process.h"  // EndEvent
#include "platform/system_error.h"

namespace orv {
class DumpWriter;
}

namespace orv::local {

// What an entry's thread is doing, as far as removal is concerned.
enum WatchPhase : int {
  kWatching,     // the thread waits for its process or its end event, or works
  kHandingOver,  // the thread has something to hand over and takes (or waits for) the
                 // lock
  kStopped,      // a remover asked the thread to end; it ends without the lock
};

// The part every entry shares. Derive list entries from it.
struct WatchEntry {
  WatchEntry();
  virtual ~WatchEntry();  // joins a thread that is still running
  WatchEntry(const WatchEntry&) = delete;
  WatchEntry& operator=(const WatchEntry&) = delete;

  // Thread side, without the lock: true when the thread may now take AgentLock and
  // hand over; false when a remover has stopped it (it then ends without the lock).
  bool BeginHandOver() { return Move(kWatching, kHandingOver); }
  bool IsHandingOver() const { return phase.load() == kHandingOver; }

  // The values the state dump shows for the thread ("監視スレッド") and the end event
  // ("終了イベント"): the low 32 bits of the native handle, 0 when there is none.
  uint32_t ThreadValue() const;
  uint32_t EventValue() const;

  // Signalled by a remover and at shutdown; may be closed by the thread itself once it
  // hands over (under the lock).
  std::unique_ptr<platform::EndEvent> end_event;
  std::thread thread;
  std::atomic<int> phase{kWatching};
  std::atomic<bool> finished{false};  // the thread's last step

 private:
  friend class WatchEntriesBase;
  bool Move(int from, int to) { return phase.compare_exchange_strong(from, to); }
};

// Writes the lines every watch entry shows in the state dump: "サービス" (the lock
// that guards the entry), "監視スレッド" and "終了イベント".
void DumpWatchFields(DumpWriter& dump, const AgentLock& lock, const WatchEntry& entry);

// The protocol itself, on entries of any type derived from WatchEntry.
class WatchEntriesBase {
 protected:
  // Creates the end event and the thread of `entry` running `work`, then marks the
  // entry finished. False with the thread's last system error (the entry has no
  // thread) when either cannot be created.
  static bool StartThread(WatchEntry& entry, std::function<void()> work);
  // True when the caller must wait for the thread of an entry just taken out of its
  // list: it is not the caller's own thread and was not handing over (it has been
  // asked to stop and its end event signalled).
  static bool StopForJoin(WatchEntry& entry);
  // Moves an entry that is about to be waited for at shutdown to "stopped" and
  // signals it.
  static void StopForShutdown(WatchEntry& entry);
  // True when a retired entry's thread has finished and is not the caller.
  static bool CanJoin(const WatchEntry& entry);
};

template <typename Entry>
class WatchEntries : private WatchEntriesBase {
 public:
  using List = std::vector<std::unique_ptr<Entry>>;

  // `lock` must outlive the list.
  explicit WatchEntries(AgentLock& lock) : lock_(lock) {}
  ~WatchEntries() { StopAll(); }
  WatchEntries(const WatchEntries&) = delete;
  WatchEntries& operator=(const WatchEntries&) = delete;

  const List& listed() const { return listed_; }
  AgentLock& lock() const { return lock_; }
  // Threads taken out of the list but not joined yet (for tests).
  size_t PendingThreads() const { return retired_.size(); }

  // Appends `entry` and runs `work` on its new thread. The thread reaches the list
  // only under AgentLock, which the caller holds, so it sees the entry complete.
  // False with the thread's last system error (nothing added) when the end event or
  // the thread cannot be created.
  bool Start(std::unique_ptr<Entry> entry, std::function<void(Entry&)> work) {
    JoinFinished();
    Entry* started = entry.get();
    try {
      listed_.reserve(listed_.size() + 1);
      retired_.reserve(retired_.size() + listed_.size() + 1);
    } catch (const std::bad_alloc&) {
      platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
      return false;
    }
    if (!StartThread(*started, [started, work = std::move(work)] { work(*started); }))
      return false;
    listed_.push_back(std::move(entry));
    return true;
  }

  // Takes `entry` out of the list and stops its thread; returns once the thread has
  // ended, unless it is the caller's own thread or is handing over at this moment
  // (the entry is then retired). Nothing happens for an entry that is not listed.
  void Remove(const Entry* entry) {
    JoinFinished();
    std::unique_ptr<Entry> taken = TakeOut(entry);
    if (!taken) return;
    if (StopForJoin(*taken)) {
      if (taken->thread.joinable()) taken->thread.join();
      return;  // the entry, its event and whatever it owns are closed here
    }
    retired_.push_back(std::move(taken));
  }

  // Called by the thread of `entry`: takes its own entry out of the list (it is
  // joined once it has finished). False when it is gone already.
  bool RemoveOwn(const Entry* entry) {
    std::unique_ptr<Entry> taken = TakeOut(entry);
    if (!taken) return false;
    retired_.push_back(std::move(taken));
    return true;
  }

  bool Listed(const Entry* entry) const {
    return std::any_of(listed_.begin(), listed_.end(),
                       [&](const auto& candidate) { return candidate.get() == entry; });
  }

  // Stops every thread and waits for all of them; the list is empty afterwards.
  // Call without AgentLock held: threads that are handing over take the lock, find
  // themselves gone and end.
  void StopAll() {
    List stopping;
    {
      std::lock_guard<AgentLock> guard(lock_);
      stopping = std::move(listed_);
      listed_.clear();
      for (auto& entry : retired_) stopping.push_back(std::move(entry));
      retired_.clear();
      for (auto& entry : stopping) StopForShutdown(*entry);
    }
    for (auto& entry : stopping) {
      if (entry->thread.joinable()) entry->thread.join();
    }
  }

 private:
  std::unique_ptr<Entry> TakeOut(const Entry* entry) {
    auto it = std::find_if(listed_.begin(), listed_.end(), [&](const auto& candidate) {
      return candidate.get() == entry;
    });
    if (it == listed_.end()) return nullptr;
    std::unique_ptr<Entry> taken = std::move(*it);
    listed_.erase(it);
    return taken;
  }

  void JoinFinished() {
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (CanJoin(**it)) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }

  AgentLock& lock_;
  List listed_;
  List retired_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_WATCH_ENTRIES_H_
