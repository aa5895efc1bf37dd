// The monitor's command line and the selector rules of its main window.
#include "monitor/core/command_line.h"

#include <gtest/gtest.h>

#include "monitor/core/text.h"

namespace orv::monitor {
namespace {

// Only the last argument that starts with "/" or "-" followed by S or L, in either case, decides
// the mode. A switch with another letter does not override an earlier S or L. Bare letters, lone
// switch characters and no arguments give kNone.
TEST(MonitorCommandLine, ModeFromTheFirstLetterOfTheLastSwitch) {
  struct Case {
    std::vector<std::string> arguments;
    MonitorMode mode;
  };
  const Case cases[] = {
      {{"/s"}, MonitorMode::kServer},
      {{"-Server"}, MonitorMode::kServer},
      {{"/L"}, MonitorMode::kLocal},
      {{"-local"}, MonitorMode::kLocal},
      {{"/S", "/L"}, MonitorMode::kLocal},
      {{"/L", "-s"}, MonitorMode::kServer},
      {{"/S", "/x"}, MonitorMode::kServer},  // other letters are ignored
      {{"/x"}, MonitorMode::kNone},
      {{"S", "L"}, MonitorMode::kNone},  // no switch character
      {{"/", "-"}, MonitorMode::kNone},
      {{}, MonitorMode::kNone},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined text only labels a failing case in the failure message.
    for (const std::string& argument : c.arguments) joined += argument + " ";
    EXPECT_EQ(ParseMonitorMode(c.arguments), c.mode) << "arguments: " << joined;
  }
}

TEST(MonitorSelector, TablesOfTheModes) {
  // The server table has three entries with template ids 129, 131 and 132; the local table has
  // two, and its second entry shares id 131.
  std::vector<SelectorEntry> server = SelectorEntries(MonitorMode::kServer);
  ASSERT_EQ(server.size(), 3u);
  EXPECT_EQ(server[0].text, Sjis("基本情報"));
  EXPECT_EQ(server[0].template_id, 129);
  EXPECT_EQ(server[1].text, Sjis("バージョン情報"));
  EXPECT_EQ(server[1].template_id, 131);
  EXPECT_EQ(server[2].text, Sjis("アップデート情報"));
  EXPECT_EQ(server[2].template_id, 132);
  std::vector<SelectorEntry> local = SelectorEntries(MonitorMode::kLocal);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[1].template_id, 131);
}

// A saved index is kept only when 0 <= saved < count; saved equal to count, a negative value, or
// an empty table (0 of 0) all give 0.
TEST(MonitorSelector, SavedIndexOutsideTheTableOpensTheFirstEntry) {
  struct Case {
    int saved, count, expected;
  };
  const Case cases[] = {{5, 2, 0}, {2, 2, 0}, {-1, 3, 0},
                        {1, 2, 1}, {2, 3, 2}, {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(RestoredSelectorIndex(c.saved, c.count), c.expected)
        << "saved " << c.saved << " of " << c.count;
  }
}

// A requested index inside the table wins. Otherwise a valid current selection stays. When the
// current selection is -1, the remembered index is used while it is below count, else 0. Request 0
// is an ordinary valid request.
TEST(MonitorSelector, SelectionAfterRefresh) {
  struct Case {
    int requested, remembered, current, count, expected;
    const char* what;
  };
  const Case cases[] = {
      {1, 0, 0, 2, 1, "a valid request selects that entry"},
      {-1, 1, 1, 2, 1, "-1 keeps the selection"},
      {2, 1, 1, 2, 1, "a request beyond the table keeps the selection"},
      {-5, 2, 2, 3, 2, "another negative request keeps the selection"},
      {-1, 2, -1, 3, 2, "a lost selection returns to the remembered entry"},
      {-1, 2, -1, 2, 0, "after a remake with fewer entries: the first"},
      {0, 2, 2, 3, 0, "request 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectorIndexAfterRefresh(c.requested, c.remembered, c.current, c.count),
              c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace orv::monitor
