/*
 * Checks the version functions against hand-worked part values: compact and dotted parsing with
 * its truncation and 16-bit wrap, invalid texts giving 0, 0, the word layout, formatting in both
 * notations and every division, round trips, and ordering. PartsOf splits a version into its four
 * parts so that each expectation reads as a part list.
 */
#include "common/version.h"

#include <gtest/gtest.h>

#include <array>

namespace orv {
namespace {

using Parts = std::array<uint16_t, 4>;

Parts PartsOf(const VersionNumber& v) {
  return {VersionPart(v, 1), VersionPart(v, 2), VersionPart(v, 3), VersionPart(v, 4)};
}

TEST(ParseVersionTest, ValidTexts) {
  struct Case {
    const char* text;
    Parts parts;
  };
  // Compact style takes one character per part after the dot, so "3.405" is 3, 4, 0, 5 and "3.X0"
  // has X as part 2. Digits keep their low 16 bits, so 70000 gives 70000 - 65536 = 4464 and 65536
  // gives 0.
  const Case cases[] = {
      {"3.40", {3, 4, 0, 0}},
      {"3.4.0.0", {3, 4, 0, 0}},
      {"3.4", {3, 4, 0, 0}},
      {"3.405", {3, 4, 0, 5}},
      {"3.4056", {3, 4, 0, 5}},  // compact style: the fourth digit is ignored
      {"3.405x", {3, 4, 0, 5}},  // ... whatever it is
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"1.2.3.4.junk", {1, 2, 3, 4}},
      {"1.2.3", {1, 2, 3, 0}},
      {"10.20.300.4000", {10, 20, 300, 4000}},
      {"3", {3, 0, 0, 0}},
      {"3.", {3, 0, 0, 0}},
      {"3..4", {3, 0, 4, 0}},
      {"X.X", {65535, 65535, 0, 0}},
      {"x.X.x.1", {65535, 65535, 65535, 1}},
      {"3.X0", {3, 65535, 0, 0}},
      {"70000", {4464, 0, 0, 0}},
      {"65535.65536.1.2", {65535, 0, 1, 2}},
      {"99999999999999999999", {65535, 0, 0, 0}},  // 10^20 - 1 mod 65536
      {"007.08", {7, 0, 8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts nonzero so that a case which left v untouched would fail.
    VersionNumber v{1, 1};
    ASSERT_TRUE(ParseVersion(c.text, &v));
    EXPECT_EQ(PartsOf(v), c.parts);
  }
}

TEST(ParseVersionTest, InvalidTextsGiveZero) {
  // Each text has at least one bad part: a blank, a sign, a letter other than a lone X, an empty
  // first part, or bytes that are not ASCII digits.
  for (const char* text : {"", " 3.4", "3.4 ", "a3", "XX", "X1", "-3", "+3", "3.-1",
                           "3.4.a.0", "3.4a", ".4", "3.4.0.0 ", "３.4", "\x83\x41"}) {
    SCOPED_TRACE(text);
    VersionNumber v{7, 7};
    EXPECT_FALSE(ParseVersion(text, &v));
    EXPECT_EQ(v, (VersionNumber{0, 0}));
    EXPECT_EQ(ParseVersionOrZero(text), (VersionNumber{0, 0}));
  }
  EXPECT_FALSE(ParseVersion("bad", nullptr));
  EXPECT_TRUE(ParseVersion("1.2", nullptr));
}

TEST(ParseVersionTest, WordLayout) {
  VersionNumber v;
  ASSERT_TRUE(ParseVersion("3.40", &v));
  // 196612 is 3 << 16 | 4: parts 3 and 4 fill the high word.
  EXPECT_EQ(v.versionHigh, 196612u);
  EXPECT_EQ(v.versionLow, 0u);
  ASSERT_TRUE(ParseVersion("1.2.3.4", &v));
  EXPECT_EQ(v.versionHigh, 0x00010002u);
  EXPECT_EQ(v.versionLow, 0x00030004u);
}

TEST(FormatVersionTest, NotationsAndDivisions) {
  struct Case {
    Parts parts;
    int notation;
    int division;
    const char* expected;
  };
  // Compact notation puts a dot only after part 1, so {1, 65535, 2, 65535} gives "1.X2X".
  // Notations other than 1 or 3, and divisions outside 1 to 4, give the empty text.
  const Case cases[] = {
      {{3, 4, 0, 0}, 1, 3, "3.40"},
      {{3, 4, 0, 0}, 3, 4, "3.4.0.0"},
      {{3, 4, 0, 5}, 1, 4, "3.405"},
      {{3, 4, 0, 5}, 1, 1, "3"},
      {{3, 4, 0, 5}, 3, 1, "3"},
      {{3, 4, 0, 5}, 1, 2, "3.4"},
      {{3, 4, 0, 5}, 3, 2, "3.4"},
      {{3, 4, 0, 5}, 3, 3, "3.4.0"},
      {{65535, 65535, 0, 0}, 3, 2, "X.X"},
      {{1, 65535, 2, 65535}, 1, 4, "1.X2X"},
      {{3, 12, 0, 0}, 1, 3, "3.120"},
      {{65534, 100, 1000, 10000}, 3, 4, "65534.100.1000.10000"},
      {{3, 4, 0, 0}, 0, 3, ""},
      {{3, 4, 0, 0}, 2, 3, ""},
      {{3, 4, 0, 0}, 4, 3, ""},
      {{3, 4, 0, 0}, 3, 0, ""},
      {{3, 4, 0, 0}, 3, 5, ""},
      {{3, 4, 0, 0}, 1, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.expected << " n" << c.notation << " d" << c.division);
    VersionNumber v = MakeVersion(c.parts[0], c.parts[1], c.parts[2], c.parts[3]);
    EXPECT_EQ(FormatVersion(v, c.notation, c.division), c.expected);
  }
}

TEST(FormatVersionTest, RoundTrips) {
  // Dotted style with four parts always reads back the same version.
  for (Parts p :
       {Parts{3, 4, 0, 0}, Parts{65535, 1, 65535, 0}, Parts{12, 345, 6789, 0}}) {
    VersionNumber v = MakeVersion(p[0], p[1], p[2], p[3]);
    EXPECT_EQ(ParseVersionOrZero(FormatVersion(v, 3, 4)), v);
  }
  // Compact style reads back only while parts 2 to 4 are single digits.
  EXPECT_EQ(PartsOf(ParseVersionOrZero(FormatVersion(MakeVersion(3, 4, 0, 5), 1, 4))),
            (Parts{3, 4, 0, 5}));
  // A part 2 of 12 is written "3.120", which reads back one character per part as 3, 1, 2, 0.
  EXPECT_EQ(PartsOf(ParseVersionOrZero(FormatVersion(MakeVersion(3, 12, 0, 0), 1, 3))),
            (Parts{3, 1, 2, 0}));
}

TEST(CompareVersionTest, Order) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Texts compare as parsed numbers, so 4 sorts before 10. X parts are 65535, above any other
  // part. Texts that do not parse, "-1" among them, count as 0, 0.
  const Case cases[] = {
      {"3.4.0.0", "3.10.0.0", -1},  // numbers, not texts
      {"3.10.0.0", "3.4.0.0", 1},
      {"3.40", "3.4.0.0", 0},
      {"3.4.0.1", "3.4.0.0", 1},
      {"3.4.0.0", "3.4.1.0", -1},
      {"X.0", "65534.9.9.9", 1},  // X is the largest part
      {"1.X", "2", -1},
      {"1.2.X.X", "1.2.X.X", 0},
      {"65535.65535.65535.65535", "X.X.X.X", 0},
      {"40000", "1", 1},  // unsigned, no sign trouble above 32767
      {"", "0", 0},       // unparseable counts as 0.0.0.0
      {"", "0.1", -1},
      {"garbage", "0.0.0.0", 0},
      {"0.0.0.1", "-1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(CompareVersionTexts(c.a, c.b), c.expected);
    // Swapping the arguments must negate the result.
    EXPECT_EQ(CompareVersionTexts(c.b, c.a), -c.expected);
  }
}

}  // namespace
}  // namespace orv
