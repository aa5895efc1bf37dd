#include "monitor/core/version_table.h"

#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "platform/cp932.h"

namespace orv::monitor {
namespace {

MonitorClientApsys System(const char* name, uint16_t a, uint16_t b, uint16_t c,
                          uint16_t d, uint8_t notation = 3, uint8_t division = 4) {
  return {name, MakeVersion(a, b, c, d), notation, division};
}

// A profile section in memory; binary values keep their raw bytes so that tests can
// store values of the wrong length.
class MemoryProfile : public ProfileAccess {
 public:
  std::map<std::string, std::string> values;

  int ReadInt(std::string_view key, int default_value) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return default_value;
    try {
      return std::stoi(it->second);
    } catch (...) {
      return 0;
    }
  }
  void WriteInt(std::string_view key, int value) override {
    values[std::string(key)] = std::to_string(value);
  }
  std::string ReadString(std::string_view key) override {
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string() : it->second;
  }
  void WriteString(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
  }
  double ReadDouble(std::string_view key) override {
    auto it = values.find(std::string(key));
    double value = 0;
    if (it == values.end() || it->second.size() != sizeof value) return 0;
    std::memcpy(&value, it->second.data(), sizeof value);
    return value;
  }
  void WriteDouble(std::string_view key, double value) override {
    values[std::string(key)] = std::string(reinterpret_cast<const char*>(&value), 8);
  }
};

TEST(VersionTableTest, ColumnsInFirstAppearanceOrderAndCellsInEachNotation) {
  MonitorData data;
  data.clients = {
      {"PC01", {System("PALVEX", 3, 4, 0, 0), System("QAVR", 1, 2, 0, 0, 1, 3)}},
      {"PC02", {System("palvex", 3, 3, 0, 0, 1, 3), System("ZETA", 2, 0, 0, 0, 3, 2)}},
      {"PC03", {}},
  };
  const VersionTable table = BuildVersionTable(data);
  EXPECT_EQ(table.columns,
            (std::vector<std::string>{ComputerColumnTitle(), "PALVEX", "QAVR", "ZETA"}));
  EXPECT_EQ(cp932::ToUtf8(table.columns[0]), "接続コンピュータ");
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"PC01", "3.4.0.0", "1.20", ""}));
  EXPECT_EQ(table.rows[1], (std::vector<std::string>{"PC02", "3.30", "", "2.0"}));
  EXPECT_EQ(table.rows[2], (std::vector<std::string>{"PC03", "", "", ""}));
}

TEST(VersionTableTest, NoClientsGiveOnlyTheComputerColumn) {
  const VersionTable table = BuildVersionTable(MonitorData{});
  EXPECT_EQ(table.columns, std::vector<std::string>{ComputerColumnTitle()});
  EXPECT_TRUE(table.rows.empty());
}

TEST(VersionTableTest, RowsSortNaturallyAndStably) {
  VersionTable table;
  table.columns = {ComputerColumnTitle(), "PALVEX"};
  table.rows = {{"PC10", "3.10.0.0"},
                {"PC9", ""},
                {"PC1,200", "3.4.0.0"},
                {"PC900", "3.4.0.0"},
                {"PC2", "3.9.0.0"}};
  EXPECT_EQ(SortedRowOrder(table, 0, false), (std::vector<size_t>{4, 1, 0, 3, 2}));
  EXPECT_EQ(SortedRowOrder(table, 0, true), (std::vector<size_t>{2, 3, 0, 1, 4}));
  // Equal cells keep the client order in both directions.
  EXPECT_EQ(SortedRowOrder(table, 1, false), (std::vector<size_t>{1, 2, 3, 4, 0}));
  EXPECT_EQ(SortedRowOrder(table, 1, true), (std::vector<size_t>{0, 4, 2, 3, 1}));
  EXPECT_EQ(SortedRowOrder(table, 7, false), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// A header click sorts ascending, the same header again descending; the arrow
// follows; a refresh repeats the last sort in the same direction.
TEST(SortStateTest, ClicksAlternateAndRefreshRepeats) {
  SortState state;
  EXPECT_EQ(state.ArrowOf(0), SortArrow::kNone);

  EXPECT_FALSE(state.Begin(2));  // first click: ascending
  state.Finish(2, true);
  EXPECT_EQ(state.ArrowOf(2), SortArrow::kAscending);
  EXPECT_EQ(state.ArrowOf(0), SortArrow::kNone);

  EXPECT_TRUE(state.Begin(2));  // second click: descending
  state.Finish(2, true);
  EXPECT_EQ(state.ArrowOf(2), SortArrow::kDescending);

  // Refresh: the repeat must run descending again and leave the same arrow.
  ASSERT_EQ(state.PrepareRepeat(3), 2);
  EXPECT_TRUE(state.Begin(2));
  state.Finish(2, true);
  EXPECT_EQ(state.ArrowOf(2), SortArrow::kDescending);
  ASSERT_EQ(state.PrepareRepeat(3), 2);
  EXPECT_TRUE(state.Begin(2));
  state.Finish(2, true);

  // Another column keeps its own direction bit; the old column loses its arrow.
  EXPECT_FALSE(state.Begin(1));
  state.Finish(1, true);
  EXPECT_EQ(state.ArrowOf(2), SortArrow::kNone);
  EXPECT_EQ(state.ArrowOf(1), SortArrow::kAscending);

  // The sort column vanished with its system: no repeat.
  EXPECT_EQ(state.PrepareRepeat(1), std::nullopt);
}

TEST(SortStateTest, RestoredValuesRepeatTheSavedDirection) {
  // A descending sort of column 1 was saved: last mask has bit 1 set.
  SortState before;
  before.Begin(1);
  before.Finish(1, true);
  before.Begin(1);
  before.Finish(1, true);
  SortState after;
  after.Restore(before.sort_column(), before.last_mask());
  ASSERT_EQ(after.PrepareRepeat(2), 1);
  EXPECT_TRUE(after.Begin(1));
  after.Finish(1, true);
  EXPECT_EQ(after.direction_mask(), before.direction_mask());
  // Column 33 shares bit 1 (columns count modulo 32).
  SortState wide;
  EXPECT_FALSE(wide.Begin(33));
  wide.Finish(33, true);
  EXPECT_TRUE(wide.Begin(1));
}

TEST(ColumnSettingsTest, WidthsAreKeptAsRatiosByTitle) {
  MemoryProfile profile;
  ColumnSettings settings;
  settings.Load(profile);
  EXPECT_EQ(settings.loaded_sort_column(), -1);
  EXPECT_EQ(settings.loaded_last_mask(), 1u);

  // 150 of 500 pixels is 30 percent, and comes back at 30 % of another width.
  settings.Save(profile, {ComputerColumnTitle(), "PALVEX", "QAVR"}, {200, 150, 80}, 500,
                1, 2);
  EXPECT_DOUBLE_EQ(profile.ReadDouble("ColumnRatio_2"), 30.0);
  EXPECT_EQ(profile.values.at("ColumnName_2"), "PALVEX");
  EXPECT_EQ(profile.values.at("ColumnRatio_2").size(), 8u);
  EXPECT_EQ(profile.ReadInt("ColumnNumber", 0), 3);
  EXPECT_EQ(profile.ReadInt("SortColumn", 0), 1);
  EXPECT_EQ(profile.ReadInt("SortAscend", 0), 2);

  ColumnSettings reloaded;
  reloaded.Load(profile);
  EXPECT_EQ(reloaded.loaded_sort_column(), 1);
  EXPECT_EQ(reloaded.loaded_last_mask(), 2u);
  EXPECT_EQ(reloaded.WidthFor("PALVEX", 800), 240);
  EXPECT_EQ(reloaded.WidthFor("palvex", 500), 150);  // titles match without case
  EXPECT_EQ(reloaded.WidthFor("ZETA", 500), std::nullopt);

  // PALVEX vanishes from every client: its entry stays and it gets its width back.
  reloaded.Save(profile, {ComputerColumnTitle(), "QAVR"}, {300, 100}, 1000, -1, 0);
  EXPECT_EQ(profile.ReadInt("ColumnNumber", 0), 3);
  ColumnSettings third;
  third.Load(profile);
  EXPECT_EQ(third.WidthFor("PALVEX", 500), 150);
  EXPECT_EQ(third.WidthFor("QAVR", 500), 50);
  EXPECT_EQ(third.WidthFor(ComputerColumnTitle(), 500), 150);
}

TEST(ColumnSettingsTest, GarbageLoadsWhatItCan) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> values;
    size_t entries;
    std::optional<int> palvex_width;  // in a 1000-pixel table
  };
  auto raw = [](double value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  };
  const std::string thirty = raw(30.0);
  const std::string nan = raw(std::numeric_limits<double>::quiet_NaN());
  const std::string negative = raw(-5.0);
  const Case cases[] = {
      {"negative count", {{"ColumnNumber", "-3"}, {"ColumnName_1", "PALVEX"}}, 0, {}},
      {"count not a number", {{"ColumnNumber", "x"}}, 0, {}},
      {"huge count, one real entry",
       {{"ColumnNumber", "2000000000"},
        {"ColumnName_1", "PALVEX"},
        {"ColumnRatio_1", thirty}},
       1,
       300},
      {"ratio of the wrong length",
       {{"ColumnNumber", "1"}, {"ColumnName_1", "PALVEX"}, {"ColumnRatio_1", "1234"}},
       1,
       {}},
      {"ratio not a number",
       {{"ColumnNumber", "1"}, {"ColumnName_1", "PALVEX"}, {"ColumnRatio_1", nan}},
       1,
       {}},
      {"negative ratio",
       {{"ColumnNumber", "1"}, {"ColumnName_1", "PALVEX"}, {"ColumnRatio_1", negative}},
       1,
       {}},
      {"missing name skipped",
       {{"ColumnNumber", "2"},
        {"ColumnRatio_1", thirty},
        {"ColumnName_2", "PALVEX"},
        {"ColumnRatio_2", thirty}},
       1,
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryProfile profile;
    profile.values = c.values;
    ColumnSettings settings;
    settings.Load(profile);
    EXPECT_EQ(settings.entries().size(), c.entries);
    EXPECT_EQ(settings.WidthFor("PALVEX", 1000), c.palvex_width);
  }
}

TEST(ColumnSettingsTest, ZeroTableWidthChangesNoRatio) {
  MemoryProfile profile;
  ColumnSettings settings;
  settings.Save(profile, {"PALVEX"}, {150}, 500, -1, 0);
  settings.Save(profile, {"PALVEX"}, {150}, 0, -1, 0);
  EXPECT_DOUBLE_EQ(profile.ReadDouble("ColumnRatio_1"), 30.0);
}

TEST(TopRowTest, KeepsAFullPageVisible) {
  struct Case {
    std::optional<int> top;
    int rows;
    int per_page;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {95, 100, 20, 80},            // near the end: the last full page
      {10, 100, 20, 10},            // anywhere else: unchanged
      {81, 100, 20, 80},            // last row on the page would be row 100
      {80, 100, 20, 80},            // exactly the last page
      {5, 10, 20, 0},               // fewer rows than a page: the top
      {100, 100, 20, {}},           // not below the row count: no scroll
      {std::nullopt, 100, 20, {}},  // first build: no scroll
      {3, 0, 20, {}},               // the rows are gone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopRowAfterRefresh(c.top, c.rows, c.per_page), c.expected)
        << "top " << c.top.value_or(-1) << " of " << c.rows;
  }
}

}  // namespace
}  // namespace orv::monitor
