/*
 * Checks three things: FormatUpdateList output reads back equal, even with a path holding a TAB
 * and all-ones words; the reader takes CR LF and skips blank lines; and each malformed line is
 * refused with its number and an emptied result.
 */
#include "common/update_list.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(UpdateListTest, LinesCarryPathTargetAfterAndBase) {
  std::vector<UpdateListEntry> entries = {
      {"/d/Update/CAD//CAD_1.0.0.0_1.1.0.0.sh", MakeVersion(1, 0, 0, 0),
       MakeVersion(1, 1, 0, 0), MakeVersion(1, 0, 2, 0)},
      {"/d/Update/CAD//with\ttab.sh", {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 7}, {1, 2}},
  };
  std::string content = FormatUpdateList(entries);
  // MakeVersion(1,0,0,0) puts 1 << 16 = 65536 in the high word, and MakeVersion(1,0,2,0) puts 2 <<
  // 16 = 131072 in the low word; fields run target, after, base.
  EXPECT_EQ(content.substr(0, content.find('\n') + 1),
            "/d/Update/CAD//CAD_1.0.0.0_1.1.0.0.sh\t65536-0\t65537-0\t65536-131072\n");
  std::vector<UpdateListEntry> parsed;
  ASSERT_TRUE(ParseUpdateList(content, &parsed));
  EXPECT_EQ(parsed, entries);
}

TEST(UpdateListTest, ReaderAcceptsCrLfAndSkipsEmptyLines) {
  std::vector<UpdateListEntry> parsed;
  ASSERT_TRUE(
      ParseUpdateList("\r\n/a//m1\t1-0\t2-0\t1-0\r\n\n/a//m2\t2-0\t3-0\t1-0", &parsed));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].path, "/a//m1");
  EXPECT_EQ(parsed[1].after, (VersionNumber{3, 0}));
}

TEST(UpdateListTest, MalformedLinesAreRefusedWithTheirNumber) {
  const char* bad_lines[] = {
      "/a//m\t1-0\t2-0",                // a pair missing
      "\t1-0\t2-0\t1-0",                // no path
      "/a//m\t1-0\t2-x\t1-0",           // not a number
      "/a//m\t1-0\t4294967296-0\t1-0",  // beyond 32 bits
      "/a//m\t1-0\t-2-0\t1-0",          // a sign
      "/a//m\t1-0\t2\t1-0",             // no dash
      "/a//m\t1-0\t2-0\t1- 0",          // a blank
  };
  for (const char* bad : bad_lines) {
    std::vector<UpdateListEntry> parsed = {{"stale", {}, {}, {}}};
    size_t bad_line = 0;
    EXPECT_FALSE(ParseUpdateList(std::string("/a//ok\t1-0\t2-0\t1-0\n") + bad + "\n",
                                 &parsed, &bad_line))
        << bad;
    EXPECT_EQ(bad_line, 2u) << bad;
    EXPECT_TRUE(parsed.empty()) << bad;
  }
}

}  // namespace
}  // namespace orv
