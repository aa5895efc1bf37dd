/*
 * Holds a versions table as a Qt model and shows it in a table view whose header sorts by the
 * clicked column. VersionTableModel keeps the raw CP932 cells, a parallel grid of converted
 * QStrings built once per SetRows, and order_, a permutation of table rows. Sorting rewrites only
 * order_, and data() reads display_ through it. CSortListCtrl routes header clicks to
 * SortByColumn, which asks sort_state_ for a direction, sorts the model, records the outcome and
 * tells SortHeaderView which arrow to paint. SetColumns must come before SetRows, because SetRows
 * sizes every row to the current column count.
 */
#include "monitor/sort_list_ctrl.h"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <numeric>

#include "platform/cp932.h"

namespace orv::monitor {
namespace {

// Pure 7-bit text is widened byte for byte and skips the CP932 converter. A single byte of 0x80 or
// more sends the whole string through cp932::ToUtf8. An empty string comes back as an empty
// QString.
QString Display(const std::string& cp932_text) {
  bool ascii = true;
  for (unsigned char c : cp932_text) ascii = ascii && c < 0x80;
  if (ascii) {
    return QString::fromLatin1(cp932_text.data(),
                               static_cast<qsizetype>(cp932_text.size()));
  }
  return QString::fromStdString(cp932::ToUtf8(cp932_text));
}

// The first column is left-aligned and every other column is centred. The header uses the same
// rule, and paintSection places the arrow to match it.
Qt::Alignment ColumnAlignment(int column) {
  return Qt::AlignVCenter | (column == 0 ? Qt::AlignLeft : Qt::AlignHCenter);
}

}  // namespace

// The reset also drops the rows, the display cache and the order, so no stored row can hold more
// cells than the new column count.
void VersionTableModel::SetColumns(const std::vector<std::string>& titles) {
  beginResetModel();
  table_.columns = titles;
  table_.rows.clear();
  display_.clear();
  order_.clear();
  column_titles_.clear();
  column_titles_.reserve(titles.size());
  for (const std::string& title : titles) column_titles_.push_back(Display(title));
  endResetModel();
}

void VersionTableModel::SetRows(std::vector<std::vector<std::string>> rows) {
  beginResetModel();
  table_.rows = std::move(rows);
  display_.clear();
  display_.reserve(table_.rows.size());
  for (std::vector<std::string>& cells : table_.rows) {
    // Short rows are padded with empty cells and long ones are cut, so each display_ row has
    // exactly columnCount entries and data() can index it without a bounds check. For example,
    // with 3 columns a 2-cell row gains one empty cell.
    cells.resize(table_.columns.size());
    std::vector<QString> shown;
    shown.reserve(cells.size());
    for (const std::string& cell : cells) shown.push_back(Display(cell));
    display_.push_back(std::move(shown));
  }
  // A new row set starts in table order 0, 1, 2 and so on. An earlier sort is not kept here;
  // RepeatSort reapplies it.
  order_.resize(table_.rows.size());
  std::iota(order_.begin(), order_.end(), size_t{0});
  endResetModel();
}

bool VersionTableModel::Sort(int column, bool descending) {
  if (column < 0 || column >= columnCount()) return false;
  // The layout signals with the vertical-sort hint let attached views remap their persistent
  // indexes and selection instead of resetting. SortRowOrder rewrites order_ between the two
  // signals.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  SortRowOrder(table_, column, descending, &order_);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  return true;
}

int VersionTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(order_.size());
}

int VersionTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(column_titles_.size());
}

QVariant VersionTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
    return {};
  }
  if (role == Qt::DisplayRole) {
    // Display row r shows table row order_[r], so sorting never moves cell data.
    return display_[order_[static_cast<size_t>(index.row())]]
                   [static_cast<size_t>(index.column())];
  }
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(ColumnAlignment(index.column()));
  }
  return {};
}

QVariant VersionTableModel::headerData(int section, Qt::Orientation orientation,
                                       int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole) return column_titles_[static_cast<size_t>(section)];
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(ColumnAlignment(section));
  return {};
}

SortHeaderView::SortHeaderView(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setHighlightSections(false);
  setSectionResizeMode(QHeaderView::Interactive);
  setStretchLastSection(false);
}

// Both the previously marked section and the new one are repainted, so moving the arrow leaves no
// stale image. kNone sets arrow_column_ to -1 whatever column is passed.
void SortHeaderView::SetArrow(int column, SortArrow arrow) {
  const int old = arrow_column_;
  arrow_column_ = arrow == SortArrow::kNone ? -1 : column;
  arrow_ = arrow;
  if (old >= 0) updateSection(old);
  if (arrow_column_ >= 0) updateSection(arrow_column_);
}

SortArrow SortHeaderView::ArrowOf(int column) const {
  return column == arrow_column_ ? arrow_ : SortArrow::kNone;
}

QPixmap SortHeaderView::ArrowImage(SortArrow arrow) {
  // Black triangles on a transparent ground (the green mask of the bitmaps).
  QPixmap image(11, 5);
  image.fill(Qt::transparent);
  if (arrow == SortArrow::kNone) return image;
  QPainter painter(&image);
  painter.setPen(QColor(64, 64, 64));
  for (int line = 0; line < 5; ++line) {
    const int y = arrow == SortArrow::kAscending ? line : 4 - line;
    // Line 0 of an upward triangle is its tip (1 pixel), line 4 its base (9 pixels).
    painter.drawLine(5 - line, y, 5 + line, y);
  }
  return image;
}

void SortHeaderView::paintSection(QPainter* painter, const QRect& rect,
                                  int logical_index) const {
  QHeaderView::paintSection(painter, rect, logical_index);
  // The default section is painted first, so the arrow lies on top of its background and title.
  if (logical_index != arrow_column_ || arrow_ == SortArrow::kNone) return;
  const QPixmap image = ArrowImage(arrow_);
  const QString title = model()->headerData(logical_index, Qt::Horizontal).toString();
  const int text_width = fontMetrics().horizontalAdvance(title);
  // This mirrors ColumnAlignment. Column 0's text is taken to start 4 pixels in from the left
  // edge; in other columns the text is centred, so it ends half its width right of the centre.
  const int text_right = logical_index == 0 ? rect.left() + 4 + text_width
                                            : rect.center().x() + text_width / 2;
  // The arrow sits 6 pixels after the text but is clamped 2 pixels inside the right edge. Example:
  // a section 100 pixels wide at left 0, with 80-pixel text in column 0, gives min(84+6, 99-11-2)
  // = 86.
  const int x = std::min(text_right + 6, rect.right() - image.width() - 2);
  painter->save();
  painter->drawPixmap(x, rect.center().y() - image.height() / 2, image);
  painter->restore();
}

CSortListCtrl::CSortListCtrl(QWidget* parent)
    : QTableView(parent),
      model_(new VersionTableModel(this)),
      header_(new SortHeaderView(this)) {
  setHorizontalHeader(header_);
  setModel(model_);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setWordWrap(false);
  setSortingEnabled(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The row height is set as both the minimum and the default size with fixed resizing. Every row
  // therefore has the same height, which RowHeight and RowsPerPage depend on.
  const int row_height = QFontMetrics(font()).height() + 6;
  verticalHeader()->setMinimumSectionSize(row_height);
  verticalHeader()->setDefaultSectionSize(row_height);
  // Header clicks drive sorting directly. Qt's own sorting is switched off so it cannot reorder
  // rows apart from order_.
  connect(header_, &QHeaderView::sectionClicked, this, &CSortListCtrl::SortByColumn);
}

void CSortListCtrl::SortByColumn(int column) {
  if (column < 0 || column >= model_->columnCount()) return;
  // Begin picks this column's direction. Finish learns whether the model actually sorted. The
  // arrow shown is whatever sort_state_ reports after that.
  const bool descending = sort_state_.Begin(column);
  const bool sorted = model_->Sort(column, descending);
  sort_state_.Finish(column, sorted);
  header_->SetArrow(column, sort_state_.ArrowOf(column));
}

void CSortListCtrl::RepeatSort() {
  // PrepareRepeat yields a column only when the last sort can be repeated against the current
  // column count. Without one, the arrow is cleared.
  if (auto column = sort_state_.PrepareRepeat(model_->columnCount())) {
    SortByColumn(*column);
  } else {
    header_->SetArrow(-1, SortArrow::kNone);
  }
}

int CSortListCtrl::RowHeight() const { return verticalHeader()->defaultSectionSize(); }

int CSortListCtrl::TopIndex() const {
  return model_->rowCount() == 0 ? 0 : verticalScrollBar()->value();
}

int CSortListCtrl::RowsPerPage() const {
  // Both divisions are floored at 1. A 50-pixel viewport with 20-pixel rows gives 2, and a
  // viewport shorter than one row still gives 1.
  return std::max(1, viewport()->height() / std::max(1, RowHeight()));
}

void CSortListCtrl::ScrollToRow(int row) {
  // Per-item scrolling: the scroll bar's value is the index of the top row.
  verticalScrollBar()->setValue(std::max(row, 0));
}

}  // namespace orv::monitor
