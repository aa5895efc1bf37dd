#include "platform/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/cp932.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

using ::testing::ElementsAre;

class ProfileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return root_.path() + "/" + name; }
  std::string Read(const std::string& name) const { return root_.ReadFile(name); }
  void Write(const std::string& name, const std::string& text) const {
    root_.WriteFile(name, text);
  }

  ScopedMachineRoot root_;
};

TEST_F(ProfileTest, ReadingRules) {
  Write("UpdateInfo.ini",
        "; comment line\r\n"
        "Orphan=before any section\r\n"
        "[APSYS]\r\n"
        "COUNT=2\r\n"
        "  Spaced  =  around value  \r\n"
        "Quoted=\"  inside quotes \"\r\n"
        "Single='x'\r\n"
        "Half=\"only one\r\n"
        "Empty=\r\n"
        "Twice=first\r\n"
        "Twice=second\r\n"
        "no equals sign\r\n"
        "=no key\r\n"
        "[ Palvex ]\n"
        "Name=" +
            cp932::FromUtf8("表示テスト") +
            "\n"
            "[apsys]\n"
            "Later=in a second section of the same name\n");
  const std::string file = Path("UpdateInfo.ini");
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"APSYS", "COUNT", "2"},
      {"apsys", "count", "2"},  // sections and keys ignore case
      {"APSYS", "Spaced", "around value"},
      {"APSYS", "Quoted", "  inside quotes "},
      {"APSYS", "Single", "x"},
      {"APSYS", "Half", "\"only one"},
      {"APSYS", "Empty", ""},
      {"APSYS", "Twice", "first"},
      {"APSYS", "Missing", "default"},
      {"APSYS", "no equals sign", "default"},
      {"APSYS", "Orphan", "default"},
      {"PALVEX", "name", cp932::FromUtf8("表示テスト")},
      {"Nowhere", "COUNT", "default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetProfileText(file, c.section, c.key, "default", 1024), c.expected)
        << c.section << "/" << c.key;
  }
  EXPECT_EQ(GetProfileText(Path("missing.ini"), "APSYS", "COUNT", "none", 1024), "none");
  EXPECT_THAT(GetProfileSectionNames(file), ElementsAre("APSYS", "Palvex"));
  EXPECT_THAT(
      GetProfileKeys(file, "apsys"),
      ElementsAre("COUNT", "Spaced", "Quoted", "Single", "Half", "Empty", "Twice"));
  EXPECT_TRUE(GetProfileKeys(file, "Nowhere").empty());
  EXPECT_TRUE(GetProfileSectionNames(Path("missing.ini")).empty());
}

TEST_F(ProfileTest, LongValuesAreCutToTheBuffer) {
  const std::string wide = cp932::FromUtf8("あいう");  // 6 bytes
  Write("a.ini", "[S]\nTen=0123456789\nWide=x" + wide + "\n");
  const std::string file = Path("a.ini");
  struct Case {
    const char* key;
    size_t buffer;
    std::string expected;
    bool truncated;
  } cases[] = {
      {"Ten", 11, "0123456789", false},
      {"Ten", 10, "012345678", true},
      {"Ten", 1, "", true},
      {"Ten", 0, "", true},
      {"Wide", 8, "x" + wide, false},
      {"Wide", 7, "x" + cp932::FromUtf8("あい"), true},  // never half a character
      {"Wide", 6, "x" + cp932::FromUtf8("あい"), true},
      {"Missing", 4, "def", true},  // the default is cut the same way
  };
  for (const Case& c : cases) {
    bool truncated = !c.truncated;
    EXPECT_EQ(GetProfileText(file, "S", c.key, "default", c.buffer, &truncated),
              c.expected)
        << c.key << " " << c.buffer;
    EXPECT_EQ(truncated, c.truncated) << c.key << " " << c.buffer;
  }
}

TEST_F(ProfileTest, WritingCreatesChangesAndDeletes) {
  const std::string file = Path("UpdateInfo.ini");
  ASSERT_TRUE(WriteProfileText(file, "APSYS", "COUNT", "1"));
  ASSERT_TRUE(WriteProfileText(file, "APSYS", "APSYS1", "PALVEX"));
  ASSERT_TRUE(WriteProfileText(file, "PALVEX", "COUNT", "0"));
  EXPECT_EQ(Read("UpdateInfo.ini"),
            "[APSYS]\nCOUNT=1\nAPSYS1=PALVEX\n\n[PALVEX]\nCOUNT=0\n");

  // Changing keeps the first spelling of the section and the key and the key's place; a
  // new key goes after the last key of its section.
  ASSERT_TRUE(WriteProfileText(file, "apsys", "count", "2"));
  ASSERT_TRUE(WriteProfileText(file, "Apsys", "APSYS2", "KORVAN"));
  EXPECT_EQ(Read("UpdateInfo.ini"),
            "[APSYS]\nCOUNT=2\nAPSYS1=PALVEX\nAPSYS2=KORVAN\n\n[PALVEX]\nCOUNT=0\n");

  ASSERT_TRUE(WriteProfileText(file, "APSYS", "APSYS1", std::nullopt));
  ASSERT_TRUE(WriteProfileText(file, "APSYS", "NotThere", std::nullopt));
  ASSERT_TRUE(DeleteProfileSection(file, "palvex"));
  ASSERT_TRUE(DeleteProfileSection(file, "NotThere"));
  EXPECT_EQ(Read("UpdateInfo.ini"), "[APSYS]\nCOUNT=2\nAPSYS2=KORVAN\n\n");

  // Comments and lines the reader skips survive a rewrite; CRLF input is written LF.
  Write("b.ini", "; keep me\r\n[S]\r\nA=1\r\nnot an entry\r\n");
  ASSERT_TRUE(WriteProfileText(Path("b.ini"), "S", "B", "2"));
  EXPECT_EQ(Read("b.ini"), "; keep me\n[S]\nA=1\nB=2\nnot an entry\n");

  // Deleting from a missing file creates nothing.
  ASSERT_TRUE(WriteProfileText(Path("none.ini"), "S", "A", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(Path("none.ini")));
}

TEST_F(ProfileTest, RefusedWritesLeaveTheFileAlone) {
  const std::string file = Path("c.ini");
  Write("c.ini", "[S]\nA=1\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "A", "1\n[Injected]\nB=2"},
      {"S", "A=B", "x"},
      {"S", "", "x"},
      {"S", "[T]", "x"},
      {"S]", "A", "x"},
      {"", "A", "x"},
      {"S\nT", "A", "x"},
  };
  for (const Case& c : cases) {
    SetLastSystemError(0);
    EXPECT_FALSE(WriteProfileText(file, c.section, c.key, c.value)) << c.section << c.key;
    EXPECT_EQ(LastSystemError(), kErrorInvalidParameter);
  }
  EXPECT_EQ(Read("c.ini"), "[S]\nA=1\n");

  // A folder that does not exist fails the write; nothing is left behind.
  EXPECT_FALSE(WriteProfileText(Path("no/such/folder/d.ini"), "S", "A", "1"));
  EXPECT_NE(LastSystemError(), 0u);
  // No temporary file remains next to a written file.
  ASSERT_TRUE(WriteProfileText(file, "S", "B", "2"));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace orv::platform
