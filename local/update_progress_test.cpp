#include "local/update_progress.h"

#include <gtest/gtest.h>

#include "local/jp_text.h"

namespace orv::local {
namespace {

TEST(UpdateProgressTest, PercentageOfAChainOfFiles) {
  struct Case {
    uint32_t index, count;
    uint64_t received, size;
    int percent;
  };
  const Case cases[] = {
      {0, 1, 0, 100, 0},   {0, 1, 50, 100, 50},   {0, 1, 100, 100, 100},
      {2, 5, 0, 1000, 40}, {2, 5, 500, 1000, 50}, {4, 5, 999, 1000, 99},
      {1, 3, 0, 10, 33},   {2, 3, 10, 10, 100},   {0, 3, 1, 3, 11},
      {1, 4, 0, 0, 50},  // an empty file counts as received
      {0, 0, 0, 0, 0},     {0, 1, 200, 100, 100}, {0, 1, 4000000000u, 4294967295u, 93},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadPercentage(c.index, c.count, c.received, c.size), c.percent)
        << c.index << "/" << c.count << " " << c.received << "/" << c.size;
  }
}

TEST(UpdateProgressTest, WholeMebibytesWithCommas) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {{0, "1"},
                        {1048575, "1"},
                        {2 * 1048576 + 1048575, "2"},
                        {999ull * 1048576, "999"},
                        {1000ull * 1048576, "1,000"},
                        {1234567ull * 1048576, "1,234,567"}};
  for (const Case& c : cases) EXPECT_EQ(MebibyteText(c.bytes), c.text) << c.bytes;
}

TEST(UpdateProgressTest, TextsWhileWaitingAndReceiving) {
  UpdateProgressModel model(Sjis("図面管理"));
  const std::string waiting =
      Sjis("アップデートの取得待機中です。しばらくお待ちください。");
  EXPECT_EQ(model.texts(),
            (UpdateProgressTexts{Sjis("[図面管理]"), waiting, Sjis("図面管理"),
                                 "--------", "--------", 0}));
  model.SetWaiting(2);
  EXPECT_EQ(model.texts().status, waiting + Sjis("。。"));
  model.SetWaiting(0);
  EXPECT_EQ(model.texts().status, waiting);

  model.SetReceiving(1, 4, "CAD_1.1_1.2.sh", 3 * 1048576, 6 * 1048576);
  EXPECT_EQ(model.texts(),
            (UpdateProgressTexts{
                Sjis("[図面管理] 37%"), Sjis("アップデートを取得中です... (37%)"),
                Sjis("図面管理"), Sjis("CAD_1.1_1.2.sh　（2 / 4）"), "3 / 6 (MB)", 37}));
  // A file of size 0 shows no size.
  model.SetReceiving(2, 4, "empty.sh", 0, 0);
  EXPECT_EQ(model.texts().size, "--------");
  EXPECT_EQ(model.texts().percent, 75);
}

TEST(UpdateProgressTest, DebugOutputLineShowsWhatTheWindowShows) {
  UpdateProgressModel model("CAD");
  model.SetReceiving(0, 2, "a.sh", 0, 10);
  EXPECT_EQ(DebugOutputProgressView::Line(model.texts()),
            "OrvallineLocal: [CAD] 0% " + Sjis("アップデートを取得中です... (0%)") +
                " a.sh" + Sjis("　（1 / 2）") + " 1 / 1 (MB)");
  DebugOutputProgressView view;
  EXPECT_FALSE(view.Cancelled());
}

}  // namespace
}  // namespace orv::local
