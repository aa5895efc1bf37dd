/*
 * Keeps the two per-agent lists of running update downloads and of updater processes being
 * watched, both built on WatchEntries, which holds the entries, their threads and end events and
 * shares AgentLock with the rest of the agent. Lookups go through FindByName, which matches names
 * in CP932 without regard to case. Callers start downloads with their own run function, and each
 * download's thread later takes its entry out with RemoveOwn. Watches are created here, each with
 * a thread that waits for its updater and removes its own entry when the process ends. Dump writes
 * each list as nested sections of the diagnostic dump.
 */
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

// Linear scan that returns the first entry whose name matches without regard to case, or null when
// none does; Remove hands that null on to WatchEntries unchanged.
template <typename Entry>
Entry* FindByName(const typename WatchEntries<Entry>::List& entries,
                  std::string_view name) {
  for (const auto& entry : entries) {
    if (cp932::EqualsNoCase(entry->name, name)) return entry.get();
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// UpdateDownloadList

UpdateDownloadList::UpdateDownloadList(AgentLock& lock) : entries_(lock) {}

UpdateDownloadList::~UpdateDownloadList() { StopAll(); }

void UpdateDownloadList::StopAll() { entries_.StopAll(); }

bool UpdateDownloadList::Contains(std::string_view name) const {
  return FindByName<UpdateDownload>(entries_.listed(), name) != nullptr;
}

UpdateDownload* UpdateDownloadList::Find(std::string_view name) {
  return FindByName<UpdateDownload>(entries_.listed(), name);
}

bool UpdateDownloadList::Start(std::unique_ptr<UpdateDownload> entry,
                               std::function<void(UpdateDownload&)> run) {
  return entries_.Start(std::move(entry), std::move(run));
}

bool UpdateDownloadList::RemoveOwn(const UpdateDownload* entry) {
  return entries_.RemoveOwn(entry);
}

void UpdateDownloadList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アップデートダウンロード管理情報"));
  dump.Int(Sjis("アップデートダウンロード数"),
           static_cast<int>(entries_.listed().size()));
  DumpWriter item = dump.Nested();
  for (const auto& entry : entries_.listed()) {
    item.Section(Sjis("アップデートダウンロード情報"));
    item.Text(Sjis("アプリケーションシステム名"), entry->name);
    item.Hex(Sjis("バージョン(上位)"), entry->version.versionHigh);
    item.Hex(Sjis("バージョン(下位)"), entry->version.versionLow);
    item.Text(Sjis("アップデート保存パス"), entry->update_folder);
    item.Text(Sjis("アプリケーションEXEパス"), entry->program_path);
    DumpWatchFields(item, entries_.lock(), *entry);
  }
}

// ---------------------------------------------------------------------------------
// UpdaterWatchList

struct UpdaterWatchList::Watch : WatchEntry {
  ~Watch() override {
    // The thread uses the process handle: it ends before the handle closes.
    if (thread.joinable()) thread.join();
  }
  std::string name;
  std::unique_ptr<platform::Process> process;
};

UpdaterWatchList::UpdaterWatchList(AgentLock& lock) : entries_(lock) {}

UpdaterWatchList::~UpdaterWatchList() { StopAll(); }

void UpdaterWatchList::StopAll() { entries_.StopAll(); }

bool UpdaterWatchList::Contains(std::string_view name) const {
  return FindByName<Watch>(entries_.listed(), name) != nullptr;
}

bool UpdaterWatchList::Add(std::string_view name,
                           std::unique_ptr<platform::Process> updater) {
  // Removing first keeps at most one watch per name. It also runs when the new updater is null, so
  // a failed Add still drops an older watch of that name.
  Remove(name);
  // With nothrow, a failed allocation becomes a false return rather than an exception, and the
  // updater handle is released as `updater` goes out of scope.
  std::unique_ptr<Watch> watch(new (std::nothrow) Watch());
  if (!watch || !updater) return false;
  watch->name = std::string(name);
  watch->process = std::move(updater);
  return entries_.Start(std::move(watch), [this](Watch& own) { WatchThread(own); });
}

void UpdaterWatchList::Remove(std::string_view name) {
  // Also joins threads that have finished.
  entries_.Remove(FindByName<Watch>(entries_.listed(), name));
}

void UpdaterWatchList::WatchThread(Watch& watch) {
  // Blocks until the updater ends or the end event is signalled. On kEvent the thread leaves
  // without taking AgentLock.
  platform::WaitResult result =
      watch.process->Wait(platform::kWaitForever, watch.end_event.get());
  if (result == platform::WaitResult::kEvent || !watch.BeginHandOver()) return;
  std::lock_guard<AgentLock> guard(entries_.lock());
  // Still listed: the updater ended without EndUpdate; the flag stays as it is.
  if (entries_.RemoveOwn(&watch)) {
    // The handle and the event are released at once, under AgentLock, and not only when the
    // removed entry is later destroyed.
    watch.process.reset();
    watch.end_event.reset();
  }
}

void UpdaterWatchList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アップデートプロセス管理情報"));
  dump.Int(Sjis("アップデートプロセス数"), static_cast<int>(entries_.listed().size()));
  DumpWriter item = dump.Nested();
  for (const auto& watch : entries_.listed()) {
    item.Section(Sjis("アップデートプロセス情報"));
    item.Text(Sjis("アプリケーションシステム名"), watch->name);
    // A watch without a process handle is dumped with pid 0.
    item.Hex(Sjis("アップデートプロセス"), watch->process ? watch->process->pid() : 0);
    DumpWatchFields(item, entries_.lock(), *watch);
  }
}

}  // namespace orv::local
