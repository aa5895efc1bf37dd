// The agent's lists of running watches: application processes (ProcessWatchList),
// update downloads (UpdateDownloadList) and updater processes (UpdaterWatchList).
//
// Each list is owned by AgentContext, created empty at start-up and destroyed at
// shutdown after the request loop has ended; destroying a list stops the threads of
// its entries. Entries are added and removed under AgentLock. The work that fills
// them (application registration, downloads, updater hand-over) plugs in here; until
// it does, the lists only take part in the state dump and in the "update in progress"
// checks.
#ifndef ORVALLINE_LOCAL_AGENT_WATCH_LISTS_H_
#define ORVALLINE_LOCAL_AGENT_WATCH_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
class DumpWriter;
}

namespace orv::local {

// One watch thread per registered application process.
class ProcessWatchList {
 public:
  ProcessWatchList() = default;
  ProcessWatchList(const ProcessWatchList&) = delete;
  ProcessWatchList& operator=(const ProcessWatchList&) = delete;

  size_t size() const { return process_ids_.size(); }
  bool empty() const { return process_ids_.empty(); }
  bool Contains(uint32_t process_id) const;

  // "クライアント監視管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  std::vector<uint32_t> process_ids_;
};

// Update downloads in progress, one per application-system name.
class UpdateDownloadList {
 public:
  UpdateDownloadList() = default;
  UpdateDownloadList(const UpdateDownloadList&) = delete;
  UpdateDownloadList& operator=(const UpdateDownloadList&) = delete;

  size_t size() const { return names_.size(); }
  // True when a download of that application system runs (case-insensitive).
  bool Contains(std::string_view name) const;

  // "アップデートダウンロード管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  std::vector<std::string> names_;
};

// Running updater processes, one per application-system name.
class UpdaterWatchList {
 public:
  UpdaterWatchList() = default;
  UpdaterWatchList(const UpdaterWatchList&) = delete;
  UpdaterWatchList& operator=(const UpdaterWatchList&) = delete;

  size_t size() const { return names_.size(); }
  bool Contains(std::string_view name) const;

  // "アップデートプロセス管理情報".
  void Dump(DumpWriter& dump) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_WATCH_LISTS_H_
