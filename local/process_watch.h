// ProcessWatchList: one watch thread per registered application process. A watch
// thread waits (pidfd and an end event, platform/process.h) until its process ends or
// it is asked to stop; when the process ends, it takes AgentLock and hands the end
// over to the agent through the end handler, which removes the process everywhere
// (ProcessEnded), this list included.
//
// Ownership: the list is owned by AgentContext; each entry owns its thread and its
// end event. Thread safety: every member except the destructor is called with
// AgentLock held; the destructor runs without it (it takes it itself).
//
// A process that has ended before its thread could open it (no process has its id
// any more) is handed over like one that ends later. Only a process that exists but
// may not be watched keeps its entry, without a running thread, until it is removed.
//
// Entries are removed as local/watch_entries.h describes: removal never waits for a
// thread that is waiting for AgentLock.
#ifndef ORVALLINE_LOCAL_PROCESS_WATCH_H_
#define ORVALLINE_LOCAL_PROCESS_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error_codes.h"
#include "local/watch_entries.h"

namespace orv {
class DumpWriter;
}

namespace orv::local {

// Called by a watch thread, with AgentLock held, when its process has ended.
using ProcessEndedHandler = std::function<void(uint32_t process_id)>;

class ProcessWatchList {
 public:
  // `lock` and whatever `on_ended` uses must outlive the list.
  ProcessWatchList(AgentLock& lock, ProcessEndedHandler on_ended);
  // StopAll. Call without AgentLock held.
  ~ProcessWatchList();
  ProcessWatchList(const ProcessWatchList&) = delete;
  ProcessWatchList& operator=(const ProcessWatchList&) = delete;

  size_t size() const { return watches_.listed().size(); }
  bool empty() const { return watches_.listed().empty(); }
  bool Contains(uint32_t process_id) const;

  // Starts watching `process_id` unless it is watched already. {1005, system error}
  // when the end event or the thread cannot be created (nothing is added then).
  ErrorPair Add(uint32_t process_id);

  // Stops every watch thread and waits for all of them; the list is empty afterwards
  // and no end is handed over any more. Call without AgentLock held, before the list's
  // owner takes away what the end handler uses (at shutdown: before the list itself
  // is released, since the handler reaches the list through its owner).
  void StopAll();

  // Removes the watch of `process_id` (nothing happens when there is none) and stops
  // its thread; returns once the thread has ended, unless the thread itself is
  // handing over the end of its process at this moment (see above).
  void Remove(uint32_t process_id);

  // For tests: watch threads taken out of the list but not joined yet, and whether
  // the thread of `process_id` is handing the end of its process over.
  size_t PendingThreads() const { return watches_.PendingThreads(); }
  bool IsHandingOver(uint32_t process_id) const;

  // "クライアント監視管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  struct Watch;

  Watch* Find(uint32_t process_id) const;
  void WatchThread(Watch& watch);

  ProcessEndedHandler on_ended_;
  WatchEntries<Watch> watches_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_PROCESS_WATCH_H_
