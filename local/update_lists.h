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
// A thread never waits for AgentLock while someone who holds it waits for that thread:
// - a download thread removes its own entry under the lock (RemoveOwn); nobody else
//   removes a download entry except the destructor, which takes the entries out under
//   the lock and waits for their threads after releasing it;
// - an updater watch entry has a phase that its thread and a remover change
//   atomically. A thread that sees the updater end moves it from "watching" to
//   "handing over" before it takes the lock; a remover moves it from "watching" to
//   "stopped", signals the end event and waits for the thread, which is sure to end
//   without the lock. When the remover finds it handing over, the entry is only taken
//   out of the list; its thread, which then finds itself gone, is joined once it has
//   finished (at the next change of the list, or at the destruction).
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

namespace orv {
class DumpWriter;
}
namespace orv::platform {
class EndEvent;
class Process;
}  // namespace orv::platform

namespace orv::local {

class AgentLock;

struct UpdateDownload {
  UpdateDownload();
  ~UpdateDownload();

  std::string name;
  VersionNumber version;      // installed version the download is based on
  std::string update_folder;  // ends with "/"
  std::string program_path;   // main program of the application that asked
  std::unique_ptr<platform::EndEvent> end_event;  // set at shutdown
  std::thread thread;
  std::atomic<bool> finished{false};  // the thread's last step
};

class UpdateDownloadList {
 public:
  // `lock` must outlive the list.
  explicit UpdateDownloadList(AgentLock& lock);
  // StopAll. Call without AgentLock held.
  ~UpdateDownloadList();
  UpdateDownloadList(const UpdateDownloadList&) = delete;
  UpdateDownloadList& operator=(const UpdateDownloadList&) = delete;

  size_t size() const { return entries_.size(); }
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
  // is still talking to the server is waited for until it has finished or failed.
  // The list is empty afterwards. Call without AgentLock held.
  void StopAll();

  // Threads taken out of the list but not joined yet (for tests).
  size_t PendingThreads() const { return retired_.size(); }

  // "アップデートダウンロード管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  void JoinFinished();

  AgentLock& lock_;
  std::vector<std::unique_ptr<UpdateDownload>> entries_;
  std::vector<std::unique_ptr<UpdateDownload>> retired_;
};

class UpdaterWatchList {
 public:
  // `lock` must outlive the list.
  explicit UpdaterWatchList(AgentLock& lock);
  // StopAll. Call without AgentLock held.
  ~UpdaterWatchList();
  UpdaterWatchList(const UpdaterWatchList&) = delete;
  UpdaterWatchList& operator=(const UpdaterWatchList&) = delete;

  size_t size() const { return entries_.size(); }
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
  size_t PendingThreads() const { return retired_.size(); }

  // "アップデートプロセス管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  struct Watch;

  static void WatchThread(UpdaterWatchList* list, Watch* watch);
  std::unique_ptr<Watch> TakeOut(const Watch* watch);
  void Stop(std::unique_ptr<Watch> watch);
  void JoinFinished();

  AgentLock& lock_;
  std::vector<std::unique_ptr<Watch>> entries_;
  std::vector<std::unique_ptr<Watch>> retired_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_UPDATE_LISTS_H_
