/*
 * Checks display widths, column alignment with Japanese text, the CP932 fallback that escapes
 * unconvertible bytes, and JSON escaping with key order kept.
 */
#include "tools/ctl/text_output.h"

#include <gtest/gtest.h>

#include "platform/cp932.h"

namespace orv::ctl {
namespace {

TEST(TextOutput, DisplayWidthCountsWideCharactersTwice) {
  const struct {
    const char* text;
    size_t width;
  } cases[] = {
      {"", 0},       {"WS1", 3},  {"ネスカ", 6}, {"ｷｬﾝｾﾙ", 5}, {"VUMTAヘルパー", 13},
      {"３．４", 6}, {"\xff", 1},
  };
  // Half-width katakana count one column each (ｷｬﾝｾﾙ is 5), full-width digits and punctuation two
  // (３．４ is 6).
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(TextOutput, TableAlignsJapaneseByColumns) {
  TextTable table;
  table.AddRow({"接続コンピュータ", "PALVEX"});
  table.AddRow({"WS1", "3.4.0.0"});
  table.AddRow({"ワークステーション2", ""});
  // The first column is 19 wide, from "ワークステーション2" (nine wide characters and a digit); "接続コンピュータ"
  // at 16 gets three padding blanks plus the two separator blanks.
  EXPECT_EQ(table.Render(),
            "接続コンピュータ     PALVEX\n"
            "WS1                  3.4.0.0\n"
            "ワークステーション2\n");
}

TEST(TextOutput, Utf8OfKeepsWhatConvertsAndEscapesTheRest) {
  EXPECT_EQ(Utf8Of(cp932::FromUtf8("ネスカ")), "ネスカ");
  // The pair 0x85 0x40 does not convert, so both of its bytes are escaped while A and Z come
  // through unchanged.
  EXPECT_EQ(Utf8Of(std::string("A\x85\x40Z", 4)), "A\\x85\\x40Z");
}

TEST(TextOutput, JsonEscapesAndKeepsKeyOrder) {
  Json json = Json::Object();
  json.Set("b", Json::String("a\"b\\c\n\x01"))
      .Set("a", Json::Array().Push(Json::Number(4294967295u)).Push(Json::Null()))
      .Set("e", Json::Object());
  EXPECT_EQ(json.Dump(),
            "{\n  \"b\": \"a\\\"b\\\\c\\n\\u0001\",\n  \"a\": [\n    4294967295,\n"
            "    null\n  ],\n  \"e\": {}\n}\n");
}

}  // namespace
}  // namespace orv::ctl
