/*
 * Checks the percentage, mebibyte and byte-count formats, the model's texts while waiting and
 * receiving, and the debug-output view's line and its one line per step, the last read back from
 * log/debug.log of a scoped machine root.
 */
#include "local/update_progress.h"

#include <gtest/gtest.h>

#include "local/jp_text.h"
#include "platform/cp932.h"
#include "platform/scoped_machine_root.h"

namespace orv::local {
namespace {

TEST(UpdateProgressTest, PercentageOfAChainOfFiles) {
  struct Case {
    uint32_t index, count;
    uint64_t received, size;
    int percent;
  };
  // Truncation shows in {4, 5, 999, 1000}, where 80 + 19.98 gives 99, and in {0, 3, 1, 3}, where
  // 33.3 / 3 gives 11. A received count past the size caps at 100, and 4,000,000,000 of
  // 4,294,967,295 is 93.1%, so 93.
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
  // Whole mebibytes are truncated, so 2 MiB plus 1,048,575 bytes is still 2; commas start at 1000.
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
  UpdateProgressTexts waiting_texts;
  waiting_texts.title = Sjis("[図面管理]");
  waiting_texts.status = waiting;
  waiting_texts.name = Sjis("図面管理");
  waiting_texts.file = waiting_texts.size = "--------";
  // A fresh model has placeholders for file and size, zero figures, and a status without dots.
  EXPECT_EQ(model.texts(), waiting_texts);
  model.SetWaiting(2);
  EXPECT_EQ(model.texts().status, waiting + Sjis("。。"));
  model.SetWaiting(0);
  EXPECT_EQ(model.texts().status, waiting);

  // File 1 of 4 at half of 6 MiB gives 25 + 12.5, truncated to 37, and the file text counts from 1
  // as 2 / 4.
  model.SetReceiving(1, 4, "CAD_1.1_1.2.sh", 3 * 1048576, 6 * 1048576);
  EXPECT_EQ(model.texts(),
            (UpdateProgressTexts{
                Sjis("[図面管理] 37%"), Sjis("アップデートを取得中です... (37%)"),
                Sjis("図面管理"), Sjis("CAD_1.1_1.2.sh　（2 / 4）"), "3 / 6 (MB)", 37, 1,
                4, "CAD_1.1_1.2.sh", 3 * 1048576, 6 * 1048576}));
  // A file of size 0 shows no size.
  model.SetReceiving(2, 4, "empty.sh", 0, 0);
  EXPECT_EQ(model.texts().size, "--------");
  // Index 2 of 4 with an empty file counts that file as complete: 50 + 25.
  EXPECT_EQ(model.texts().percent, 75);
}

TEST(UpdateProgressTest, ByteCountsInAUnitThatFitsTheFile) {
  struct Case {
    uint64_t part, total;
    const char* text;
  } cases[] = {
      {0, 200, "0 / 200 B"},
      {200, 200, "200 / 200 B"},
      {0, 1023, "0 / 1023 B"},
      {512, 1024, "0.5 / 1.0 KB"},
      {12800, 12800, "12.5 / 12.5 KB"},
      {1048576, 3 * 1048576 + 104858, "1.0 / 3.1 MB"},
      {0, 1536ull << 20, "0.0 / 1.5 GB"},
      {5ull << 40, 5ull << 40, "5.0 / 5.0 TB"},
      {1ull << 50, 1ull << 50, "1024.0 / 1024.0 TB"},
  };
  // A total of exactly 1024 switches to KB, so 512 reads 0.5; 3 MiB plus 104,858 bytes rounds to
  // 3.1 MB; 2^50 stays in TB as 1024.0.
  for (const Case& c : cases) EXPECT_EQ(ByteCountText(c.part, c.total), c.text);
}

TEST(UpdateProgressTest, DebugOutputLineHasThePercentageOnceAndAFittingUnit) {
  UpdateProgressModel model("CAD");
  EXPECT_EQ(DebugOutputProgressView::Line(model.texts()),
            "OrvallineLocal: [CAD] " +
                Sjis("アップデートの取得待機中です。しばらくお待ちください。"));
  model.SetWaiting(2);
  // The dots do not appear in the debug line.
  EXPECT_EQ(DebugOutputProgressView::Line(model.texts()),
            "OrvallineLocal: [CAD] " +
                Sjis("アップデートの取得待機中です。しばらくお待ちください。"));
  model.SetReceiving(0, 2, "a.sh", 0, 200);
  EXPECT_EQ(DebugOutputProgressView::Line(model.texts()),
            "OrvallineLocal: [CAD] 0% a.sh (1 / 2) 0 / 200 B");
  model.SetReceiving(1, 2, "b.sh", 3 << 20, 6 << 20);
  EXPECT_EQ(DebugOutputProgressView::Line(model.texts()),
            "OrvallineLocal: [CAD] 75% b.sh (2 / 2) 3.0 / 6.0 MB");
  model.SetReceiving(1, 2, "empty.sh", 0, 0);
  // An empty last file reaches 100% and shows no byte counts.
  EXPECT_EQ(DebugOutputProgressView::Line(model.texts()),
            "OrvallineLocal: [CAD] 100% empty.sh (2 / 2)");
  DebugOutputProgressView view;
  EXPECT_FALSE(view.Cancelled());
}

// One line per step: the waiting dots, and progress within a tenth, write nothing new.
TEST(UpdateProgressTest, DebugOutputWritesOneLinePerStep) {
  // Debug output goes to log/debug.log under this root, which the expectation below reads.
  platform::ScopedMachineRoot root;
  DebugOutputProgressView view;
  UpdateProgressModel model("CAD");
  // Writes the waiting line once; the four dot changes that follow add nothing.
  view.Show(model.texts());
  for (int dots : {1, 2, 0, 1}) {
    model.SetWaiting(dots);
    view.Show(model.texts());
  }
  for (uint32_t index : {0u, 1u}) {
    // 10 of 200 stays in the first tenth and the repeated 200 repeats the step, so neither writes;
    // b.sh at 0 is also 50% but is a new file, so it writes.
    for (uint64_t received : {0, 10, 100, 150, 200, 200}) {
      model.SetReceiving(index, 2, index == 0 ? "a.sh" : "b.sh", received, 200);
      view.Show(model.texts());
    }
  }
  // The log holds UTF-8, so the CP932 waiting status is converted for the comparison.
  EXPECT_EQ(
      root.ReadFile("log/debug.log"),
      "OrvallineLocal: [CAD] " +
          cp932::ToUtf8(Sjis("アップデートの取得待機中です。しばらくお待ちください。")) +
          "\n"
          "OrvallineLocal: [CAD] 0% a.sh (1 / 2) 0 / 200 B\n"
          "OrvallineLocal: [CAD] 25% a.sh (1 / 2) 100 / 200 B\n"
          "OrvallineLocal: [CAD] 37% a.sh (1 / 2) 150 / 200 B\n"
          "OrvallineLocal: [CAD] 50% a.sh (1 / 2) 200 / 200 B\n"
          "OrvallineLocal: [CAD] 50% b.sh (2 / 2) 0 / 200 B\n"
          "OrvallineLocal: [CAD] 75% b.sh (2 / 2) 100 / 200 B\n"
          "OrvallineLocal: [CAD] 87% b.sh (2 / 2) 150 / 200 B\n"
          "OrvallineLocal: [CAD] 100% b.sh (2 / 2) 200 / 200 B\n");
}

}  // namespace
}  // namespace orv::local
