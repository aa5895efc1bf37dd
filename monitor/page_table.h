// The pages of the monitor: which page class stands behind each template id.
//
// The main window creates, for each entry whose mode matches, one page in table order
// (server mode 129, 131, 132; local mode 129, 131) and shows it while a selector entry
// with its template id is selected. A selector entry without a page shows nothing.
#ifndef ORVALLINE_MONITOR_PAGE_TABLE_H_
#define ORVALLINE_MONITOR_PAGE_TABLE_H_

#include <functional>
#include <vector>

#include "monitor/base_page.h"

namespace orv::monitor {

struct PageEntry {
  int template_id = 0;
  bool in_server_mode = true;
  bool in_local_mode = true;
  std::function<CBasePage*(MonitorShell* shell, QWidget* parent)> create;
};

const std::vector<PageEntry>& MonitorPageTable();

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_PAGE_TABLE_H_
