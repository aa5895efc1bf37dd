// The monitor's command line and the selector rules of the main window.
//
// Pure functions; any thread.
#ifndef ORVALLINE_MONITOR_CORE_COMMAND_LINE_H_
#define ORVALLINE_MONITOR_CORE_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace orv::monitor {

enum class MonitorMode { kNone = 0, kServer = 1, kLocal = 2 };

// Template ids of the pages; they also name the page in the selector.
inline constexpr int kStatusPageId = 129;   // "基本情報"
inline constexpr int kVersionPageId = 131;  // "バージョン情報"
inline constexpr int kUpdatePageId = 132;   // "アップデート情報" (server mode)

// One entry of the page selector: its text (CP932) and the template id of its page.
struct SelectorEntry {
  std::string text;
  int template_id = 0;
};
// The mode's selector table in order: server 129, 131, 132; local 129, 131.
std::vector<SelectorEntry> SelectorEntries(MonitorMode mode);

// Each argument that begins with "/" or "-" is looked at by its first letter after
// that character: "S"/"s" selects server mode, "L"/"l" local mode; a later switch
// overrides an earlier one; anything else is ignored. `arguments` excludes the
// program name.
MonitorMode ParseMonitorMode(const std::vector<std::string>& arguments);

// The selector index to open with: the saved one when it is an index of the mode's
// table (0 <= saved < entry_count), else 0.
int RestoredSelectorIndex(int saved_index, int entry_count);

// The selection after a refresh or remake event: `requested` (the event's parameter)
// when it is not -1 and is a valid entry; otherwise `current` when it equals
// `remembered`; otherwise `remembered` when valid, else 0. `current` is -1 when
// nothing is selected.
int SelectorIndexAfterRefresh(int requested, int remembered, int current,
                              int entry_count);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_COMMAND_LINE_H_
