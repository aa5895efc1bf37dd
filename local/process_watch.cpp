#include "local/process_watch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/event_report.h"
#include "local/agent_context.h"
#include "local/jp_text.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

enum WatchPhase : int {
  kWatching,     // the thread waits for its process or its end event
  kHandingOver,  // the process has ended; the thread takes (or waits for) AgentLock
  kStopped,      // a remover asked the thread to end; it ends without the lock
};

}  // namespace

// Shared by the list entry and its thread, so that an entry taken out of the list
// stays valid until its thread has been joined.
struct ProcessWatchList::Watch {
  uint32_t process_id = 0;
  // Set by a remover; read by the thread's wait. Closed by the thread when it hands
  // the end of its process over (under AgentLock).
  std::unique_ptr<platform::EndEvent> end_event;
  std::atomic<int> phase{kWatching};
  std::atomic<bool> finished{false};  // the thread has returned from its work
  std::thread thread;
};

ProcessWatchList::ProcessWatchList(AgentLock& lock, ProcessEndedHandler on_ended)
    : lock_(lock), on_ended_(std::move(on_ended)) {}

ProcessWatchList::~ProcessWatchList() { StopAll(); }

void ProcessWatchList::StopAll() {
  std::vector<std::shared_ptr<Watch>> all;
  {
    std::lock_guard<AgentLock> guard(lock_);
    all = std::move(watches_);
    watches_.clear();
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
    for (const std::shared_ptr<Watch>& watch : all) {
      int expected = kWatching;
      watch->phase.compare_exchange_strong(expected, kStopped);
      if (watch->end_event) watch->end_event->Set();
    }
  }
  // Threads handing over take the lock, find themselves gone and end.
  for (const std::shared_ptr<Watch>& watch : all) {
    if (watch->thread.joinable()) watch->thread.join();
  }
}

bool ProcessWatchList::Contains(uint32_t process_id) const {
  return std::any_of(watches_.begin(), watches_.end(),
                     [&](const auto& watch) { return watch->process_id == process_id; });
}

bool ProcessWatchList::IsHandingOver(uint32_t process_id) const {
  return std::any_of(watches_.begin(), watches_.end(), [&](const auto& watch) {
    return watch->process_id == process_id && watch->phase.load() == kHandingOver;
  });
}

ErrorPair ProcessWatchList::Add(uint32_t process_id) {
  JoinFinished();
  if (Contains(process_id)) return {};
  std::shared_ptr<Watch> watch;
  try {
    watch = std::make_shared<Watch>();
    watch->process_id = process_id;
    watch->end_event = platform::EndEvent::Create();
    if (!watch->end_event) return {kErrCreateThread, platform::LastSystemError()};
    watches_.push_back(watch);
  } catch (const std::bad_alloc&) {
    return {kErrCreateThread, platform::kErrorNotEnoughMemory};
  }
  // The thread touches the list only under AgentLock, which the caller holds, so it
  // cannot see the entry before it is complete.
  try {
    watch->thread = std::thread(&ProcessWatchList::WatchThread, this, watch);
  } catch (const std::system_error& error) {
    watches_.pop_back();
    return {kErrCreateThread, platform::SystemErrorFromErrno(error.code().value())};
  } catch (const std::bad_alloc&) {
    watches_.pop_back();
    return {kErrCreateThread, platform::kErrorNotEnoughMemory};
  }
  return {};
}

void ProcessWatchList::Remove(uint32_t process_id) {
  JoinFinished();
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& watch) {
    return watch->process_id == process_id;
  });
  if (it == watches_.end()) return;
  std::shared_ptr<Watch> watch = std::move(*it);
  watches_.erase(it);
  Stop(std::move(watch));
}

void ProcessWatchList::Stop(std::shared_ptr<Watch> watch) {
  if (watch->thread.get_id() == std::this_thread::get_id()) {
    // The thread removes its own entry while it hands over the end of its process.
    retired_.push_back(std::move(watch));
    return;
  }
  int expected = kWatching;
  if (watch->phase.compare_exchange_strong(expected, kStopped) || expected == kStopped) {
    if (watch->end_event) watch->end_event->Set();
    if (watch->thread.joinable()) watch->thread.join();
    return;
  }
  // Handing over: the thread waits for the lock that the caller holds.
  retired_.push_back(std::move(watch));
}

void ProcessWatchList::JoinFinished() {
  auto done = std::stable_partition(retired_.begin(), retired_.end(), [](const auto& w) {
    return !w->finished.load() || w->thread.get_id() == std::this_thread::get_id();
  });
  for (auto it = done; it != retired_.end(); ++it) {
    if ((*it)->thread.joinable()) (*it)->thread.join();
  }
  retired_.erase(done, retired_.end());
}

void ProcessWatchList::WatchThread(ProcessWatchList* list, std::shared_ptr<Watch> watch) {
  struct FinishedMark {
    Watch& watch;
    ~FinishedMark() { watch.finished.store(true); }
  } mark{*watch};

  std::unique_ptr<platform::Process> process = platform::Process::Open(watch->process_id);
  if (process) {
    platform::WaitResult result =
        process->Wait(platform::kWaitForever, watch->end_event.get());
    process.reset();
    if (result != platform::WaitResult::kEnded) return;
  } else if (platform::LastSystemError() != platform::kErrorInvalidParameter) {
    // The process exists but may not be watched: the entry stays until EndAp or
    // shutdown removes it.
    return;
  }
  // The process has ended, possibly before it could be opened (no process has the
  // id any more): its end is handed over all the same, so that a process that died
  // right after its start does not stay registered.
  int expected = kWatching;
  if (!watch->phase.compare_exchange_strong(expected, kHandingOver)) return;

  std::lock_guard<AgentLock> guard(list->lock_);
  // A remover that found this entry handing over has taken it out of the list
  // already; the end is then no longer this thread's to report.
  bool listed = std::any_of(list->watches_.begin(), list->watches_.end(),
                            [&](const auto& entry) { return entry == watch; });
  if (!listed) return;
  watch->end_event.reset();
  list->on_ended_(watch->process_id);
  // The handler removes the process's watch; if it did not, do it here so that the
  // entry does not outlive its process.
  auto it = std::find(list->watches_.begin(), list->watches_.end(), watch);
  if (it != list->watches_.end()) {
    list->watches_.erase(it);
    list->retired_.push_back(watch);
  }
}

void ProcessWatchList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("クライアント監視管理情報"));
  dump.Int(Sjis("クライアント監視数"), static_cast<int>(watches_.size()));
  DumpWriter entry = dump.Nested();
  for (const std::shared_ptr<Watch>& watch : watches_) {
    entry.Section(Sjis("クライアント監視情報"));
    entry.Unsigned(Sjis("プロセスID"), watch->process_id);
  }
}

}  // namespace orv::local
