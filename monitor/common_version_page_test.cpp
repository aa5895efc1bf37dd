// The versions page offscreen: columns, sorting with its arrows, column widths kept in
// the profile, and the scroll position across refreshes.
#include "monitor/common_version_page.h"

#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <memory>

#include "common/qt/qt_text.h"
#include "monitor/core/text.h"
#include "monitor/page_test_support.h"

namespace orv::monitor {
namespace {

using testing::FakeShell;

// Builds a client with one apsys entry for each name and version pair.
MonitorClient Client(std::string name,
                     std::vector<std::pair<std::string, VersionNumber>> systems) {
  MonitorClient client{std::move(name), {}};
  for (auto& [system, version] : systems) client.apsys.push_back({system, version, 3, 4});
  return client;
}

class VersionPageTest : public ::testing::Test {
 protected:
  // Each test starts with no saved widths or sort; within a test the section persists, which the
  // later pages rely on.
  void SetUp() override { shell_.ClearProfileSection(ColumnSettings::kSection); }

  // A page `width` x `height` pixels, shown offscreen.
  std::unique_ptr<CCommonVersionPage> MakePage(int width = 500, int height = 400) {
    auto page = std::make_unique<CCommonVersionPage>(&shell_, nullptr);
    page->resize(width, height);
    page->show();
    // Lets the show and resize events run, so the first-show width pass sees the real table width.
    QApplication::processEvents();
    return page;
  }

  QStringList Column(const CCommonVersionPage& page, int column) {
    QStringList cells;
    const auto* model = page.table()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      cells << model->data(model->index(row, column), Qt::DisplayRole).toString();
    }
    return cells;
  }

  QStringList Titles(const CCommonVersionPage& page) {
    QStringList titles;
    const auto* model = page.table()->model();
    for (int column = 0; column < model->columnCount(); ++column) {
      titles << model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    return titles;
  }

  void ClickHeader(CCommonVersionPage& page, int column) {
    QHeaderView* header = page.table()->horizontalHeader();
    // Five pixels into the section at half the header's height, so the click lands on that
    // column's header.
    const QPoint at(header->sectionViewportPosition(column) + 5, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }

  FakeShell shell_;
};

TEST_F(VersionPageTest, NoClientsShowOnlyTheComputerColumn) {
  auto page = MakePage();
  EXPECT_EQ(Titles(*page), QStringList{QStringLiteral("接続コンピュータ")});
  EXPECT_EQ(page->table()->model()->rowCount(), 0);
  EXPECT_EQ(page->status_text()->text(),
            QStringLiteral("接続中クライアントはありません。"));
  // No saved ratio exists, so column 0 gets its default width.
  EXPECT_EQ(page->table()->columnWidth(0), kComputerColumnWidth);
}

TEST_F(VersionPageTest, CellsAndStatusFollowTheData) {
  shell_.data.clients = {Client("PC1", {{"PALVEX", MakeVersion(3, 4, 0, 0)}}),
                         Client("PC2", {{Sjis("設計支援"), MakeVersion(1, 0, 0, 0)},
                                        {"palvex", MakeVersion(3, 3, 0, 0)}})};
  // With these two values, PC2's palvex cell reads 3.30 instead of four dotted parts.
  shell_.data.clients[1].apsys[1].notation = 1;
  shell_.data.clients[1].apsys[1].division = 3;
  auto page = MakePage();
  // PC2's lower-case palvex shares the PALVEX column, which keeps the spelling met first, and
  // makes the versions differ.
  EXPECT_EQ(Titles(*page),
            (QStringList{QStringLiteral("接続コンピュータ"), QStringLiteral("PALVEX"),
                         QStringLiteral("設計支援")}));
  EXPECT_EQ(Column(*page, 1), (QStringList{"3.4.0.0", "3.30"}));
  EXPECT_EQ(Column(*page, 2), (QStringList{"", "1.0.0.0"}));
  EXPECT_EQ(page->status_text()->text(),
            QStringLiteral("palvex バージョンが統一されていません。"));
  EXPECT_FALSE(page->status_icon()->pixmap().isNull());
}

TEST_F(VersionPageTest, HeaderClicksSortAndTheSortSurvivesARefresh) {
  shell_.data.clients = {Client("PC10", {{"PALVEX", MakeVersion(3, 10, 0, 0)}}),
                         Client("PC9", {}),
                         Client("PC1,200", {{"PALVEX", MakeVersion(3, 4, 0, 0)}}),
                         Client("PC900", {{"PALVEX", MakeVersion(3, 9, 0, 0)}})};
  auto page = MakePage();
  SortHeaderView* header = page->table()->header();
  EXPECT_EQ(header->ArrowOf(0), SortArrow::kNone);

  ClickHeader(*page, 0);
  // The expected orders compare names by their numbers, with PC1,200 as the largest.
  EXPECT_EQ(Column(*page, 0), (QStringList{"PC9", "PC10", "PC900", "PC1,200"}));
  EXPECT_EQ(header->ArrowOf(0), SortArrow::kAscending);
  ClickHeader(*page, 0);
  EXPECT_EQ(Column(*page, 0), (QStringList{"PC1,200", "PC900", "PC10", "PC9"}));
  EXPECT_EQ(header->ArrowOf(0), SortArrow::kDescending);
  // The two images differ: up for ascending, down for descending.
  EXPECT_NE(SortHeaderView::ArrowImage(SortArrow::kAscending).toImage(),
            SortHeaderView::ArrowImage(SortArrow::kDescending).toImage());

  // An empty cell sorts first ascending; the arrow moves to the new column.
  ClickHeader(*page, 1);
  // Versions compare by number, so 3.9 comes before 3.10.
  EXPECT_EQ(Column(*page, 1), (QStringList{"", "3.4.0.0", "3.9.0.0", "3.10.0.0"}));
  EXPECT_EQ(header->ArrowOf(0), SortArrow::kNone);
  EXPECT_EQ(header->ArrowOf(1), SortArrow::kAscending);
  // Column 1 goes descending, then column 0 ascending and descending, which leaves column 0
  // descending as the sort to repeat.
  ClickHeader(*page, 1);
  ClickHeader(*page, 0);
  ClickHeader(*page, 0);  // column 0 descending again

  // A new client arrives; the refresh sorts the same way.
  shell_.data.clients.push_back(Client("PC50", {}));
  page->RefreshPage();
  // PC50 lands in its sorted place because the refresh repeats the descending sort.
  EXPECT_EQ(Column(*page, 0), (QStringList{"PC1,200", "PC900", "PC50", "PC10", "PC9"}));
  EXPECT_EQ(header->ArrowOf(0), SortArrow::kDescending);

  // The next run of the monitor starts with the same sort.
  page.reset();
  auto next = MakePage();
  EXPECT_EQ(Column(*next, 0), (QStringList{"PC1,200", "PC900", "PC50", "PC10", "PC9"}));
  EXPECT_EQ(next->table()->header()->ArrowOf(0), SortArrow::kDescending);
}

TEST_F(VersionPageTest, ColumnWidthsAreKeptAsRatiosOfTheTableWidth) {
  shell_.data.clients = {Client(
      "PC1", {{"PALVEX", MakeVersion(3, 4, 0, 0)}, {"QAVR", MakeVersion(1, 0, 0, 0)}})};
  auto page = MakePage(500);
  ASSERT_EQ(page->table()->width(), 500);
  page->table()->setColumnWidth(1, 150);
  page.reset();  // saved when the page goes
  // 150 of 500 pixels is 30 percent, stored under ColumnRatio_2 for the second column as a binary
  // double.
  EXPECT_DOUBLE_EQ(shell_.Profile().GetBinaryDouble("CommonVersionPage", "ColumnRatio_2"),
                   30.0);

  page = MakePage(800);
  // 30 percent of 800 is 240.
  EXPECT_EQ(page->table()->columnWidth(1), 240);

  // PALVEX leaves every client: its entry stays; when it comes back, so does its width.
  shell_.data.clients = {Client("PC1", {{"QAVR", MakeVersion(1, 0, 0, 0)}})};
  page->RefreshPage();
  // Only the computer and QAVR columns remain.
  EXPECT_EQ(Titles(*page).size(), 2);
  EXPECT_EQ(shell_.Profile().GetString("CommonVersionPage", "ColumnName_2"),
            QStringLiteral("PALVEX"));
  shell_.data.clients = {Client(
      "PC1", {{"QAVR", MakeVersion(1, 0, 0, 0)}, {"PALVEX", MakeVersion(3, 4, 0, 0)}})};
  page->RefreshPage();
  // PALVEX comes back as column 2 and is matched by title, so it again gets 30 percent of 800.
  EXPECT_EQ(page->table()->columnWidth(2), 240);
}

TEST_F(VersionPageTest, GarbageInTheProfileNeverStopsThePage) {
  MonitorProfile& profile = shell_.Profile();
  // A huge column count, a sort column beyond the table and a ratio that is not a binary double
  // must all be passed over.
  profile.WriteInt("CommonVersionPage", "ColumnNumber", 2000000000);
  profile.WriteInt("CommonVersionPage", "SortColumn", 77);
  profile.WriteString("CommonVersionPage", "ColumnName_1", "PALVEX");
  profile.WriteString("CommonVersionPage", "ColumnRatio_1", "not eight bytes");
  // Writes the values out before the page reads them.
  profile.Sync();
  shell_.data.clients = {Client("PC1", {{"PALVEX", MakeVersion(3, 4, 0, 0)}})};
  auto page = MakePage();
  // The unreadable ratio gives way to the default width.
  EXPECT_EQ(page->table()->columnWidth(1), kSystemColumnWidth);
  EXPECT_EQ(page->table()->model()->rowCount(), 1);
}

TEST_F(VersionPageTest, TopRowIsKeptAcrossARefresh) {
  for (int i = 0; i < 120; ++i) {
    shell_.data.clients.push_back(Client("PC" + std::to_string(1000 + i), {}));
  }
  auto page = MakePage();
  CSortListCtrl* table = page->table();
  // Exactly 20 rows visible.
  const int chrome = table->height() - table->viewport()->height();
  // Chrome plus twenty row heights fixes the viewport at exactly twenty rows.
  table->setFixedHeight(chrome + 20 * table->RowHeight());
  // Makes the page tall enough for the table's fixed height.
  page->resize(page->width(), page->height() + 200);
  QApplication::processEvents();
  ASSERT_EQ(table->RowsPerPage(), 20);

  table->ScrollToRow(95);
  ASSERT_EQ(table->TopIndex(), 95);
  // From top 95 only 5 of the remaining 100 rows would show, so the refresh moves the top to 80
  // and rows 80 to 99 fill the page.
  shell_.data.clients.resize(100);  // 20 workstations went away
  page->RefreshPage();
  EXPECT_EQ(table->TopIndex(), 80);
  EXPECT_EQ(table->rowAt(0), 80);
  EXPECT_EQ(table->rowAt(table->viewport()->height() - 1), 99);

  // Top 30 still has a full page below it, so the refresh keeps it.
  table->ScrollToRow(30);
  page->RefreshPage();
  EXPECT_EQ(table->TopIndex(), 30);
}

}  // namespace
}  // namespace orv::monitor
