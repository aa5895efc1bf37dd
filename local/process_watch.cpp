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

struct ProcessWatchList::Watch : WatchEntry {
  uint32_t process_id = 0;
};

ProcessWatchList::ProcessWatchList(AgentLock& lock, ProcessEndedHandler on_ended)
    : on_ended_(std::move(on_ended)), watches_(lock) {}

ProcessWatchList::~ProcessWatchList() { StopAll(); }

void ProcessWatchList::StopAll() { watches_.StopAll(); }

ProcessWatchList::Watch* ProcessWatchList::Find(uint32_t process_id) const {
  for (const auto& watch : watches_.listed()) {
    if (watch->process_id == process_id) return watch.get();
  }
  return nullptr;
}

bool ProcessWatchList::Contains(uint32_t process_id) const {
  return Find(process_id) != nullptr;
}

bool ProcessWatchList::IsHandingOver(uint32_t process_id) const {
  const Watch* watch = Find(process_id);
  return watch != nullptr && watch->IsHandingOver();
}

ErrorPair ProcessWatchList::Add(uint32_t process_id) {
  if (Contains(process_id)) return {};
  std::unique_ptr<Watch> watch(new (std::nothrow) Watch());
  if (!watch) return {kErrCreateThread, platform::kErrorNotEnoughMemory};
  watch->process_id = process_id;
  if (!watches_.Start(std::move(watch), [this](Watch& own) { WatchThread(own); }))
    return {kErrCreateThread, platform::LastSystemError()};
  return {};
}

void ProcessWatchList::Remove(uint32_t process_id) {
  watches_.Remove(Find(process_id));  // also joins threads that have finished
}

void ProcessWatchList::WatchThread(Watch& watch) {
  std::unique_ptr<platform::Process> process = platform::Process::Open(watch.process_id);
  if (process) {
    platform::WaitResult result =
        process->Wait(platform::kWaitForever, watch.end_event.get());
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
  if (!watch.BeginHandOver()) return;

  std::lock_guard<AgentLock> guard(watches_.lock());
  // A remover that found this entry handing over has taken it out of the list
  // already; the end is then no longer this thread's to report.
  if (!watches_.Listed(&watch)) return;
  watch.end_event.reset();
  on_ended_(watch.process_id);
  // The handler removes the process's watch; if it did not, do it here so that the
  // entry does not outlive its process.
  watches_.RemoveOwn(&watch);
}

void ProcessWatchList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("クライアント監視管理情報"));
  dump.Int(Sjis("クライアント監視数"), static_cast<int>(watches_.listed().size()));
  DumpWriter entry = dump.Nested();
  for (const auto& watch : watches_.listed()) {
    entry.Section(Sjis("クライアント監視情報"));
    entry.Unsigned(Sjis("プロセスID"), watch->process_id);
    DumpWatchFields(entry, watches_.lock(), *watch);
  }
}

}  // namespace orv::local
