/*
 * Checks FormatMessageText against whole expected strings, one table row per rule: argument order,
 * the %% escape, unsigned rendering, missing and surplus values, values that are never rescanned,
 * unknown conversions and CP932 lead bytes. Each row is formatted when the table is built, and a
 * single loop then compares every row and reports failures by label.
 */
#include "common/message_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/cp932.h"

namespace orv {
namespace {

// Converts UTF-8 source literals to CP932, so both sides of a Japanese comparison use the encoding
// the formatter scans.
std::string Sjis(std::string_view utf8) { return cp932::FromUtf8(utf8); }

TEST(MessageFormatTest, FillsEveryPlaceholderInOrder) {
  // Each case: what it shows, the expected text, the formatted text.
  struct Case {
    const char* what;
    std::string expected;
    // Filled in when the table is built, so every case is formatted before any is checked.
    std::string got;
  } cases[] = {
      {"text and number", Sjis("CAD のアップデートの取得に失敗しました。[5]"),
       FormatMessageText(Sjis("%s のアップデートの取得に失敗しました。[%lu]"),
                         {"CAD", uint32_t{5}})},
      {"several of each kind", "[X] -3% Y 7/4294967295",
       FormatMessageText("[%s] %d%% %s %u/%lu",
                         {"X", int32_t{-3}, "Y", uint32_t{7}, uint32_t{4294967295u}})},
      {"%lu of a negative number shows it unsigned", "[4294967295]",
       FormatMessageText("[%lu]", {int32_t{-1}})},
      {"a 64-bit size", "1099511627776 MB",
       FormatMessageText("%s MB", {uint64_t{1} << 40})},
      {"a text where a number stands", "abc", FormatMessageText("%d", {"abc"})},
      {"missing values keep their placeholders", "one and %s",
       FormatMessageText("%s and %s", {"one"})},
      {"surplus values are ignored", "only a", FormatMessageText("only %s", {"a", "b"})},
      {"a value is never scanned again", "%s x", FormatMessageText("%s %s", {"%s", "x"})},
      {"unknown conversions stay", "%x %", FormatMessageText("%x %", {"v"})},
      // 0x83 0x25 is no character, but a lead byte takes the next byte with it.
      {"a lead byte takes the next byte", "\x83%sA",
       FormatMessageText("\x83%s%s", {"A"})},
      {"Japanese around the value",
       Sjis("Orvallineサーバーコンピュータ　ソース　が見つかりません。"),
       FormatMessageText(Sjis("Orvallineサーバーコンピュータ　%s　が見つかりません。"),
                         {Sjis("ソース")})},
  };
  // The label names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

}  // namespace
}  // namespace orv
