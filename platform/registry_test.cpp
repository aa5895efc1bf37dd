/*
 * Checks the hive against the behaviour its header promises: texts and numbers survive the file
 * format, types and case folding, snapshots, missing and malformed names, key trees, garbage lines
 * in a hand-written hive, and writers in several processes, including one killed at random. Each
 * test owns a fresh machine root through the fixture, so every test starts on its own hive; tests
 * read or replace the raw file to check what is on disk, and otherwise use only the public calls.
 */
#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/cp932.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Three levels deep under SOFTWARE, so the first write to it must also create both parents.
constexpr char kKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer";

class RegistryTest : public ::testing::Test {
 protected:
  // Reads the file beside the API, so tests can check the on-disk text itself rather than what the
  // parser makes of it.
  std::string HiveText() const { return root_.ReadFile("registry/hklm.reg"); }
  // Replaces the hive bypassing the writer, the only way to feed the parser lines the writer never
  // produces.
  void WriteHive(const std::string& text) const {
    root_.WriteFile("registry/hklm.reg", text);
  }

  // Created anew for each test by the fixture; while it lives, every registry call in the test
  // resolves the hive inside it.
  ScopedMachineRoot root_;
};

// Every line of a hive this code writes is a header, a section, a value line or blank.
void ExpectWellFormed(const std::string& hive) {
  // The value name may be @, a dword must be exactly eight lowercase hex digits, and the trailing
  // empty alternative admits blank lines.
  static const std::regex kLine(
      R"(Windows Registry Editor Version 5\.00|)"
      R"(\[HKEY_LOCAL_MACHINE\\[^\]\n]+\]|)"
      R"(("([^"\\]|\\.)*"|@)=("([^"\\]|\\.)*"|dword:[0-9a-f]{8})|)");
  // A "\r" left before the "\n" stays in the line and fails the pattern, so this also proves the
  // writer ends lines with a bare "\n".
  size_t start = 0;
  while (start < hive.size()) {
    size_t end = hive.find('\n', start);
    // The hive must end with a newline; a missing one stops the walk at once.
    ASSERT_NE(end, std::string::npos) << "last line not ended";
    std::string line = hive.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, kLine)) << "malformed line: " << line;
    start = end + 1;
  }
}

TEST_F(RegistryTest, TextsSurviveTheFileFormat) {
  // Each text tests one escaping risk: quotes and backslashes, a trailing backslash before the
  // closing quote, raw line breaks, and texts that would look like a section or a value line if
  // written unescaped.
  const std::vector<std::string> texts = {
      "/opt/orvalline/",
      "",
      "quote \" and backslash \\ and \\\" both",
      "C:\\Program Files\\Orvalline\\",
      "ends with backslash\\",
      "two\nlines\r\n",
      "  blanks kept  ",
      "[not a section]",
      "\"=dword:00000001",
      cp932::FromUtf8("Orvalline管理ツール"),
      cp932::FromUtf8("表示"),  // trail byte 0x5C, a backslash in ASCII
  };
  // One value per text, named by its index, so a failure names the text that broke it.
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(RegistrySetText(kKey, "Value" + std::to_string(i), texts[i])) << i;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(RegistryGetText(kKey, "Value" + std::to_string(i)), texts[i]) << i;
  }
  // Run once after all writes; for example "two\nlines\r\n" must not leave a raw line break in the
  // file.
  ExpectWellFormed(HiveText());
  // The hive holds UTF-8.
  EXPECT_NE(HiveText().find("Orvalline管理ツール"), std::string::npos);
}

TEST_F(RegistryTest, NumbersAndTypes) {
  // 0x7fffffff and 0xffffffff cover the top of the signed and unsigned ranges; each pass
  // overwrites the same value.
  for (uint32_t number : {0u, 10u, 0x7fffffffu, 0xffffffffu}) {
    ASSERT_TRUE(RegistrySetDword(kKey, "Number", number));
    EXPECT_EQ(RegistryGetDword(kKey, "Number"), number);
  }
  // Only the last value written remains, in lowercase hex padded to eight digits.
  EXPECT_NE(HiveText().find("\"Number\"=dword:ffffffff"), std::string::npos);

  // A value read with the other type is absent with "invalid data".
  EXPECT_EQ(RegistryGetText(kKey, "Number"), std::nullopt);
  EXPECT_EQ(LastSystemError(), kErrorInvalidData);
  // Setting the other type replaces the value.
  ASSERT_TRUE(RegistrySetText(kKey, "Number", "ten"));
  EXPECT_EQ(RegistryGetText(kKey, "Number"), "ten");
  // The text replaced the number rather than sitting beside it, so the dword read now fails.
  EXPECT_EQ(RegistryGetDword(kKey, "Number"), std::nullopt);
}

// A snapshot answers as the registry did when it was taken, however the hive changes
// afterwards, and with the same errors as the single reads.
TEST_F(RegistryTest, ASnapshotKeepsTheValuesOfItsLook) {
  ASSERT_TRUE(RegistrySetText(kKey, "Name", "first"));
  ASSERT_TRUE(RegistrySetDword(kKey, "Port", 100));
  // Taken after both writes and before the changes below, so it must still hold "first" and 100.
  const RegistrySnapshot before = RegistrySnapshot::Current();
  ASSERT_TRUE(RegistrySetText(kKey, "Name", "second"));
  ASSERT_TRUE(RegistryDeleteValue(kKey, "Port"));

  EXPECT_EQ(before.GetText(kKey, "Name"), "first");
  EXPECT_EQ(before.GetDword(kKey, "Port"), 100u);
  const RegistrySnapshot after = RegistrySnapshot::Current();
  EXPECT_EQ(after.GetText(kKey, "Name"), "second");
  // Cleared first, so the check below proves this read set the error rather than an earlier call.
  SetLastSystemError(0);
  EXPECT_EQ(after.GetDword(kKey, "Port"), std::nullopt);
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  // "Name" exists but holds a text, so the number read fails with 13, not 2.
  EXPECT_EQ(after.GetDword(kKey, "Name"), std::nullopt);
  EXPECT_EQ(LastSystemError(), kErrorInvalidData);
}

TEST_F(RegistryTest, MissingKeysAndValuesReadAsAbsent) {
  ASSERT_TRUE(RegistrySetText(kKey, "InstallDir", "/opt/"));
  // A missing key, a missing value in an existing key, and a missing subkey below an existing key
  // all read as 2.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"SOFTWARE\\Nobody", "InstallDir"},
      {kKey, "DataDir"},
      {"SOFTWARE\\Tarsel-Brouck\\OrvallineServer\\Deeper", "InstallDir"},
  };
  for (const Case& c : cases) {
    // Reset per case, so each expectation sees the error of its own reads.
    SetLastSystemError(0);
    EXPECT_EQ(RegistryGetText(c.key, c.value), std::nullopt) << c.key << " " << c.value;
    EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
    EXPECT_EQ(RegistryGetDword(c.key, c.value), std::nullopt);
    EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  }
  EXPECT_FALSE(RegistryKeyExists("SOFTWARE\\Nobody"));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(RegistrySetText(kKey, "InstallDir", "first"));
  // Same names in other cases must reach the same value, updating it in place instead of adding a
  // second one.
  ASSERT_TRUE(RegistrySetText("software\\TARSEL-BROUCK\\orvallineserver", "INSTALLDIR",
                              "second"));
  EXPECT_EQ(RegistryGetText("SOFTWARE\\tarsel-brouck\\OrvallineSERVER", "installdir"),
            "second");

  // Enumerating the parent under yet another spelling returns the subkey as first written.
  auto listing = RegistryEnumerate("Software");
  ASSERT_TRUE(listing);
  EXPECT_THAT(listing->subkeys, ElementsAre("Tarsel-Brouck"));
  listing = RegistryEnumerate(kKey);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->values.size(), 1u);
  EXPECT_EQ(listing->values[0].name, "InstallDir");
  EXPECT_EQ(listing->values[0].text, "second");

  std::string hive = HiveText();
  EXPECT_NE(hive.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel-Brouck\\OrvallineServer]"),
            std::string::npos);
  // No section or value line may carry a later spelling.
  EXPECT_EQ(hive.find("orvallineserver]"), std::string::npos);
  EXPECT_EQ(hive.find("INSTALLDIR"), std::string::npos);

  // Only ASCII letters fold: full-width letters are different names.
  std::string wide_a = cp932::FromUtf8("Ａ");
  // These two differ only as full-width letters, which do not fold, so the lowercase one is not
  // found.
  std::string wide_small_a = cp932::FromUtf8("ａ");
  ASSERT_TRUE(RegistrySetDword(kKey, wide_a, 1));
  EXPECT_EQ(RegistryGetDword(kKey, wide_small_a), std::nullopt);
}

TEST_F(RegistryTest, KeyTreeCreationEnumerationAndDeletion) {
  // Five levels created by one call.
  ASSERT_TRUE(RegistryCreateKey("SOFTWARE\\Vendor\\App\\Sub\\Leaf"));
  ASSERT_TRUE(RegistrySetText("SOFTWARE\\Vendor\\Apple", "Kept", "yes"));
  ASSERT_TRUE(RegistrySetDword("SOFTWARE\\Vendor\\App", "Count", 3));
  // The last key has a leading and a trailing backslash, which must be ignored.
  for (const char* key : {"SOFTWARE", "SOFTWARE\\Vendor", "SOFTWARE\\Vendor\\App\\Sub",
                          "\\SOFTWARE\\Vendor\\App\\Sub\\Leaf\\"}) {
    EXPECT_TRUE(RegistryKeyExists(key)) << key;
  }
  auto listing = RegistryEnumerate("SOFTWARE\\Vendor");
  ASSERT_TRUE(listing);
  // Order is not asserted; only the two direct subkeys, not Sub or Leaf, may appear.
  EXPECT_THAT(listing->subkeys, UnorderedElementsAreArray({"App", "Apple"}));
  EXPECT_TRUE(listing->values.empty());

  // Deleting "App" must not touch "Apple", whose name merely starts the same way.
  ASSERT_TRUE(RegistryDeleteKeyTree("software\\vendor\\app"));
  EXPECT_FALSE(RegistryKeyExists("SOFTWARE\\Vendor\\App"));
  EXPECT_FALSE(RegistryKeyExists("SOFTWARE\\Vendor\\App\\Sub\\Leaf"));
  EXPECT_EQ(RegistryGetText("SOFTWARE\\Vendor\\Apple", "Kept"), "yes");
  // Deleting the same tree twice fails the second time with 2.
  EXPECT_FALSE(RegistryDeleteKeyTree("SOFTWARE\\Vendor\\App"));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
}

TEST_F(RegistryTest, DeletingValues) {
  ASSERT_TRUE(RegistrySetText(kKey, "A", "1"));
  ASSERT_TRUE(RegistrySetText(kKey, "B", "2"));
  // A value name matches without regard to case on deletion too.
  ASSERT_TRUE(RegistryDeleteValue(kKey, "a"));
  EXPECT_EQ(RegistryGetText(kKey, "A"), std::nullopt);
  EXPECT_EQ(RegistryGetText(kKey, "B"), "2");
  EXPECT_TRUE(RegistryKeyExists(kKey));  // the key stays

  // Deleting a gone value and deleting from a missing key both give 2.
  EXPECT_FALSE(RegistryDeleteValue(kKey, "A"));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  EXPECT_FALSE(RegistryDeleteValue("SOFTWARE\\Nobody", "A"));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
}

TEST_F(RegistryTest, MalformedNamesAreRefused) {
  struct Case {
    std::string key;
    uint32_t error;
  } cases[] = {
      {"SOFTWARE\\\\Vendor", kErrorInvalidParameter},
      {"SOFTWARE\\Ven\ndor", kErrorInvalidParameter},
      {"", kErrorInvalidParameter},                    // values cannot live on the root
      {"\\", kErrorInvalidParameter},                  // the root again
      {"SOFTWARE\\\x82", kErrorNoUnicodeTranslation},  // a lone lead byte
  };
  for (const Case& c : cases) {
    SetLastSystemError(0);
    EXPECT_FALSE(RegistrySetText(c.key, "V", "x")) << c.key;
    EXPECT_EQ(LastSystemError(), c.error) << c.key;
  }
  EXPECT_FALSE(RegistryDeleteKeyTree("\\"));
  EXPECT_EQ(LastSystemError(), kErrorInvalidParameter);
  // Every refusal comes before any write, so the hive has no text at all.
  EXPECT_TRUE(HiveText().empty()) << "nothing may have been written";
}

TEST_F(RegistryTest, GarbageLinesAreSkipped) {
  // Mixes CRLF and LF endings, a value before any section, bad dwords, an unterminated text,
  // trailing junk, a section with an empty component, an unterminated section, the short HKLM
  // prefix, spaces around "=", and a last line with no newline.
  WriteHive(
      "Windows Registry Editor Version 5.00\r\n"
      "\"Orphan\"=\"before any section\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\r\n"
      "\"Text\"=\"kept\"\r\n"
      "\"Number\"=dword:0000002a\n"
      "\"BadNumber\"=dword:xyz\n"
      "\"TooLong\"=dword:123456789\n"
      "\"Unterminated\"=\"no end\n"
      "\"Trailing\"=\"x\" junk\n"
      "no equals sign at all\n"
      "; a comment\n"
      "\x01\x02\xff\xfe binary junk\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Broken]\n"
      "\"InBroken\"=\"lost with its section\"\n"
      "[unterminated section\n"
      "\"AfterBad\"=\"belongs to no key\"\n"
      "[HKLM\\SOFTWARE\\Short]\n"
      "  \"Indented\" = \"accepted\"  \n"
      "\"Text\"=\"");
  EXPECT_EQ(RegistryGetText("SOFTWARE\\Good", "Text"), "kept");
  EXPECT_EQ(RegistryGetDword("SOFTWARE\\Good", "Number"), 42u);
  EXPECT_EQ(RegistryGetText("SOFTWARE\\Short", "Indented"), "accepted");
  auto listing = RegistryEnumerate("SOFTWARE\\Good");
  ASSERT_TRUE(listing);
  // Exactly two: every malformed value line under Good is dropped, only Text and Number remain.
  EXPECT_EQ(listing->values.size(), 2u);
  // The section with the empty component is rejected, and its value goes with it.
  EXPECT_FALSE(RegistryKeyExists("SOFTWARE\\Broken"));

  // A write keeps what was understood and drops the garbage.
  ASSERT_TRUE(RegistrySetText("SOFTWARE\\Good", "New", "value"));
  EXPECT_EQ(RegistryGetText("SOFTWARE\\Good", "Text"), "kept");
  EXPECT_EQ(RegistryGetText("SOFTWARE\\Short", "Indented"), "accepted");
  // The rewrite serialises only what was parsed, so the file is now in the writer's format.
  ExpectWellFormed(HiveText());
}

// Several processes write different values at once; every value arrives.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // Separate processes, not threads, so that only the lock on the hive file can keep their read,
  // change, rename cycles from overwriting each other.
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kValuesEach; ++i) {
        std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
        // Even indexes write texts, odd indexes dwords; after the first failure the child stops
        // writing and reports it.
        ok = ok && (i % 2 == 0 ? RegistrySetText(kKey, name, name)
                               : RegistrySetDword(kKey, name, static_cast<uint32_t>(i)));
        // A key of its own, too, to grow the hive from several sides.
        ok = ok && RegistryCreateKey(std::string(kKey) + "\\K" + name);
      }
      // _exit skips the exit handlers and static destructors the child copied from the test
      // process.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto listing = RegistryEnumerate(kKey);
  ASSERT_TRUE(listing);
  // 100 values and 100 subkeys: one update lost between two writers shows here as a smaller count.
  EXPECT_EQ(listing->values.size(), size_t{kWriters * kValuesEach});
  EXPECT_EQ(listing->subkeys.size(), size_t{kWriters * kValuesEach});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValuesEach; ++i) {
      std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_EQ(RegistryGetText(kKey, name), name);
      } else {
        EXPECT_EQ(RegistryGetDword(kKey, name), static_cast<uint32_t>(i));
      }
    }
  }
}

// A writer killed at any moment leaves a whole hive behind, and the lock free.
TEST_F(RegistryTest, KilledWriterLeavesAWholeHive) {
  ASSERT_TRUE(RegistrySetText(kKey, "Sentinel", "still here"));
  // A fixed seed makes the kill moments the same on every run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    // The child writes one byte before its first write, and the parent waits for it, so the kill
    // lands while the child is writing, not before it began.
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      // Never ends on its own; the kill is the only way out. Texts of 0 to 199 bytes keep changing
      // the hive's size.
      for (uint32_t i = 0;; ++i) {
        RegistrySetDword(kKey, "Counter", i);
        RegistrySetText(kKey, "Round" + std::to_string(i % 7), std::string(i % 200, 'x'));
      }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(delay_us(random)));  // a random moment to strike
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    // Checked after every round, each a kill at a different moment.
    EXPECT_EQ(RegistryGetText(kKey, "Sentinel"), "still here") << "round " << round;
    ExpectWellFormed(HiveText());
  }
  // The lock died with the writer: a new write goes through.
  EXPECT_TRUE(RegistrySetText(kKey, "After", "done"));
  EXPECT_EQ(RegistryGetText(kKey, "After"), "done");
}

TEST_F(RegistryTest, RootSeparatesComputers) {
  ASSERT_TRUE(RegistrySetText(kKey, "Name", "first computer"));
  {
    // While it lives, calls use its own empty hive; after it is gone the first root's hive answers
    // again.
    ScopedMachineRoot other;
    EXPECT_EQ(RegistryGetText(kKey, "Name"), std::nullopt);
    ASSERT_TRUE(RegistrySetText(kKey, "Name", "second computer"));
  }
  EXPECT_EQ(RegistryGetText(kKey, "Name"), "first computer");
}

}  // namespace
}  // namespace orv::platform
