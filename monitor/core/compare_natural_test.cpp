#include "monitor/core/compare_natural.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/cp932.h"

namespace orv::monitor {
namespace {

std::string Sjis(const char* utf8) { return cp932::FromUtf8(utf8); }

struct OrderCase {
  const char* label;
  std::string a;
  std::string b;
  int expected;  // sign of CompareCells(a, b)
};

// Every case is checked both ways round, so a comparison that is not antisymmetric
// fails too.
TEST(CompareNaturalTest, OrdersCellsAsPeopleReadThem) {
  const OrderCase cases[] = {
      {"thousands separator removed", "900", "1,200", -1},
      {"number after shorter number", "Ver9", "Ver10", -1},
      {"versions part by part", "3.4.0.0", "3.10.0.0", -1},
      {"compact versions", "3.40", "3.5", 1},
      {"empty cell first", "", "0", -1},
      {"two empty cells", "", "", 0},
      {"equal texts", "PC-01", "PC-01", 0},
      {"leading zeros are the same number", "PC007", "PC7", 0},
      {"prefix decides before numbers", "ALPHA10", "BETA2", -1},
      {"text without digits by locale", "abc", "abd", -1},
      {"digits against no digits", "PC", "PC1", -1},
      {"number longer than 64 bits", "N99999999999999999999999",
       "N100000000000000000000000", -1},
      {"ran out while agreeing", "A1", "A1B", -1},
      {"kana by Japanese collation", Sjis("あ"), Sjis("い"), -1},
      {"kanji machines numbered", Sjis("設計9"), Sjis("設計10"), -1},
      {"double-byte text before numbers", Sjis("ァ2"), Sjis("ァ10"), -1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CompareCells(c.a, c.b), c.expected);
    EXPECT_EQ(CompareCells(c.b, c.a), -c.expected);
  }
}

TEST(CompareNaturalTest, DigitTrailByteIsNotANumber) {
  // A lead byte takes the next byte with it, even an ASCII digit (such pairs are not
  // valid CP932, but the rule must hold for any bytes): that "digit" must not start a
  // number. Read as a digit, 9 against 10 would put the first text first.
  const std::string lead_nine = std::string("X\x81") + "9";
  const std::string lead_one_zero = std::string("X\x81") + "10";
  // The first text has no digit left, so the rest compares as text: "9" after "1".
  EXPECT_EQ(CompareNatural(lead_nine, lead_one_zero), 1);
}

TEST(CompareNaturalTest, EqualToTheLocaleShorterFirst) {
  // Texts the collation cannot tell apart still have a fixed order by length.
  // A control character is ignorable to the collation.
  const std::string with_control =
      "PC\x01"
      "1";
  ASSERT_EQ(LocaleCompare("PC1", with_control), 0);
  EXPECT_EQ(CompareNatural("PC1", with_control), -1);
  EXPECT_EQ(CompareNatural(with_control, "PC1"), 1);
  EXPECT_EQ(CompareNatural("PC1", "PC1"), 0);
}

TEST(CompareNaturalTest, InvalidCodePageTextNeverFails) {
  const std::string broken = "\x81";  // a lead byte without its trail byte
  EXPECT_EQ(CompareNatural(broken, broken), 0);
  EXPECT_NE(CompareNatural(broken, "A"), 0);
  EXPECT_EQ(CompareNatural(broken, "A"), -CompareNatural("A", broken));
}

TEST(CompareNaturalTest, RemoveCommasKeepsDoubleByteCharacters) {
  EXPECT_EQ(RemoveCommas("1,234,567"), "1234567");
  EXPECT_EQ(RemoveCommas(""), "");
  const std::string wide = Sjis("、,");  // ideographic comma stays, ASCII comma goes
  EXPECT_EQ(RemoveCommas(wide), Sjis("、"));
}

}  // namespace
}  // namespace orv::monitor
