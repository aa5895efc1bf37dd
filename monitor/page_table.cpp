/*
 * Holds the monitor's three pages by id, each with two flags and a factory that builds the page
 * for the given shell and parent widget.
 */
#include "monitor/page_table.h"

#include "monitor/common_base_page.h"
#include "monitor/common_version_page.h"
#include "monitor/core/command_line.h"
#include "monitor/server_update_page.h"

namespace orv::monitor {

// Built once on first call; the returned reference stays valid for the rest of the process.
const std::vector<PageEntry>& MonitorPageTable() {
  static const std::vector<PageEntry> table = {
      {kStatusPageId, true, true,
       [](MonitorShell* shell, QWidget* parent) -> CBasePage* {
         return new CCommonBasePage(shell, parent);
       }},
      {kVersionPageId, true, true,
       [](MonitorShell* shell, QWidget* parent) -> CBasePage* {
         return new CCommonVersionPage(shell, parent);
       }},
      {kUpdatePageId, true, false,
       [](MonitorShell* shell, QWidget* parent) -> CBasePage* {
         return new CServerUpdatePage(shell, parent);
       }},
  };
  return table;
}

}  // namespace orv::monitor
