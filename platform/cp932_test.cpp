/*
 * Table-driven checks of the CP932 helpers: field scanning and writing, case-insensitive
 * comparison and search, final-name extraction from paths, and UTF-8 conversion. The byte strings
 * near the top are chosen so that a trail byte looks like an ASCII letter or a backslash, which
 * catches any scan that loses track of character boundaries. Tests that expect a failure clear the
 * last system error first, so the function under test must be the one that set it.
 */
#include "platform/cp932.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/machine_root.h"
#include "platform/system_error.h"

namespace orv::cp932 {
namespace {

using platform::LastSystemError;
using platform::SetLastSystemError;

const std::string kKatakanaA = "\x83\x41";  // "ア": trail byte is 'A'
const std::string kSmallYa = "\x83\x61";    // trail byte is 'a'
const std::string kHyo = "\x95\x5C";        // "表": trail byte is '\'
const std::string kHalfWidthA = "\xB1";     // "ｱ": single byte, not a lead byte

TEST(Cp932FieldTest, TerminatorScanStepsOverTrailBytes) {
  struct Case {
    const char* label;
    std::string field;
    std::optional<size_t> length;
  };
  // In "lead byte before the last byte" the 0x83 at offset 2 swallows the NUL at offset 3, so no
  // terminator is found. In "trail byte 0x00" the NUL at offset 1 is skipped and the one at offset
  // 2 ends the text.
  const Case cases[] = {
      {"plain", std::string("AB\0\0", 4), 2},
      {"empty text", std::string("\0\0", 2), 0},
      {"no NUL", "ABCD", std::nullopt},
      {"trail byte 0x00 is not the end", std::string("\x83\0\0", 3), 2},
      {"lead byte before the last byte", std::string("AB\x83\0", 4), std::nullopt},
      {"lead byte as the last byte", "ABC\x83", std::nullopt},
      {"half-width kana is single-byte", std::string("\xB1\0", 2), 1},
      {"double-byte then NUL", kHyo + std::string("\0", 1), 2},
      {"zero-size field", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TerminatedLength(c.field.data(), c.field.size()), c.length);
    auto text = ReadField(c.field.data(), c.field.size());
    // ReadField must fail exactly where TerminatedLength does, and otherwise return that many
    // bytes.
    EXPECT_EQ(text.has_value(), c.length.has_value());
    if (text) {
      EXPECT_EQ(text->size(), *c.length);
    }
  }
  EXPECT_EQ(TerminatedLength(nullptr, 4), std::nullopt);
}

TEST(Cp932FieldTest, WriteFieldKeepsRoomForTheNul) {
  char field[4] = {'x', 'x', 'x', 'x'};
  ASSERT_TRUE(WriteField(field, 4, "abc"));
  // Three bytes fit a four-byte field with the NUL. Four do not, so the second write fails and
  // leaves all four bytes zero.
  EXPECT_EQ(std::string(field, 4), std::string("abc\0", 4));
  SetLastSystemError(0);
  EXPECT_FALSE(WriteField(field, 4, "abcd"));
  EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(platform::kErrorInvalidParameter));
  EXPECT_EQ(std::string(field, 4), std::string(4, '\0'));
}

TEST(Cp932CompareTest, FoldsOnlySingleByteAsciiLetters) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"ZunQ_Local", "zUNq_lOCAL", true},
      {kKatakanaA, kSmallYa, false},  // trail bytes 'A'/'a' must not fold
      {kKatakanaA + "x", kKatakanaA + "X", true},
      {"ws" + kHyo, "WS" + kHyo, true},
      {kHalfWidthA, kHalfWidthA, true},
      {"abc", "abcd", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(CompareNoCase(c.a, c.b) == 0, c.equal);
    // Swapping the arguments must flip the sign, which checks that CompareNoCase is antisymmetric
    // on each pair.
    EXPECT_EQ(CompareNoCase(c.a, c.b), -CompareNoCase(c.b, c.a));
  }
  EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
  EXPECT_GT(CompareNoCase("b", "A"), 0);
}

TEST(Cp932CompareTest, OneDefinitionOfTheSameName) {
  // Every pair of short names over bytes that matter to folding (letters of both
  // cases, a lead byte, a byte that is a letter or a trail byte by position): the
  // comparison, the three-way comparison, the folded key and the hash agree.
  const char alphabet[] = {'a', 'A', 'z', '\x83', '\x61', ' '};
  // Builds every name of length 0 to 3 over the six symbols: 1 + 6 + 36 + 216 = 259 names, so
  // 67,081 ordered pairs are checked.
  std::vector<std::string> names = {""};
  for (size_t length = 1; length <= 3; ++length) {
    const size_t before = names.size();
    for (size_t i = 0; i < before; ++i) {
      // Only names of the previous length are extended, so each length is generated once even
      // though names keeps growing.
      if (names[i].size() != length - 1) continue;
      for (char c : alphabet) names.push_back(names[i] + c);
    }
  }
  const NameHash hash;
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      const bool same = SameName(a, b);
      ASSERT_EQ(same, NameKey(a) == NameKey(b)) << a << " / " << b;
      ASSERT_EQ(same, CompareNoCase(a, b) == 0) << a << " / " << b;
      ASSERT_EQ(same, EqualsNoCase(a, b)) << a << " / " << b;
      ASSERT_EQ(same, NameEqual()(a, b));
      if (same) {
        // Only equal names must hash alike; different names may still collide.
        ASSERT_EQ(hash(a), hash(b)) << a << " / " << b;
      }
    }
  }
  // A hashed set keyed by names finds every spelling of a name and nothing else.
  std::unordered_set<std::string, NameHash, NameEqual> set = {"Ws-01", kKatakanaA};
  // count with a string_view goes through the transparent NameHash and NameEqual, so no
  // std::string is built for the lookup.
  EXPECT_EQ(set.count(std::string_view("wS-01")), 1u);
  EXPECT_EQ(set.count(std::string_view(kSmallYa)), 0u);
}

TEST(Cp932SearchTest, MatchesStartOnCharacterBoundaries) {
  // 'A' hidden as a trail byte is not found; the real one after it is.
  EXPECT_EQ(FindNoCase(kKatakanaA + "a", "A"), 2u);
  EXPECT_EQ(FindNoCase(kKatakanaA, "A"), std::string::npos);
  // The ASCII part matches across case, while the double-byte part is compared byte for byte.
  EXPECT_EQ(FindNoCase("xx" + kKatakanaA + "YZ", kKatakanaA + "yz"), 2u);
  EXPECT_EQ(FindNoCase("abc", ""), 0u);
  EXPECT_EQ(FindNoCase("ab", "abc"), std::string::npos);
  // A needle ending in a lead byte must not match half a character.
  EXPECT_EQ(FindNoCase(kKatakanaA, "\x83"), std::string::npos);

  // 0x95 at offset 0 is a lead byte, so its trail byte at offset 1 is skipped and the real
  // backslash at offset 2 is found.
  EXPECT_EQ(FindChar(kHyo + "\\x", '\\'), 2u);
  EXPECT_EQ(FindLastSeparator("dir" + kHyo), std::string::npos);
  EXPECT_EQ(FindLastSeparator("a/b\\" + kHyo), 3u);
  // The second '.' follows the lead byte 0x83 and so is a trail byte; the last '.' on a boundary
  // is at offset 1.
  EXPECT_EQ(FindLastChar("a.b" + std::string("\x83."), '.'), 1u);
  EXPECT_EQ(ToUpperAscii("ab" + kSmallYa + "c"), "AB" + kSmallYa + "C");
}

TEST(Cp932PathTest, PlainFileNameTable) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"update.exe", "update.exe"},
      {"C:\\Temp\\update.exe", "update.exe"},
      {"/tmp/x/update.exe", "update.exe"},
      {"..\\..\\evil", "evil"},
      {"dir" + kHyo, "dir" + kHyo},  // the trail byte is no separator
      {"a\\" + kHyo, kHyo},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {"dir\\..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastSystemError(0);
    // The last error is cleared before each case, so a failing case must set kErrorInvalidName
    // itself.
    EXPECT_EQ(PlainFileName(c.path), c.name);
    if (!c.name) {
      EXPECT_EQ(LastSystemError(), static_cast<uint32_t>(platform::kErrorInvalidName));
    }
    // IsPlainFileName holds only when the path is already its own final name; for example, "evil"
    // taken from "..\\..\\evil" does not count.
    EXPECT_EQ(IsPlainFileName(c.path), c.name.has_value() && *c.name == c.path);
  }
}

TEST(Cp932ConvertTest, ConvertsBothWaysAndReportsUntranslatableText) {
  std::string utf8;
  ASSERT_TRUE(ToUtf8(kHalfWidthA + kKatakanaA + kHyo, &utf8));
  EXPECT_EQ(utf8, "ｱア表");
  std::string back;
  ASSERT_TRUE(FromUtf8(utf8, &back));
  // The round trip must give back the same CP932 bytes, including the single-byte half-width kana.
  EXPECT_EQ(back, kHalfWidthA + kKatakanaA + kHyo);

  const std::string bad_cp932[] = {"ab\x83", "\x85\x40", "\xFD"};
  for (const auto& text : bad_cp932) {
    SetLastSystemError(0);
    utf8 = "stale";
    // utf8 holds a stale value first, so the test proves that a failed conversion clears it.
    EXPECT_FALSE(ToUtf8(text, &utf8));
    EXPECT_TRUE(utf8.empty());
    EXPECT_EQ(LastSystemError(),
              static_cast<uint32_t>(platform::kErrorNoUnicodeTranslation));
  }
  const std::string bad_utf8[] = {"\xC3", "\xF0\x9F\x98\x80" /* no CP932 form */};
  for (const auto& text : bad_utf8) {
    SetLastSystemError(0);
    EXPECT_FALSE(FromUtf8(text, &back));
    EXPECT_EQ(LastSystemError(),
              static_cast<uint32_t>(platform::kErrorNoUnicodeTranslation));
  }
  // The convenience form hides the failure and returns the empty text.
  EXPECT_EQ(ToUtf8(std::string_view("\x83")), "");
}

TEST(Cp932PathTest, ObjectFileNameUpperCasesSingleByteLettersOnly) {
  // ObjectFileName from machine_root.h is expected to upper-case single-byte letters and return
  // UTF-8. It must give an empty result for a separator, "..", or the empty name, and report
  // kErrorNoUnicodeTranslation for text that does not convert.
  EXPECT_EQ(platform::ObjectFileName("zunq_local"), "ZUNQ_LOCAL");
  EXPECT_EQ(platform::ObjectFileName("x" + kSmallYa), "X" + ToUtf8(kSmallYa));
  EXPECT_EQ(platform::ObjectFileName("a/b"), "");
  EXPECT_EQ(platform::ObjectFileName(".."), "");
  EXPECT_EQ(platform::ObjectFileName(""), "");
  SetLastSystemError(0);
  EXPECT_EQ(platform::ObjectFileName("\xFD"), "");
  EXPECT_EQ(LastSystemError(),
            static_cast<uint32_t>(platform::kErrorNoUnicodeTranslation));
}

}  // namespace
}  // namespace orv::cp932
