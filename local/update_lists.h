// UpdateDownloadList (update downloads in progress) and UpdaterWatchList (running
// updater processes): at most one entry per application-system name each (names
// compared without regard to case).
//
// Ownership: both lists are owned by AgentContext; each entry owns its thread, its end
// event and (UpdaterWatch) the updater's process handle. Thread safety: every member
// except StopAll and the destructors is called with AgentLock held; those run without
// it and take it themselves. Their threads reach the agent's state through
// AgentContext, so at shutdown the owner stops them (StopAll) before it releases any
// list. Stop the downloads before the updater watches: a download that completes
// during shutdown still hands its updater to the latter.
//
// Entries are removed as local/watch_entries.h describes: a thread never waits for
// AgentLock while someone who holds it waits for that thread. A download thread
// removes its own entry (RemoveOwn); nobody else removes a download except StopAll.
#ifndef ORVALLINE_LOCAL_UPDATE_LISTS_H_
#define ORVALLINE_LOCAL_UPDATE_LISTS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/version.h"
#include "local/watch_entries.h"

namespace orv {
class DumpWriter;
}
namespace orv::platform {
class EndEvent;
class Process;
}  // namespace orv::platform

namespace orv::local {

// One download; its end event is set at shutdown.
struct UpdateDownload : WatchEntry {
  std::string name;
  VersionNumber version;      // installed version the download is based on
  std::string update_folder;  // ends with "/"
  std::string program_path;   // main program of the application that asked
};

class UpdateDownloadList {
 public:
  // `lock` must outlive the list.
  explicit UpdateDownloadList(AgentLock& lock);
  // StopAll. Call without AgentLock held.
  ~UpdateDownloadList();
  UpdateDownloadList(const UpdateDownloadList&) = delete;
  UpdateDownloadList& operator=(const UpdateDownloadList&) = delete;

  size_t size() const { return entries_.listed().size(); }
  // True when a download of that application system runs.
  bool Contains(std::string_view name) const;
  UpdateDownload* Find(std::string_view name);

  // Creates the entry's end event, appends the entry and runs `run` on its new thread.
  // False (nothing added) when the event or the thread cannot be created.
  bool Start(std::unique_ptr<UpdateDownload> entry,
             std::function<void(UpdateDownload&)> run);

  // Called by a download thread for its own entry: takes it out of the list. False
  // when the entry is gone already (the agent is shutting down).
  bool RemoveOwn(const UpdateDownload* entry);

  // Signals every download's end event and waits for every thread; a download that
  // waits for the server gives up at once, one that receives files is waited for
  // until it has finished or failed.
  // The list is empty afterwards. Call without AgentLock held.
  void StopAll();

  // Threads taken out of the list but not joined yet (for tests).
  size_t PendingThreads() const { return entries_.PendingThreads(); }

  // "アップデートダウンロード管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  WatchEntries<UpdateDownload> entries_;
};

class UpdaterWatchList {
 public:
  // `lock` must outlive the list.
  explicit UpdaterWatchList(AgentLock& lock);
  // StopAll. Call without AgentLock held.
  ~UpdaterWatchList();
  UpdaterWatchList(const UpdaterWatchList&) = delete;
  UpdaterWatchList& operator=(const UpdaterWatchList&) = delete;

  size_t size() const { return entries_.listed().size(); }
  bool Contains(std::string_view name) const;

  // Watches `updater` of `name` until it ends, replacing a watch of the same name.
  // False when the end event or the thread cannot be created; `updater` is then
  // closed (the process goes on).
  bool Add(std::string_view name, std::unique_ptr<platform::Process> updater);

  // Stops the watch of `name` (nothing happens when there is none); the updater
  // process itself is not affected.
  void Remove(std::string_view name);

  // Stops every watch thread and waits for all of them; the updaters keep running.
  // The list is empty afterwards. Call without AgentLock held.
  void StopAll();

  // Threads taken out of the list but not joined yet (for tests).
  size_t PendingThreads() const { return entries_.PendingThreads(); }

  // "アップデートプロセス管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  struct Watch;

  void WatchThread(Watch& watch);

  WatchEntries<Watch> entries_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_UPDATE_LISTS_H_
