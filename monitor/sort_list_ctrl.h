// CSortListCtrl: the versions table as a report view with header-click sorting.
//
// The rows come from a VersionTable (CP932 cells, shown converted); the view shows
// them in the order of the last sort. A click on a header sorts by that column,
// ascending the first time and descending the next (per column), and the sorted
// column's header shows an arrow image (ascending or descending) right of its title.
// Grid lines, full-row selection, single selection; the row height is the font's
// height + 6 pixels.
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_SORT_LIST_CTRL_H_
#define ORVALLINE_MONITOR_SORT_LIST_CTRL_H_

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPixmap>
#include <QTableView>
#include <optional>
#include <vector>

#include "monitor/core/version_table.h"

namespace orv::monitor {

// The table's rows in display order. Owned by its CSortListCtrl.
class VersionTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;

  // Replaces the columns and removes every row.
  void SetColumns(const std::vector<std::string>& titles);
  // Replaces the rows (cells per column, CP932), in client order.
  void SetRows(std::vector<std::vector<std::string>> rows);
  // Sorts the present order by `column`; false when the column does not exist.
  bool Sort(int column, bool descending);

  const VersionTable& table() const { return table_; }
  // Table row shown at display row `row`.
  size_t TableRow(int row) const { return order_[static_cast<size_t>(row)]; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  VersionTable table_;
  std::vector<QString> column_titles_;
  std::vector<std::vector<QString>> display_;  // per table row
  std::vector<size_t> order_;
};

// The header: paints the sort arrow of a column right of its title.
class SortHeaderView : public QHeaderView {
  Q_OBJECT

 public:
  explicit SortHeaderView(QWidget* parent);
  void SetArrow(int column, SortArrow arrow);
  SortArrow ArrowOf(int column) const;

  // The two images (11 x 5 pixels): an upward and a downward triangle.
  static QPixmap ArrowImage(SortArrow arrow);

 protected:
  void paintSection(QPainter* painter, const QRect& rect,
                    int logical_index) const override;

 private:
  int arrow_column_ = -1;
  SortArrow arrow_ = SortArrow::kNone;
};

class CSortListCtrl : public QTableView {
  Q_OBJECT

 public:
  explicit CSortListCtrl(QWidget* parent = nullptr);

  VersionTableModel* model() const { return model_; }
  SortState& sort_state() { return sort_state_; }
  SortHeaderView* header() const { return header_; }

  // Header click on column n (and the repeat after a rebuild): records the sort,
  // sorts, flips the column's direction and shows its arrow.
  void SortByColumn(int column);
  // After rows were rebuilt: repeats the last sort in its direction, if its column
  // still exists.
  void RepeatSort();

  // The topmost visible row; rows that fit wholly in the view; scrolls so that
  // `row` is at the top.
  int TopIndex() const;
  int RowsPerPage() const;
  void ScrollToRow(int row);
  int RowHeight() const;

 private:
  VersionTableModel* model_;
  SortHeaderView* header_;
  SortState sort_state_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_SORT_LIST_CTRL_H_
