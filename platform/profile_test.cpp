#include "platform/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <optional>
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

TEST(ProfileNumberTest, LeadingDigitsCountLikeAProfileIntegerRead) {
  struct Case {
    const char* text;
    uint32_t number;
  } cases[] = {
      {"12", 12},        {"12abc", 12},
      {"007", 7},        {" 42 ", 42},
      {"", 0},           {"abc", 0},
      {"x12", 0},        {"-1", 0},
      {"+5", 0},         {"4294967295", 4294967295u},
      {"4294967296", 0}, {"4294967298x", 2},
      {"1.5", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProfileNumber(c.text), c.number);
  }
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

namespace orv::platform {
namespace {

// A document with the shapes hand-edited files have: lines before any section,
// comments, CRLF, a repeated key, a section whose name comes twice, trailing blanks.
constexpr char kHandEdited[] =
    "; settings\r\n"
    "Orphan=1\r\n"
    "[Main]\r\n"
    "Count=2\r\n"
    "Twice=first\r\n"
    "Twice=second\r\n"
    "\r\n"
    "[Other]\n"
    "Key=o\n"
    "; trailing comment\n"
    "[MAIN]\n"
    "Hidden=in the second Main\n";

TEST(ProfileDocumentTest, ChangesKeepEveryOtherLineAndLookupsSeeThem) {
  ProfileDocument doc;
  doc.Parse(kHandEdited);
  EXPECT_FALSE(doc.modified());
  EXPECT_EQ(doc.Get("main", "TWICE", "-", 64), "first");
  EXPECT_EQ(doc.Get("Main", "Hidden", "-", 64), "-");  // only the first Main is read
  EXPECT_EQ(doc.Get("Main", "Orphan", "-", 64), "-");
  EXPECT_THAT(doc.SectionNames(), ElementsAre("Main", "Other"));

  ASSERT_TRUE(doc.Set("MAIN", "twice", "one"));  // first spelling, later copy goes
  ASSERT_TRUE(doc.Set("main", "New", "n"));      // after the last key, before the blank
  ASSERT_TRUE(doc.Set("OTHER", "Added", "a"));   // before the trailing comment
  ASSERT_TRUE(doc.Set("Third", "K", "3"));       // a new section after a blank line
  ASSERT_TRUE(doc.Set("other", "key", std::nullopt));
  EXPECT_TRUE(doc.modified());
  EXPECT_EQ(doc.Text(),
            "; settings\nOrphan=1\n"
            "[Main]\nCount=2\nTwice=one\nNew=n\n\n"
            "[Other]\nAdded=a\n; trailing comment\n"
            "[MAIN]\nHidden=in the second Main\n"
            "\n[Third]\nK=3\n");
  // Every change is visible to lookups at once, whatever the spelling asked with.
  EXPECT_EQ(doc.Get("MAIN", "new", "-", 64), "n");
  EXPECT_EQ(doc.Get("main", "Twice", "-", 64), "one");
  EXPECT_EQ(doc.Get("third", "k", "-", 64), "3");
  EXPECT_EQ(doc.Get("Other", "Key", "-", 64), "-");
  EXPECT_THAT(doc.Keys("main"), ElementsAre("Count", "Twice", "New"));
  EXPECT_THAT(doc.Keys("Other"), ElementsAre("Added"));

  // Deleting a section takes every section of that name; the name can come back.
  doc.DeleteSection("main");
  EXPECT_THAT(doc.SectionNames(), ElementsAre("Other", "Third"));
  EXPECT_EQ(doc.Get("Third", "K", "-", 64), "3");
  ASSERT_TRUE(doc.Set("Main", "Count", "9"));
  EXPECT_EQ(doc.Get("MAIN", "count", "-", 64), "9");
  EXPECT_THAT(doc.SectionNames(), ElementsAre("Other", "Third", "Main"));
  EXPECT_EQ(doc.Text(),
            "; settings\nOrphan=1\n"
            "[Other]\nAdded=a\n; trailing comment\n"
            "[Third]\nK=3\n\n[Main]\nCount=9\n");  // the blank went with its section

  // A document parses back to itself.
  ProfileDocument again;
  again.Parse(doc.Text());
  EXPECT_EQ(again.Text(), doc.Text());
  EXPECT_EQ(again.Get("main", "COUNT", "-", 64), "9");
}

TEST(ProfileDocumentTest, NamesFoldOnlyAsciiLettersOfSingleByteCharacters) {
  // "\x83\x61" and "\x83\x41" are two different double-byte characters whose trail
  // bytes look like "a" and "A"; they must not be taken for one another.
  ProfileDocument doc;
  doc.Parse("[x\x83\x61]\nk\x83\x61=lower trail\n[Y]\nKey=y\n");
  EXPECT_EQ(doc.Get("X\x83\x61", "K\x83\x61", "-", 64), "lower trail");
  EXPECT_EQ(doc.Get("X\x83\x41", "K\x83\x61", "-", 64), "-");
  EXPECT_EQ(doc.Get("X\x83\x61", "K\x83\x41", "-", 64), "-");
  ASSERT_TRUE(doc.Set("x\x83\x41", "k", "v"));
  EXPECT_THAT(doc.SectionNames(), ElementsAre("x\x83\x61", "Y", "x\x83\x41"));
}

TEST(ProfileDocumentTest, RefusedChangesLeaveTheDocumentAlone) {
  ProfileDocument doc;
  doc.Parse("[S]\nA=1\n");
  const std::string before = doc.Text();
  struct Case {
    const char* what;
    std::string section;
    std::string key;
    std::optional<std::string> value;
  } cases[] = {
      {"value with a line", "S", "A", "1\n[Injected]\nB=2"},
      {"value with CR", "S", "A", "1\r"},
      {"value with NUL", "S", "A", std::string("1\0x", 3)},
      {"key with =", "S", "A=B", "x"},
      {"blank key", "S", "  ", "x"},
      {"key opening a section", "S", " [T]", "x"},
      {"key opening a comment", "S", ";A", "x"},
      {"section with ]", "S]", "A", "x"},
      {"blank section", " ", "A", "x"},
      {"section over two lines", "S\nT", "A", "x"},
      // A lead byte with nothing after it would take the "]" or "=" that follows as
      // its trail byte, and the line would not read back as written.
      {"section ending in half a character", "T\x83", "A", "x"},
      {"key ending in half a character", "S", "B\x83 ", "x"},
      {"deleting with a bad key", "S", "A=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastSystemError(0);
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_FALSE(doc.Set(c.section, c.key, value));
    EXPECT_EQ(LastSystemError(), kErrorInvalidParameter);
    EXPECT_EQ(doc.Text(), before);
    EXPECT_FALSE(doc.modified());
  }
  // Whole double-byte characters are fine, even with a trail byte that looks like "]"
  // or "=" to a byte-wise scan.
  ASSERT_TRUE(doc.Set("T\x83]", "B\x83=", "v"));
  EXPECT_EQ(doc.Get("t\x83]", "b\x83=", "-", 64), "v");
}

class ProfileDocumentFileTest : public ProfileTest {};

TEST_F(ProfileDocumentFileTest, LoadAndSaveTheWholeFile) {
  ProfileDocument doc;
  ASSERT_TRUE(doc.Load(Path("missing.ini")));  // a missing file is empty
  EXPECT_EQ(doc.Text(), "");
  for (int i = 1; i <= 50; ++i) {
    const std::string section = "APSYS1_UPDATE" + std::to_string(i);
    ASSERT_TRUE(doc.Set(section, "FILE", "m" + std::to_string(i) + ".exe"));
    ASSERT_TRUE(doc.Set(section, "AFTVERMS", std::to_string(i)));
  }
  ASSERT_TRUE(doc.Save(Path("UpdateInfo.ini")));
  EXPECT_EQ(Read("UpdateInfo.ini"), doc.Text());
  EXPECT_EQ(GetProfileText(Path("UpdateInfo.ini"), "apsys1_update37", "file", "", 64),
            "m37.exe");

  ProfileDocument loaded;
  Write("UpdateInfo.ini", Read("UpdateInfo.ini") + "[Hand]\r\nNote='kept'\r\n");
  ASSERT_TRUE(loaded.Load(Path("UpdateInfo.ini")));
  EXPECT_EQ(loaded.Get("APSYS1_UPDATE50", "AFTVERMS", "", 64), "50");
  EXPECT_EQ(loaded.Get("hand", "NOTE", "", 64), "kept");
  EXPECT_EQ(loaded.SectionNames().size(), 51u);

  // A rewrite keeps the file's permission bits and leaves no temporary file.
  std::filesystem::permissions(Path("UpdateInfo.ini"),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read);
  ASSERT_TRUE(loaded.Set("Hand", "Note", "changed"));
  ASSERT_TRUE(loaded.Save(Path("UpdateInfo.ini")));
  EXPECT_EQ(std::filesystem::status(Path("UpdateInfo.ini")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(GetProfileText(Path("UpdateInfo.ini"), "Hand", "Note", "", 64), "changed");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A file that cannot be read fails the load and leaves an empty document.
  std::filesystem::create_directory(Path("folder.ini"));
  SetLastSystemError(0);
  EXPECT_FALSE(loaded.Load(Path("folder.ini")));
  EXPECT_NE(LastSystemError(), 0u);
  EXPECT_EQ(loaded.Text(), "");
  EXPECT_FALSE(loaded.Load(""));
  EXPECT_EQ(LastSystemError(), kErrorPathNotFound);
}

TEST_F(ProfileDocumentFileTest, FailedSaveLeavesTheOldFile) {
  Write("a.ini", "[S]\nA=old\n");
  ProfileDocument doc;
  ASSERT_TRUE(doc.Load(Path("a.ini")));
  ASSERT_TRUE(doc.Set("S", "A", std::string(64 * 1024, 'n')));

  // The new content cannot be written in full: the file size limit stops the write.
  rlimit saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit small = saved_limit;
  small.rlim_cur = 4096;
  void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SetLastSystemError(0);
  const bool saved = doc.Save(Path("a.ini"));
  const uint32_t error = LastSystemError();
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  signal(SIGXFSZ, saved_handler);

  EXPECT_FALSE(saved);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(Read("a.ini"), "[S]\nA=old\n");
  // Renaming over a folder fails as well, and neither failure leaves a temporary file.
  std::filesystem::create_directory(Path("b.ini"));
  EXPECT_FALSE(doc.Save(Path("b.ini")));
  EXPECT_FALSE(doc.Save(Path("no/such/folder/c.ini")));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace orv::platform
