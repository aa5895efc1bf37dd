/*
 * Tests the retrying file operations, folder creation, temporary and backup names, FileBackup,
 * ReplaceFileSafely and recovery, each in a fresh folder made under /tmp with ORVALLINE_ROOT
 * pointed at a machine root inside it. The fixture installs counting FileCalls through
 * ScopedFileCallsForTesting, so a test can read how many removes, moves, copies and replaces ran
 * and which pauses were asked for, and can force failures that set a sharing-violation system
 * error. Pauses are only recorded and never slept, so retry counts and pause lengths are checked
 * exactly without slowing the run. Snapshots of the working folder taken from inside a replacement
 * give the disk state a kill would leave, and RecoverReplacedFile is checked on them.
 */
#include "common/file_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Five tries with a 1 ms pause, for the calls that take a RetryPolicy; the pause is recorded
// rather than slept in any case.
constexpr RetryPolicy kFast{5, 1};

// The platform's calls, counted, with optional forced failures.
struct CallLog {
  int removes = 0;
  int moves = 0;
  int copies = 0;
  // One entry per pause asked for, holding its length, so a test compares both the number and the
  // value of the pauses.
  std::vector<uint32_t> pauses;
  int failing_removes = 0;  // the next n removes fail
  // When true, every copy fails without touching the disk.
  bool copies_fail = false;
  // One count per try of writing new content through replace_file.
  int replaces = 0;
  // When true, every replace fails, but only after before_replace has run.
  bool replaces_fail = false;
  // Runs at each replacement, before the new content is renamed into place.
  std::function<void()> before_replace;
};

// Each member bumps its counter in `log`, then either fails with kErrorSharingViolation or
// forwards to the platform call; `log` must outlive the returned calls.
FileCalls CountingCalls(CallLog* log) {
  FileCalls calls;
  calls.remove_file = [log](std::string_view path) {
    ++log->removes;
    // Forced failures are used up one per call: failing_removes = 2 makes the first two tries fail
    // and lets the third reach the disk.
    if (log->failing_removes > 0) {
      --log->failing_removes;
      // Sets the system error as a real failure would, so a test can check LastSystemError after
      // the operation gives up.
      platform::SetLastSystemError(platform::kErrorSharingViolation);
      return false;
    }
    return platform::RemoveFile(path);
  };
  calls.move_file = [log](std::string_view from, std::string_view to) {
    ++log->moves;
    return platform::MovePath(from, to, false);
  };
  calls.copy_file = [log](std::string_view from, std::string_view to, bool fail) {
    ++log->copies;
    if (log->copies_fail) {
      platform::SetLastSystemError(platform::kErrorSharingViolation);
      return false;
    }
    return platform::CopyFile(from, to, fail);
  };
  calls.replace_file = [log](std::string_view path, std::string_view content) {
    ++log->replaces;
    // Runs before the forced failure too, so a test sees the folder at this moment whether or not
    // the replace succeeds.
    if (log->before_replace) log->before_replace();
    if (log->replaces_fail) {
      platform::SetLastSystemError(platform::kErrorSharingViolation);
      return false;
    }
    return platform::ReplaceFileContent(path, content);
  };
  // Records the length and returns at once.
  calls.pause = [log](uint32_t ms) { log->pauses.push_back(ms); };
  return calls;
}

// A fresh working folder and machine root per test, with counted file calls.
class FileUtilsTest : public testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in `pattern` with a unique name and creates that folder, so
  // `pattern` holds the path afterwards; the earlier ORVALLINE_ROOT is saved so TearDown can put
  // it back.
  void SetUp() override {
    char pattern[] = "/tmp/orv_file_utils_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old_root = getenv("ORVALLINE_ROOT");
    if (old_root != nullptr) old_root_ = old_root;
    SetRoot(dir_ + "/root");
    fs::create_directory(dir_ + "/work");
  }
  // A root that was unset before the test is unset again rather than left set; the error_code
  // keeps a failed removal from throwing during teardown.
  void TearDown() override {
    if (old_root_) {
      setenv("ORVALLINE_ROOT", old_root_->c_str(), 1);
    } else {
      unsetenv("ORVALLINE_ROOT");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A machine root is set up before use: the platform layer never creates one.
  void SetRoot(const std::string& root) {
    fs::create_directories(root);
    setenv("ORVALLINE_ROOT", root.c_str(), 1);
  }
  std::string Path(const std::string& name) const { return dir_ + "/work/" + name; }
  void Put(const std::string& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Get(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sorted, so comparisons against expected vectors do not depend on directory order; a missing
  // folder gives an empty list.
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The temporary folder these tests expect under the machine root set in SetUp.
  std::string TempDir() const { return dir_ + "/root/tmp"; }

  std::string dir_;
  std::optional<std::string> old_root_;
  CallLog log_;
  // Declared after log_, so log_ exists when its address is captured and outlives calls_, which is
  // destroyed first and restores the previous calls.
  ScopedFileCallsForTesting calls_{CountingCalls(&log_)};
};

// Neither a missing file nor a path through missing folders reaches the remove call, and both
// succeed.
TEST_F(FileUtilsTest, DeleteMissingPathMakesNoDeleteCall) {
  EXPECT_TRUE(DeleteFileRetry(Path("missing"), 5, 1));
  EXPECT_TRUE(DeleteFileRetry(Path("no/such/folder/file"), 5, 1));
  EXPECT_EQ(log_.removes, 0);
  EXPECT_TRUE(log_.pauses.empty());
}

TEST_F(FileUtilsTest, DeleteReadOnlyFile) {
  Put(Path("ro"), "x");
  // Mode 0444 makes the file read-only; one remove call is still enough because the file is made
  // writable first.
  fs::permissions(Path("ro"), fs::perms(0444));
  EXPECT_TRUE(DeleteFileRetry(Path("ro"), 5, 1));
  EXPECT_FALSE(fs::exists(Path("ro")));
  EXPECT_EQ(log_.removes, 1);
}

// The folder is refused before any remove call is made.
TEST_F(FileUtilsTest, DeleteRefusesFolder) {
  fs::create_directory(Path("sub"));
  EXPECT_FALSE(DeleteFileRetry(Path("sub"), 5, 1));
  EXPECT_TRUE(fs::is_directory(Path("sub")));
  EXPECT_EQ(log_.removes, 0);
}

// Pauses fall only between tries: n failures before a success give n + 1 removes and n pauses, and
// five failures give five removes but four pauses. For 2 failures: try 1 fails, pause, try 2
// fails, pause, try 3 deletes.
TEST_F(FileUtilsTest, DeleteRetriesWithPauses) {
  struct Case {
    int failures;
    bool deleted;
    int removes;
    size_t pauses;
  };
  const Case cases[] = {
      {0, true, 1, 0},
      {2, true, 3, 2},   // succeeds on the third try
      {4, true, 5, 4},   // ... on the last one
      {9, false, 5, 4},  // gives up after five tries, no pause after the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // Assigning a fresh CallLog keeps the object that the installed calls point to, so only the
    // counts are reset.
    log_ = {};
    log_.failing_removes = c.failures;
    // Recreated every case because the successful cases delete it.
    Put(Path("busy"), "x");
    EXPECT_EQ(DeleteFileRetry(Path("busy"), 5, 7), c.deleted);
    EXPECT_EQ(fs::exists(Path("busy")), !c.deleted);
    EXPECT_EQ(log_.removes, c.removes);
    EXPECT_EQ(log_.pauses, std::vector<uint32_t>(c.pauses, 7));
    if (!c.deleted) {
      EXPECT_EQ(platform::LastSystemError(), platform::kErrorSharingViolation);
    }
  }
}

TEST_F(FileUtilsTest, MoveOntoFileReplacesItOntoFolderFails) {
  Put(Path("a"), "A");
  Put(Path("b"), "B");
  EXPECT_TRUE(MoveFileRetry(Path("a"), Path("b"), 5, 1));
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(Get(Path("b")), "A");

  fs::create_directory(Path("folder"));
  EXPECT_FALSE(MoveFileRetry(Path("b"), Path("folder"), 5, 1));
  EXPECT_EQ(Get(Path("b")), "A");
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  // The count of 1 is the earlier move from "a" to "b".
  EXPECT_EQ(log_.moves, 1);  // the folder stopped it before any move
}

// A file moved onto itself, also through a "/./" spelling, is kept: the existing destination is
// not removed first.
TEST_F(FileUtilsTest, MoveOntoItselfKeepsTheFile) {
  Put(Path("a"), "A");
  EXPECT_TRUE(MoveFileRetry(Path("a"), Path("a"), 5, 1));
  EXPECT_TRUE(MoveFileRetry(Path("a"), dir_ + "/work/./a", 5, 1));
  EXPECT_EQ(Get(Path("a")), "A");
  EXPECT_EQ(log_.removes, 0);
}

// Every one of the three tries reaches the move call, with a pause only between tries; the error
// left behind comes from the platform.
TEST_F(FileUtilsTest, MoveOfMissingSourceRetriesThenFails) {
  EXPECT_FALSE(MoveFileRetry(Path("missing"), Path("b"), 3, 1));
  EXPECT_EQ(log_.moves, 3);
  EXPECT_EQ(log_.pauses.size(), 2u);
  EXPECT_EQ(platform::LastSystemError(), platform::kErrorFileNotFound);
}

TEST_F(FileUtilsTest, CopyFailIfExists) {
  Put(Path("src"), "new");
  Put(Path("dst"), "old");
  // An existing destination with fail_if_exists fails before any copy call or pause, even with a
  // 500 ms pause asked for.
  EXPECT_FALSE(CopyFileRetry(Path("src"), Path("dst"), true, 5, 500));
  EXPECT_EQ(log_.copies, 0);
  EXPECT_TRUE(log_.pauses.empty());
  EXPECT_EQ(Get(Path("dst")), "old");

  EXPECT_TRUE(CopyFileRetry(Path("src"), Path("dst"), false, 5, 1));
  EXPECT_EQ(Get(Path("dst")), "new");
  EXPECT_TRUE(CopyFileRetry(Path("src"), Path("fresh"), true, 5, 1));
  EXPECT_EQ(Get(Path("fresh")), "new");
  EXPECT_EQ(Get(Path("src")), "new");

  // Forced failures: four tries give four copy calls and three pauses of 3 ms.
  log_ = {};
  log_.copies_fail = true;
  EXPECT_FALSE(CopyFileRetry(Path("src"), Path("other"), false, 4, 3));
  EXPECT_EQ(log_.copies, 4);
  EXPECT_EQ(log_.pauses, std::vector<uint32_t>(3, 3));
}

TEST_F(FileUtilsTest, CreateFolderPath) {
  const std::string nested = Path("a/b/c");
  // Trailing "/" are dropped, so "a/b/c//" creates the same three levels; "/" and an existing
  // folder count as success.
  EXPECT_TRUE(CreateFolderPath(nested + "//"));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(CreateFolderPath(nested));  // already there
  EXPECT_TRUE(CreateFolderPath(Path("a/b/d")));
  EXPECT_TRUE(CreateFolderPath("/"));

  Put(Path("file"), "x");
  // A file in the way fails, as does a path that goes through a file, and the empty text.
  EXPECT_FALSE(CreateFolderPath(Path("file")));
  EXPECT_FALSE(CreateFolderPath(Path("file/sub")));
  EXPECT_FALSE(CreateFolderPath(""));
  // A relative name without any "/" that does not exist.
  EXPECT_FALSE(CreateFolderPath("orv_no_such_folder_7f3a"));
  EXPECT_FALSE(fs::exists("orv_no_such_folder_7f3a"));

  // Only the folders are created, never the file itself; "Settings.ini" has no "/" and so no
  // folder part.
  EXPECT_TRUE(CreateFolderOfFile(Path("x/y/Settings.ini")));
  EXPECT_TRUE(fs::is_directory(Path("x/y")));
  EXPECT_FALSE(fs::exists(Path("x/y/Settings.ini")));
  EXPECT_FALSE(CreateFolderOfFile("Settings.ini"));
}

TEST(BackupNameTest, StampAndExtension) {
  std::tm local{};
  local.tm_year = 111;  // 2011
  local.tm_mon = 2;
  local.tm_mday = 3;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  // -1 lets mktime work out daylight saving itself, so `when` is that wall-clock time in the local
  // zone.
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  struct Case {
    const char* path;
    const char* expected;
  };
  // Only the last extension is replaced, a name without one gets the stamp appended, a dot in a
  // folder name is not taken as an extension, and a relative name stays relative.
  const Case cases[] = {
      {"/d/Data/Settings/Settings.ini", "/d/Data/Settings/Settings-110303_140509.bak"},
      {"/d/x.tar.gz", "/d/x.tar-110303_140509.bak"},
      {"/d/noext", "/d/noext-110303_140509.bak"},
      {"/d.dir/noext", "/d.dir/noext-110303_140509.bak"},
      {"Settings.ini", "Settings-110303_140509.bak"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeBackupNameAt(c.path, when), c.expected);
  }
  // Names made within one second are equal; the current time gives the same shape.
  EXPECT_EQ(MakeBackupNameAt("/a/b.ini", when), MakeBackupNameAt("/a/b.ini", when));
  const std::string now = MakeBackupName("/a/b.ini");
  // The current time varies, so only the length is compared: every field of the stamp has a fixed
  // width.
  EXPECT_EQ(now.size(), std::string("/a/b-110303_140509.bak").size()) << now;
}

TEST_F(FileUtilsTest, TempFileNameInTheTemporaryFolder) {
  const std::string path = MakeTempFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(TempDir() + "/QZV", 0), 0u) << path;
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  const std::string other = MakeTempFileName("ABCDE");
  EXPECT_EQ(other.rfind(TempDir() + "/ABC", 0), 0u) << other;
  // Only the first three characters of the prefix are used: the rest of the name is
  // the four-digit hexadecimal unique number and ".tmp" (the number may itself begin
  // with "D", so the length tells a cut prefix from a whole one).
  const std::string name = other.substr(TempDir().size() + 1);
  // 3 prefix characters, 4 hexadecimal digits and ".tmp" make 11.
  ASSERT_EQ(name.size(), 3u + 4u + 4u) << name;
  EXPECT_EQ(name.substr(7), ".tmp") << name;
  // Returns 7 only when positions 3 to 6 are upper-case hexadecimal digits and position 7, the
  // dot, is not.
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), 7u) << name;
}

// A machine root whose temporary folder path (with its trailing "/") has `length`
// bytes.
std::string RootWithTempLength(const std::string& base, size_t length) {
  // Adds 101-byte "/ddd..." pieces while room remains, then one "e" piece fills the rest so that
  // root + "/tmp/" has `length` bytes. With a 26-byte base and length 258: two pieces give 228
  // bytes, the last piece has 258 - 5 - 228 - 1 = 24 "e", and 228 + 25 + 5 = 258.
  std::string root = base;
  const size_t fixed = std::string("/tmp/").size();
  while (root.size() + fixed + 101 < length) root += "/" + std::string(100, 'd');
  root += "/" + std::string(length - fixed - root.size() - 1, 'e');
  return root;
}

// 258 bytes is the longest temporary folder that still gives a name; one byte more gives the empty
// text.
TEST_F(FileUtilsTest, TempFolderLongerThan258Bytes) {
  SetRoot(RootWithTempLength(dir_, 258));
  ASSERT_EQ(platform::TempFolder().size(), 258u);
  EXPECT_FALSE(MakeTempFileName().empty());

  SetRoot(RootWithTempLength(dir_, 259));
  ASSERT_EQ(platform::TempFolder().size(), 259u);
  EXPECT_EQ(MakeTempFileName(), "");

  // A replacement writes beside its target and needs no temporary folder.
  Put(Path("Settings.ini"), "OLD=1\n");
  EXPECT_TRUE(ReplaceFileSafely(
      Path("Settings.ini"),
      [&](std::string& out) {
        out += "NEW=1\n";
        return true;
      },
      {}, kFast));
  EXPECT_EQ(Get(Path("Settings.ini")), "NEW=1\n");
  // Nothing but the target is left beside it: no backup and no temporary file.
  EXPECT_EQ(Names(dir_ + "/work"), std::vector<std::string>{"Settings.ini"});
}

TEST_F(FileUtilsTest, CommonStartupFolderOfTheMachineRoot) {
  // The start-up folder follows the machine root and ends in "/".
  EXPECT_EQ(CommonStartupFolder(), dir_ + "/root/etc/xdg/autostart/");
}

// First block: the backup is a second name holding the old content while the target stays; after
// the target is replaced, destruction without Commit brings the old content back and the backup is
// gone.
TEST_F(FileUtilsTest, BackupKeepsTheTargetInPlaceAndRestoresUnlessCommitted) {
  const std::string target = Path("Settings.ini");
  Put(target, "OLD");
  std::string backup_path;
  {
    FileBackup backup(target, kFast);
    backup_path = backup.backup_path();
    EXPECT_TRUE(backup.kept());
    EXPECT_EQ(Get(target), "OLD");  // never moved aside
    EXPECT_EQ(Get(backup_path), "OLD");
    // A replacement renames a new file over the target.
    ASSERT_TRUE(platform::ReplaceFileContent(target, "HALF DONE"));
  }
  EXPECT_EQ(Get(target), "OLD");
  EXPECT_FALSE(fs::exists(backup_path));

  {
    // Not committed and never replaced: the backup only goes.
    FileBackup backup(target, kFast);
  }
  EXPECT_EQ(Get(target), "OLD");
  EXPECT_EQ(Names(dir_ + "/work"), std::vector<std::string>{"Settings.ini"});

  {
    FileBackup backup(target, kFast);
    ASSERT_TRUE(platform::ReplaceFileContent(target, "NEW"));
    backup.Commit();
    // After Commit nothing is kept, so destruction leaves the new content as it is.
    EXPECT_FALSE(backup.kept());
    EXPECT_FALSE(fs::exists(backup.backup_path()));
  }
  EXPECT_EQ(Get(target), "NEW");
  EXPECT_EQ(Names(dir_ + "/work"), std::vector<std::string>{"Settings.ini"});
}

// Neither a missing target nor a folder gets a backup, and no file is created beside them.
TEST_F(FileUtilsTest, BackupOfMissingTargetOrFolderDoesNothing) {
  {
    FileBackup backup(Path("missing.ini"), kFast);
    EXPECT_FALSE(backup.kept());
  }
  fs::create_directory(Path("folder.ini"));
  {
    FileBackup backup(Path("folder.ini"), kFast);
    EXPECT_FALSE(backup.kept());
  }
  EXPECT_TRUE(fs::is_directory(Path("folder.ini")));
  EXPECT_EQ(Names(dir_ + "/work"), std::vector<std::string>{"folder.ini"});
}

// Backup names only go down to the second, so a stale file may already hold the name; stale files
// for now and the next two seconds cover a construction that crosses a second boundary, and the
// backup must hold the current content instead.
TEST_F(FileUtilsTest, BackupReplacesAStaleBackupOfTheSameSecond) {
  const std::string target = Path("Settings.ini");
  Put(target, "CURRENT");
  // Stale backups for every second the construction below may fall into.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 3; ++t) Put(MakeBackupNameAt(target, t), "STALE");
  FileBackup backup(target, kFast);
  ASSERT_TRUE(backup.kept());
  EXPECT_EQ(Get(backup.backup_path()), "CURRENT");
  backup.Commit();
  EXPECT_FALSE(fs::exists(backup.backup_path()));
}

TEST_F(FileUtilsTest, ReplaceWritesNewContentAndLeavesNothingBehind) {
  // The first call also creates the missing Settings folder; the second one runs the extra step
  // too.
  const std::string target = Path("Settings/Settings.ini");  // folder made on the way
  auto writer = [](const char* text) {
    return [text](std::string& out) {
      out += text;
      return true;
    };
  };
  ASSERT_TRUE(ReplaceFileSafely(target, writer("SERVERNAME=a\n"), {}, kFast));
  EXPECT_EQ(Get(target), "SERVERNAME=a\n");
  bool extra_ran = false;
  ASSERT_TRUE(ReplaceFileSafely(
      target, writer("SERVERNAME=b\nPORT=1\n"),
      [&] {
        extra_ran = true;
        return true;
      },
      kFast));
  EXPECT_TRUE(extra_ran);
  EXPECT_EQ(Get(target), "SERVERNAME=b\nPORT=1\n");
  EXPECT_EQ(Names(Path("Settings")), std::vector<std::string>{"Settings.ini"});
  EXPECT_TRUE(Names(TempDir()).empty());
}

// In every case the old content stays, only the target is in the work folder and the temporary
// folder is empty; when every write fails, replace_file was tried kFast.tries times.
TEST_F(FileUtilsTest, FailedReplacementRestoresTheOldFile) {
  struct Case {
    const char* name;
    bool writer_fails;
    bool writer_throws;
    bool copy_fails;  // every try of writing the new file fails
    int extra;        // -1 none, 0 false, 1 true, 2 throws
  };
  const Case cases[] = {
      {"write fails", false, false, true, -1},
      {"writer fails", true, false, false, -1},
      {"writer throws", false, true, false, -1},
      {"extra step fails", false, false, false, 0},
      {"extra step throws", false, false, false, 2},
  };
  const std::string target = Path("Settings.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(target, "OLD=1\n");
    log_ = {};
    log_.replaces_fail = c.copy_fails;
    // The writer appends before it throws or fails, so the partial output must never reach the
    // target.
    ContentWriter writer = [&](std::string& out) {
      out += "NEW=1\n";
      if (c.writer_throws) throw std::runtime_error("writer");
      return !c.writer_fails;
    };
    ExtraStep extra;
    if (c.extra >= 0) {
      extra = [&]() -> bool {
        if (c.extra == 2) throw std::runtime_error("extra");
        return c.extra == 1;
      };
    }
    EXPECT_FALSE(ReplaceFileSafely(target, writer, extra, kFast));
    EXPECT_EQ(Get(target), "OLD=1\n");
    EXPECT_EQ(Names(dir_ + "/work"), std::vector<std::string>{"Settings.ini"});
    EXPECT_TRUE(Names(TempDir()).empty());
    if (c.copy_fails) {
      EXPECT_EQ(log_.replaces, kFast.tries);
    }
  }
}

// A folder at the target makes the replacement fail, and the folder stays.
TEST_F(FileUtilsTest, ReplaceOntoAFolderFails) {
  fs::create_directory(Path("Settings.ini"));
  EXPECT_FALSE(ReplaceFileSafely(
      Path("Settings.ini"),
      [](std::string& out) {
        out += "X\n";
        return true;
      },
      {}, kFast));
  EXPECT_TRUE(fs::is_directory(Path("Settings.ini")));
  EXPECT_TRUE(Names(TempDir()).empty());
}

// Copies every file of `from` into the fresh folder `to`: the state a kill at this
// moment would leave on disk.
void SnapshotFolder(const std::string& from, const std::string& to) {
  // Removed first so that a snapshot taken twice starts from an empty folder.
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy_file(entry.path(), to + "/" + entry.path().filename().string());
  }
}

// The first snapshot is taken just before the new content is renamed into place, the second from
// the extra step, after the rename but before the backup is dropped; each holds whatever backup or
// temporary file the writer had made at that moment.
TEST_F(FileUtilsTest, AKillAtAnyStepOfAReplacementLeavesOldOrNewContent) {
  const std::string target = Path("Settings.ini");
  Put(target, "OLD=1\n");
  const std::string before = dir_ + "/killed_before_rename";
  const std::string after = dir_ + "/killed_before_commit";
  log_.before_replace = [&] { SnapshotFolder(dir_ + "/work", before); };
  ASSERT_TRUE(ReplaceFileSafely(
      target,
      [](std::string& out) {
        out += "NEW=1\n";
        return true;
      },
      [&] {
        SnapshotFolder(dir_ + "/work", after);
        return true;
      },
      kFast));
  EXPECT_EQ(Get(target), "NEW=1\n");

  struct Case {
    const std::string* folder;
    const char* content;
  };
  for (const Case& c : {Case{&before, "OLD=1\n"}, Case{&after, "NEW=1\n"}}) {
    SCOPED_TRACE(*c.folder);
    // The target is there at the moment of the kill, with one whole content ...
    EXPECT_EQ(Get(*c.folder + "/Settings.ini"), c.content);
    // ... and the next start removes what the killed writer left beside it.
    RecoverReplacedFile(*c.folder + "/Settings.ini", kFast);
    // Recovery keeps the content found in each snapshot and deletes everything else the writer
    // left there.
    EXPECT_EQ(Get(*c.folder + "/Settings.ini"), c.content);
    EXPECT_EQ(Names(*c.folder), std::vector<std::string>{"Settings.ini"});
  }
}

// Besides the target's own backups and temporary file, the folder holds files of another target
// and near misses: a letter among the stamp digits, an upper-case suffix, a suffix one character
// short, and a name without a stamp, all of which must stay.
TEST_F(FileUtilsTest, RecoveryRestoresALoneBackupAndRemovesWhatKilledWritesLeft) {
  const std::string target = Path("Settings.ini");
  const std::string older = Path("Settings-250101_090000.bak");
  const std::string newer = Path("Settings-250102_090000.bak");
  const std::string temp = Path(".Settings.ini.0badf00d");
  // Files of other targets, and names that only look alike, are left alone.
  const std::vector<std::string> others = {
      "AppsysInfo-250101_090000.bak", ".AppsysInfo.ini.0badf00d",
      "Settings-2501x2_090000.bak",   ".Settings.ini.0BADF00D",
      ".Settings.ini.0badf00",        "Settings.ini.bak"};

  struct Case {
    const char* name;
    const char* target_content;  // nullptr: no target
    bool restored;
    const char* content_after;
  };
  const Case cases[] = {
      {"lone backups: the newest returns", nullptr, true, "NEWER"},
      {"target in place: backups go", "CURRENT", false, "CURRENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/work");
    fs::create_directory(dir_ + "/work");
    if (c.target_content) Put(target, c.target_content);
    Put(older, "OLDER");
    Put(newer, "NEWER");
    Put(temp, "PARTIAL");
    for (const std::string& other : others) Put(Path(other), "OTHER");

    const RecoveryResult result = RecoverReplacedFile(target, kFast);
    EXPECT_EQ(result.restored, c.restored);
    // With no target the newer backup becomes the target and is not counted, so the older backup
    // and the temporary file make 2; with the target in place both backups and the temporary file
    // make 3.
    EXPECT_EQ(result.removed, c.restored ? 2 : 3);
    EXPECT_EQ(Get(target), c.content_after);
    std::vector<std::string> expected = others;
    expected.push_back("Settings.ini");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir_ + "/work"), expected);
  }

  // Nothing to do: nothing changes.
  fs::remove_all(dir_ + "/work");
  fs::create_directory(dir_ + "/work");
  // An empty folder: nothing is restored, nothing removed and nothing created.
  const RecoveryResult none = RecoverReplacedFile(target, kFast);
  EXPECT_FALSE(none.restored);
  EXPECT_EQ(none.removed, 0);
  EXPECT_TRUE(Names(dir_ + "/work").empty());
}

// Temporary files of any target, a dot, a file name, a dot and eight hexadecimal digits, are
// removed, while a plain dotted name and the real file stay.
TEST_F(FileUtilsTest, StaleReplacementFilesOfAnyTargetAreRemoved) {
  Put(Path("module.exe"), "MODULE");
  Put(Path(".module.exe.12345678"), "PARTIAL COPY");
  Put(Path(".other.dll.abcdef01"), "PARTIAL COPY");
  Put(Path(".hidden"), "KEEP");
  EXPECT_EQ(RemoveStaleReplacementFiles(dir_ + "/work", kFast), 2);
  EXPECT_EQ(Names(dir_ + "/work"), (std::vector<std::string>{".hidden", "module.exe"}));
}

}  // namespace
}  // namespace orv
