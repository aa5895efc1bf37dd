#include "local/update_lists.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/event_report.h"
#include "local/agent_context.h"
#include "local/jp_text.h"
#include "platform/cp932.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

enum WatchPhase : int { kWatching, kHandingOver, kStopped };

uint32_t Low32(uintptr_t value) { return static_cast<uint32_t>(value); }

uint32_t ThreadValue(std::thread& thread) {
  return thread.joinable() ? Low32(static_cast<uintptr_t>(thread.native_handle())) : 0;
}

uint32_t EventValue(const std::unique_ptr<platform::EndEvent>& event) {
  return event ? static_cast<uint32_t>(event->fd()) : 0;
}

template <typename Entry>
auto FindByName(std::vector<std::unique_ptr<Entry>>& entries, std::string_view name) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
    return cp932::EqualsNoCase(entry->name, name);
  });
}

// Joins and drops the retired entries whose threads have finished.
template <typename Entry>
void JoinFinishedEntries(std::vector<std::unique_ptr<Entry>>* retired) {
  for (auto it = retired->begin(); it != retired->end();) {
    if ((*it)->finished.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = retired->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

UpdateDownload::UpdateDownload() = default;
UpdateDownload::~UpdateDownload() {
  if (thread.joinable()) thread.join();
}

// ---------------------------------------------------------------------------------
// UpdateDownloadList

UpdateDownloadList::UpdateDownloadList(AgentLock& lock) : lock_(lock) {}

UpdateDownloadList::~UpdateDownloadList() { StopAll(); }

void UpdateDownloadList::StopAll() {
  std::vector<std::unique_ptr<UpdateDownload>> stopping;
  {
    std::lock_guard<AgentLock> guard(lock_);
    stopping = std::move(entries_);
    entries_.clear();
    for (auto& entry : retired_) stopping.push_back(std::move(entry));
    retired_.clear();
    for (auto& entry : stopping) {
      if (entry->end_event) entry->end_event->Set();
    }
  }
  for (auto& entry : stopping) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

bool UpdateDownloadList::Contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return cp932::EqualsNoCase(entry->name, name);
  });
}

UpdateDownload* UpdateDownloadList::Find(std::string_view name) {
  auto it = FindByName(entries_, name);
  return it == entries_.end() ? nullptr : it->get();
}

bool UpdateDownloadList::Start(std::unique_ptr<UpdateDownload> entry,
                               std::function<void(UpdateDownload&)> run) {
  JoinFinished();
  entry->end_event = platform::EndEvent::Create();
  if (!entry->end_event) return false;
  UpdateDownload* started = entry.get();
  try {
    entries_.reserve(entries_.size() + 1);
    // The thread cannot reach the list before the caller releases AgentLock, so the
    // entry is complete when it does.
    started->thread = std::thread([started, run = std::move(run)] {
      run(*started);
      started->finished.store(true);
    });
  } catch (const std::exception&) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return false;
  }
  entries_.push_back(std::move(entry));
  return true;
}

bool UpdateDownloadList::RemoveOwn(const UpdateDownload* entry) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& candidate) { return candidate.get() == entry; });
  if (it == entries_.end()) return false;
  // The calling thread cannot join itself: the entry waits until it has finished.
  retired_.push_back(std::move(*it));
  entries_.erase(it);
  return true;
}

void UpdateDownloadList::JoinFinished() { JoinFinishedEntries(&retired_); }

void UpdateDownloadList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アップデートダウンロード管理情報"));
  dump.Int(Sjis("アップデートダウンロード数"), static_cast<int>(entries_.size()));
  DumpWriter item = dump.Nested();
  for (const auto& entry : entries_) {
    item.Section(Sjis("アップデートダウンロード情報"));
    item.Text(Sjis("アプリケーションシステム名"), entry->name);
    item.Hex(Sjis("バージョン(上位)"), entry->version.versionHigh);
    item.Hex(Sjis("バージョン(下位)"), entry->version.versionLow);
    item.Text(Sjis("アップデート保存パス"), entry->update_folder);
    item.Text(Sjis("アプリケーションEXEパス"), entry->program_path);
    item.Hex(Sjis("サービス"), Low32(reinterpret_cast<uintptr_t>(&lock_)));
    item.Hex(Sjis("監視スレッド"), ThreadValue(entry->thread));
    item.Hex(Sjis("終了イベント"), EventValue(entry->end_event));
  }
}

// ---------------------------------------------------------------------------------
// UpdaterWatchList

struct UpdaterWatchList::Watch {
  ~Watch() {
    if (thread.joinable()) thread.join();
  }
  std::string name;
  std::unique_ptr<platform::Process> process;
  std::unique_ptr<platform::EndEvent> end_event;
  std::thread thread;
  std::atomic<int> phase{kWatching};
  std::atomic<bool> finished{false};
};

UpdaterWatchList::UpdaterWatchList(AgentLock& lock) : lock_(lock) {}

UpdaterWatchList::~UpdaterWatchList() { StopAll(); }

void UpdaterWatchList::StopAll() {
  std::vector<std::unique_ptr<Watch>> stopping;
  {
    std::lock_guard<AgentLock> guard(lock_);
    stopping = std::move(entries_);
    entries_.clear();
    for (auto& watch : retired_) stopping.push_back(std::move(watch));
    retired_.clear();
    for (auto& watch : stopping) {
      if (watch->end_event) watch->end_event->Set();
    }
  }
  // A thread handing over finds itself gone once it has the lock; all end soon.
  for (auto& watch : stopping) {
    if (watch->thread.joinable()) watch->thread.join();
  }
}

bool UpdaterWatchList::Contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& watch) {
    return cp932::EqualsNoCase(watch->name, name);
  });
}

bool UpdaterWatchList::Add(std::string_view name,
                           std::unique_ptr<platform::Process> updater) {
  Remove(name);
  auto watch = std::make_unique<Watch>();
  watch->name = std::string(name);
  watch->process = std::move(updater);
  watch->end_event = platform::EndEvent::Create();
  if (!watch->end_event || !watch->process) return false;
  Watch* started = watch.get();
  try {
    entries_.reserve(entries_.size() + 1);
    started->thread = std::thread(WatchThread, this, started);
  } catch (const std::exception&) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return false;
  }
  entries_.push_back(std::move(watch));
  return true;
}

void UpdaterWatchList::Remove(std::string_view name) {
  JoinFinished();
  auto it = FindByName(entries_, name);
  if (it == entries_.end()) return;
  std::unique_ptr<Watch> watch = std::move(*it);
  entries_.erase(it);
  Stop(std::move(watch));
}

void UpdaterWatchList::Stop(std::unique_ptr<Watch> watch) {
  int expected = kWatching;
  if (watch->phase.compare_exchange_strong(expected, kStopped)) {
    watch->end_event->Set();
    if (watch->thread.joinable()) watch->thread.join();
    return;  // the watch, its event and its process handle are closed here
  }
  // Its thread waits for AgentLock to hand the end over; it will find itself gone.
  retired_.push_back(std::move(watch));
}

std::unique_ptr<UpdaterWatchList::Watch> UpdaterWatchList::TakeOut(const Watch* watch) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& candidate) { return candidate.get() == watch; });
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<Watch> taken = std::move(*it);
  entries_.erase(it);
  return taken;
}

void UpdaterWatchList::WatchThread(UpdaterWatchList* list, Watch* watch) {
  platform::WaitResult result =
      watch->process->Wait(platform::kWaitForever, watch->end_event.get());
  int expected = kWatching;
  if (result != platform::WaitResult::kEvent &&
      watch->phase.compare_exchange_strong(expected, kHandingOver)) {
    std::lock_guard<AgentLock> guard(list->lock_);
    // Still listed: the updater ended without EndUpdate; the flag stays as it is.
    if (std::unique_ptr<Watch> own = list->TakeOut(watch)) {
      own->process.reset();
      own->end_event.reset();
      list->retired_.push_back(std::move(own));
    }
  }
  watch->finished.store(true);
}

void UpdaterWatchList::JoinFinished() { JoinFinishedEntries(&retired_); }

void UpdaterWatchList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アップデートプロセス管理情報"));
  dump.Int(Sjis("アップデートプロセス数"), static_cast<int>(entries_.size()));
  DumpWriter item = dump.Nested();
  for (const auto& watch : entries_) {
    item.Section(Sjis("アップデートプロセス情報"));
    item.Text(Sjis("アプリケーションシステム名"), watch->name);
    item.Hex(Sjis("アップデートプロセス"), watch->process ? watch->process->pid() : 0);
    item.Hex(Sjis("サービス"), Low32(reinterpret_cast<uintptr_t>(&lock_)));
    item.Hex(Sjis("監視スレッド"), ThreadValue(watch->thread));
    item.Hex(Sjis("終了イベント"), EventValue(watch->end_event));
  }
}

}  // namespace orv::local
