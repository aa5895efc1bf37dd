/*
 * Reads the monitor's mode switch and works out the page selector's entries and which entry to
 * select at start and after a refresh. Each function clamps indices into the table, so a saved or
 * requested index that is out of range falls back to a valid one.
 */
#include "monitor/core/command_line.h"

#include "monitor/core/text.h"

namespace orv::monitor {

MonitorMode ParseMonitorMode(const std::vector<std::string>& arguments) {
  MonitorMode mode = MonitorMode::kNone;
  for (const std::string& argument : arguments) {
    // Skips plain words and a bare "/" or "-"; only the character after the prefix counts, so
    // "/Server" also selects server mode.
    if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) continue;
    switch (argument[1]) {
      case 'S':
      case 's':
        mode = MonitorMode::kServer;
        break;
      case 'L':
      case 'l':
        mode = MonitorMode::kLocal;
        break;
      default:
        break;
    }
  }
  return mode;
}

std::vector<SelectorEntry> SelectorEntries(MonitorMode mode) {
  std::vector<SelectorEntry> entries;
  if (mode == MonitorMode::kNone) return entries;
  // Both modes start with the status and version pages; only server mode adds the update page.
  entries.push_back({Sjis("基本情報"), kStatusPageId});
  entries.push_back({Sjis("バージョン情報"), kVersionPageId});
  if (mode == MonitorMode::kServer)
    entries.push_back({Sjis("アップデート情報"), kUpdatePageId});
  return entries;
}

int RestoredSelectorIndex(int saved_index, int entry_count) {
  return saved_index >= 0 && saved_index < entry_count ? saved_index : 0;
}

int SelectorIndexAfterRefresh(int requested, int remembered, int current,
                              int entry_count) {
  // A negative parameter other than -1 is no valid entry either.
  if (requested != -1 && requested >= 0 && requested < entry_count) return requested;
  // For example, with requested -1, remembered 2, current 1 and 2 entries: current differs from
  // remembered and 2 is out of range, so the result is 0.
  if (current == remembered) return current;
  return remembered >= 0 && remembered < entry_count ? remembered : 0;
}

}  // namespace orv::monitor
