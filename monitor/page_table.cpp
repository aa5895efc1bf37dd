#include "monitor/page_table.h"

#include "monitor/common_base_page.h"
#include "monitor/core/command_line.h"

namespace orv::monitor {

const std::vector<PageEntry>& MonitorPageTable() {
  static const std::vector<PageEntry> table = {
      {kStatusPageId, true, true,
       [](MonitorShell* shell, QWidget* parent) -> CBasePage* {
         return new CCommonBasePage(shell, parent);
       }},
  };
  return table;
}

}  // namespace orv::monitor
