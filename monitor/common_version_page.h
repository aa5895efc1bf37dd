// CCommonVersionPage: the page "バージョン情報" (template 131) of both modes.
//
// A status line (icon and text: is every system at one version on all workstations?)
// above CSortListCtrl, the table of workstations (rows) and application systems
// (columns). The whole table is rebuilt on every refresh; the last sort is repeated
// in its direction and the scroll position is kept through the top row's index.
// Column widths are kept in the profile section "CommonVersionPage" as percents of the
// table's width, by column title, together with the sort column and direction; they
// are saved before every refresh and when the page goes.
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_COMMON_VERSION_PAGE_H_
#define ORVALLINE_MONITOR_COMMON_VERSION_PAGE_H_

#include <optional>

#include "monitor/base_page.h"
#include "monitor/core/version_table.h"
#include "monitor/sort_list_ctrl.h"

class QLabel;

namespace orv::monitor {

class CCommonVersionPage : public CBasePage {
  Q_OBJECT

 public:
  CCommonVersionPage(MonitorShell* shell, QWidget* parent);
  ~CCommonVersionPage() override;

  void RefreshPage() override;

  CSortListCtrl* table() const { return table_; }       // 4002
  QLabel* status_icon() const { return status_icon_; }  // 4000
  QLabel* status_text() const { return status_text_; }  // 4001

  // Public for tests and the benchmark.
  void LoadColumnSettings();
  void SaveColumnSettings();

 private:
  void BuildColumns();
  void BuildRows(std::optional<int> top_index);
  void SetStatus();
  void ApplyColumnWidths();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* status_icon_;
  QLabel* status_text_;
  CSortListCtrl* table_;
  ColumnSettings column_settings_;
  bool shown_once_ = false;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_COMMON_VERSION_PAGE_H_
