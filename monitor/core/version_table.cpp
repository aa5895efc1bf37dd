/*
 * Turns monitor data into a grid of text cells, one row per client and one column per distinct
 * system after the computer column, and orders rows by comparing one column's cells. SortState
 * keeps sort directions as a bit mask per column: Begin saves the mask and reads the direction,
 * Finish flips it only after a sort, and PrepareRepeat puts back the saved mask, so a repeated
 * sort runs the same way as the last one. ColumnSettings stores column widths in a profile, as
 * percentages of the table width keyed by title, and Save rereads the stored entries so titles not
 * shown now keep their widths.
 */
#include "monitor/core/version_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "monitor/core/compare_natural.h"
#include "platform/cp932.h"

namespace orv::monitor {
namespace {

std::string NumberedKey(const char* base, int number) {
  char key[48];
  // A 48-byte buffer; snprintf truncates longer keys. Example: "ColumnName" and 3 give
  // "ColumnName_3".
  std::snprintf(key, sizeof key, "%s_%d", base, number);
  return key;
}

bool UsableRatio(double ratio) {
  // Only ratios in (0, kMaxRatio] give a width; ReadEntries turns bad stored values into 0, which
  // fails here.
  return std::isfinite(ratio) && ratio > 0 && ratio <= ColumnSettings::kMaxRatio;
}

}  // namespace

const std::string& ComputerColumnTitle() {
  static const std::string title = cp932::FromUtf8("接続コンピュータ");
  return title;
}

std::vector<std::string> VersionColumns(const MonitorData& data) {
  std::vector<std::string> columns = {ComputerColumnTitle()};
  for (std::string& name : data.DistinctApsysNames()) columns.push_back(std::move(name));
  return columns;
}

std::vector<std::vector<std::string>> VersionRows(
    const MonitorData& data, const std::vector<std::string>& columns) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(data.clients.size());
  for (const MonitorClient& client : data.clients) {
    // At least one cell, so cells[0] exists even when columns is empty.
    std::vector<std::string> cells(std::max<size_t>(columns.size(), 1));
    cells[0] = client.name;
    for (size_t column = 1; column < columns.size(); ++column) {
      // A client without that system keeps an empty cell.
      if (const MonitorClientApsys* apsys = client.FindApsys(columns[column])) {
        cells[column] = FormatVersion(apsys->version, apsys->notation, apsys->division);
      }
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

VersionTable BuildVersionTable(const MonitorData& data) {
  VersionTable table;
  table.columns = VersionColumns(data);
  table.rows = VersionRows(data, table.columns);
  return table;
}

std::vector<size_t> SortedRowOrder(const VersionTable& table, int column,
                                   bool descending) {
  std::vector<size_t> order(table.rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  SortRowOrder(table, column, descending, &order);
  return order;
}

void SortRowOrder(const VersionTable& table, int column, bool descending,
                  std::vector<size_t>* order) {
  // An out-of-range column leaves the order as it was.
  if (column < 0 || static_cast<size_t>(column) >= table.columns.size()) return;
  const auto c = static_cast<size_t>(column);
  // Stable, so rows with equal cells keep their earlier order.
  std::stable_sort(order->begin(), order->end(), [&](size_t left, size_t right) {
    const int result = CompareCells(table.rows[left][c], table.rows[right][c]);
    // Descending flips the comparison itself, so equal cells still compare as not-less and ties
    // stay stable.
    return descending ? result > 0 : result < 0;
  });
}

void SortState::Restore(int sort_column, uint32_t last_mask) {
  sort_column_ = sort_column;
  last_mask_ = last_mask;
}

bool SortState::Begin(int column) {
  last_mask_ = direction_mask_;
  sort_column_ = column;
  // A set bit means ascending, the same reading as ArrowOf.
  return (direction_mask_ & Bit(column)) != 0;
}

void SortState::Finish(int column, bool sorted) {
  // Example: mask 0, Begin(2) answers false (descending), Finish sets bit 4, and the next Begin(2)
  // answers true.
  if (sorted) direction_mask_ ^= Bit(column);
}

std::optional<int> SortState::PrepareRepeat(int column_count) {
  if (sort_column_ < 0 || sort_column_ >= column_count) return std::nullopt;
  // Undoes Finish's flip, so the caller's next Begin on this column reads the direction of the
  // last sort.
  direction_mask_ = last_mask_;
  return sort_column_;
}

SortArrow SortState::ArrowOf(int column) const {
  if (column < 0 || column != sort_column_) return SortArrow::kNone;
  return (direction_mask_ & Bit(column)) != 0 ? SortArrow::kAscending
                                              : SortArrow::kDescending;
}

void ColumnSettings::Load(ProfileAccess& profile) {
  // The current values are the defaults when the keys are absent.
  loaded_sort_column_ = profile.ReadInt("SortColumn", loaded_sort_column_);
  loaded_last_mask_ = static_cast<uint32_t>(
      profile.ReadInt("SortAscend", static_cast<int>(loaded_last_mask_)));
  ReadEntries(profile);
}

void ColumnSettings::ReadEntries(ProfileAccess& profile) {
  entries_.clear();
  // A count above kMaxEntries is capped; zero or a negative count reads nothing.
  const int count = std::min(profile.ReadInt("ColumnNumber", 0), kMaxEntries);
  for (int i = 1; i <= count; ++i) {
    Entry entry;
    entry.title = profile.ReadString(NumberedKey("ColumnName", i));
    // Entries without a title are dropped, so the numbering in entries_ can differ from the
    // profile's.
    if (entry.title.empty()) continue;
    entry.ratio = profile.ReadDouble(NumberedKey("ColumnRatio", i));
    // A NaN, negative or too-large ratio is kept as 0, which WidthFor treats as no width.
    if (!std::isfinite(entry.ratio) || entry.ratio < 0 || entry.ratio > kMaxRatio) {
      entry.ratio = 0;
    }
    entries_.push_back(std::move(entry));
  }
}

ColumnSettings::Entry* ColumnSettings::Find(std::string_view title) {
  for (Entry& entry : entries_) {
    // Titles match without regard to case, with CP932 rules.
    if (cp932::EqualsNoCase(entry.title, title)) return &entry;
  }
  return nullptr;
}

const ColumnSettings::Entry* ColumnSettings::Find(std::string_view title) const {
  return const_cast<ColumnSettings*>(this)->Find(title);
}

void ColumnSettings::Save(ProfileAccess& profile, const std::vector<std::string>& titles,
                          const std::vector<int>& column_widths, int table_width,
                          int sort_column, uint32_t last_mask) {
  // Rereading first keeps the stored widths of titles that are not in `titles`.
  ReadEntries(profile);
  const size_t count = std::min(titles.size(), column_widths.size());
  // A table width of zero or less stores no ratios. Example: a column 150 wide in a 600 table is
  // stored as 25.0.
  for (size_t i = 0; i < count && table_width > 0; ++i) {
    const double ratio = column_widths[i] * 100.0 / table_width;
    if (Entry* entry = Find(titles[i])) {
      entry->ratio = ratio;
    } else {
      entries_.push_back({titles[i], ratio});
    }
  }
  profile.WriteInt("SortColumn", sort_column);
  profile.WriteInt("SortAscend", static_cast<int>(last_mask));
  // Every entry is rewritten, numbered from 1 in entries_ order.
  profile.WriteInt("ColumnNumber", static_cast<int>(entries_.size()));
  for (size_t i = 0; i < entries_.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    profile.WriteString(NumberedKey("ColumnName", number), entries_[i].title);
    profile.WriteDouble(NumberedKey("ColumnRatio", number), entries_[i].ratio);
  }
}

std::optional<int> ColumnSettings::WidthFor(std::string_view title,
                                            int table_width) const {
  if (table_width <= 0) return std::nullopt;
  const Entry* entry = Find(title);
  if (entry == nullptr || !UsableRatio(entry->ratio)) return std::nullopt;
  // Truncated: 25.0 of a 600 table gives 150.
  return static_cast<int>(table_width * entry->ratio * 0.01);
}

std::optional<int> TopRowAfterRefresh(std::optional<int> top_index, int row_count,
                                      int rows_per_page) {
  // No earlier top row, or one past the new row count, leaves the position unset.
  if (!top_index || *top_index >= row_count) return std::nullopt;
  int top = *top_index;
  // Example: 10 rows, 4 per page, top 8: 8 + 3 reaches past row 9, so the top becomes 6; fewer
  // rows than a page clamp it to 0.
  if (top + rows_per_page - 1 >= row_count) top = row_count - rows_per_page;
  return std::max(top, 0);
}

}  // namespace orv::monitor
