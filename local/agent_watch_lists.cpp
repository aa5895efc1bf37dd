#include "local/agent_watch_lists.h"

#include <algorithm>

#include "common/event_report.h"
#include "local/jp_text.h"
#include "platform/cp932.h"

namespace orv::local {
namespace {

bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& entry) {
    return cp932::EqualsNoCase(entry, name);
  });
}

}  // namespace

bool ProcessWatchList::Contains(uint32_t process_id) const {
  return std::find(process_ids_.begin(), process_ids_.end(), process_id) !=
         process_ids_.end();
}

void ProcessWatchList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("クライアント監視管理情報"));
  dump.Int(Sjis("クライアント監視数"), static_cast<int>(process_ids_.size()));
  DumpWriter entry = dump.Nested();
  for (uint32_t pid : process_ids_) {
    entry.Section(Sjis("クライアント監視情報"));
    entry.Unsigned(Sjis("プロセスID"), pid);
  }
}

bool UpdateDownloadList::Contains(std::string_view name) const {
  return ContainsName(names_, name);
}

void UpdateDownloadList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アップデートダウンロード管理情報"));
  dump.Int(Sjis("アップデートダウンロード数"), static_cast<int>(names_.size()));
  DumpWriter entry = dump.Nested();
  for (const std::string& name : names_) {
    entry.Section(Sjis("アップデートダウンロード情報"));
    entry.Text(Sjis("アプリケーションシステム名"), name);
  }
}

bool UpdaterWatchList::Contains(std::string_view name) const {
  return ContainsName(names_, name);
}

void UpdaterWatchList::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("アップデートプロセス管理情報"));
  dump.Int(Sjis("アップデートプロセス数"), static_cast<int>(names_.size()));
  DumpWriter entry = dump.Nested();
  for (const std::string& name : names_) {
    entry.Section(Sjis("アップデートプロセス情報"));
    entry.Text(Sjis("アプリケーションシステム名"), name);
  }
}

}  // namespace orv::local
