// The clients-and-versions table of the monitor without its widgets: which columns
// it has, what each cell says, how rows are ordered, how a header click changes the
// sort state, how column widths are kept in the user's profile, and where the table
// scrolls to after a refresh.
//
// Texts are CP932 byte strings (converted for display by the widgets). Everything
// here is plain data and pure functions except ColumnSettings, which reads and writes
// a ProfileAccess. Thread safety: none of these objects has a lock; use each from one
// thread (the monitor's user-interface thread).
#ifndef ORVALLINE_MONITOR_CORE_VERSION_TABLE_H_
#define ORVALLINE_MONITOR_CORE_VERSION_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "monitor/core/monitor_data.h"

namespace orv::monitor {

// Title of column 0 (CP932): "接続コンピュータ".
const std::string& ComputerColumnTitle();

// The table's content: column titles and one row of cells per client, in client
// order.
struct VersionTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// Column titles: "接続コンピュータ", then the distinct system names over all clients in
// first-appearance order.
std::vector<std::string> VersionColumns(const MonitorData& data);
// One row per client in list order: cell 0 is the client's name; cell i (from 1) the
// client's version of the system titled columns[i] (case-insensitive) in that record's
// notation and division, or empty when the client lacks it.
std::vector<std::vector<std::string>> VersionRows(
    const MonitorData& data, const std::vector<std::string>& columns);
VersionTable BuildVersionTable(const MonitorData& data);

// Row indices of `table` in the order of sorting by `column`: cells compared with
// CompareCells, stable for equal cells, reversed comparison when descending. A column
// outside the table keeps the client order.
std::vector<size_t> SortedRowOrder(const VersionTable& table, int column,
                                   bool descending);
// The same, starting from the rows' present order `order` (row indices of `table`),
// which rows with equal cells keep.
void SortRowOrder(const VersionTable& table, int column, bool descending,
                  std::vector<size_t>* order);

// Header arrow of a column.
enum class SortArrow { kNone, kAscending, kDescending };

// The sort state of the table. Bit n (modulo 32) of the direction mask set means that
// the next sort by column n is descending. The last mask is the direction mask as it
// was just before the last sort, so copying it back repeats that sort's direction.
class SortState {
 public:
  uint32_t direction_mask() const { return direction_mask_; }
  uint32_t last_mask() const { return last_mask_; }
  int sort_column() const { return sort_column_; }

  // The values read from the profile (or the defaults): the next repeat uses them.
  void Restore(int sort_column, uint32_t last_mask);

  // A header click on `column` (or a repeat): records the last mask and the column
  // and answers whether this sort runs descending. Call Finish after sorting.
  bool Begin(int column);
  // Ends the sort begun on `column`: a successful sort flips its direction bit.
  void Finish(int column, bool sorted);

  // The column to sort again after the rows were rebuilt, with the direction mask
  // reset to the last mask; empty when no sort is set or the column is gone.
  std::optional<int> PrepareRepeat(int column_count);

  // The arrow `column`'s header shows: only the sort column has one; ascending when
  // its direction bit is set (the last sort ran ascending), else descending.
  SortArrow ArrowOf(int column) const;

 private:
  static uint32_t Bit(int column) { return 1u << (static_cast<unsigned>(column) % 32u); }
  uint32_t direction_mask_ = 0;
  uint32_t last_mask_ = 0;
  int sort_column_ = -1;
};

// Per-user profile values of one section, as the monitor's shell offers them.
class ProfileAccess {
 public:
  virtual ~ProfileAccess() = default;
  virtual int ReadInt(std::string_view key, int default_value) = 0;
  virtual void WriteInt(std::string_view key, int value) = 0;
  // CP932 texts.
  virtual std::string ReadString(std::string_view key) = 0;
  virtual void WriteString(std::string_view key, std::string_view value) = 0;
  // An 8-byte binary value read back as a double; a missing value or a value of any
  // other length reads as 0.
  virtual double ReadDouble(std::string_view key) = 0;
  virtual void WriteDouble(std::string_view key, double value) = 0;
};

// Column widths kept as percents of the table's width, by column title, in the
// profile section "CommonVersionPage". Entries of columns no longer shown stay, so a
// system that comes back gets its width again.
class ColumnSettings {
 public:
  struct Entry {
    std::string title;  // CP932
    double ratio = 0;   // percent of the table's window width
  };

  // Profile section and value names.
  static constexpr char kSection[] = "CommonVersionPage";

  const std::vector<Entry>& entries() const { return entries_; }
  int loaded_sort_column() const { return loaded_sort_column_; }
  uint32_t loaded_last_mask() const { return loaded_last_mask_; }

  // Reads the sort values (keeping the current ones as defaults) and the entries.
  // Entries with an empty title are skipped; a ratio that is not a finite number
  // from 0 to kMaxRatio reads as 0 (no width restored). At most kMaxEntries entries
  // are read whatever count the profile claims; a negative count reads none.
  void Load(ProfileAccess& profile);

  // Merges the table's present columns into the entries read anew from the profile
  // and writes everything back, with the table's sort column and last mask.
  // `column_widths` are in pixels, in column order; `table_width` is the width of
  // the table's window. With a table width of 0 no ratio is changed.
  void Save(ProfileAccess& profile, const std::vector<std::string>& titles,
            const std::vector<int>& column_widths, int table_width, int sort_column,
            uint32_t last_mask);

  // The width of a column titled `title` in a table `table_width` pixels wide, when
  // an entry (ASCII case-insensitive) holds a usable ratio.
  std::optional<int> WidthFor(std::string_view title, int table_width) const;

  static constexpr int kMaxEntries = 4096;
  static constexpr double kMaxRatio = 10000.0;

 private:
  void ReadEntries(ProfileAccess& profile);
  Entry* Find(std::string_view title);
  const Entry* Find(std::string_view title) const;

  std::vector<Entry> entries_;
  int loaded_sort_column_ = -1;
  uint32_t loaded_last_mask_ = 1;
};

// Default column widths in pixels.
inline constexpr int kComputerColumnWidth = 200;
inline constexpr int kSystemColumnWidth = 80;

// The row to scroll to after a refresh that remembered `top_index` as the topmost
// visible row: empty when there is nothing to do (no index, or it is not below the
// row count); else the index, moved up so that a full page stays visible, and 0 at
// least.
std::optional<int> TopRowAfterRefresh(std::optional<int> top_index, int row_count,
                                      int rows_per_page);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_VERSION_TABLE_H_
