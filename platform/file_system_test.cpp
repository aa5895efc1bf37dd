/*
 * Tests the platform file layer against a real temporary folder. SetUp creates a fresh folder with
 * mkdtemp and points ORVALLINE_ROOT at its "root" subfolder, and TearDown restores the variable.
 * Put and Get read and write raw bytes through the standard library, so the layer under test is
 * checked against an independent view of the disk. EntryCount counts the folder's entries other
 * than "root", which shows that operations left no temporary files behind. Most cases check both
 * the boolean result and the code that LastSystemError reports.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/cp932.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, also serving as the machine root.
class FileSystemTest : public testing::Test {
 protected:
  // ASSERT_NE here ends the test before dir_ is used if mkdtemp fails. mkdtemp rewrites the Xs in
  // `pattern` in place, which is why the buffer is a char array.
  void SetUp() override {
    char pattern[] = "/tmp/orv_fs_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The old value is copied out at once, because the setenv below may change the string that
    // getenv pointed to.
    const char* old_root = getenv("ORVALLINE_ROOT");
    if (old_root != nullptr) old_root_ = old_root;
    setenv("ORVALLINE_ROOT", (dir_ + "/root").c_str(), 1);
    // The root is created because facilities below a missing root are never created on the way,
    // and TempFolder and StartupFolder need it to exist.
    fs::create_directory(dir_ + "/root");
  }
  void TearDown() override {
    if (old_root_) {
      setenv("ORVALLINE_ROOT", old_root_->c_str(), 1);
    } else {
      unsetenv("ORVALLINE_ROOT");
    }
    // The error_code overload is used so that cleanup never throws from TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Put(const std::string& name, const std::string& content) const {
    // Binary mode keeps bytes such as NUL and "\r\n" unchanged. The temporary stream is flushed
    // and closed at the end of the statement.
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // Reads every byte until end of file. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  size_t EntryCount() const {
    size_t count = 0;
    for (auto it = fs::directory_iterator(dir_); it != fs::directory_iterator(); ++it) {
      // The root folder made by SetUp is skipped, so the count covers only what the test created.
      if (it->path().filename() != "root") ++count;
    }
    return count;
  }

  std::string dir_;
  // Left empty when the variable was unset before the test, so TearDown unsets it instead of
  // setting it.
  std::optional<std::string> old_root_;
};

TEST_F(FileSystemTest, PathsThatCannotBeUsed) {
  struct Case {
    std::string path;
    uint32_t error;
  };
  // Each of these paths must be rejected by every operation, each time with its specific error.
  const Case cases[] = {
      {"", kErrorPathNotFound},
      {"\x81", kErrorNoUnicodeTranslation},  // lone lead byte
      {std::string("a\0b", 3), kErrorInvalidName},
  };
  for (const Case& c : cases) {
    // The trace shows the size rather than the path, because two of the paths are not printable.
    SCOPED_TRACE(testing::Message() << "path size " << c.path.size());
    // The error is reset so that a code left over from an earlier call cannot satisfy the check.
    SetLastSystemError(0);
    EXPECT_FALSE(PathExists(c.path));
    EXPECT_EQ(LastSystemError(), c.error);
    EXPECT_FALSE(WriteWholeFile(c.path, "x"));
    EXPECT_EQ(LastSystemError(), c.error);
    EXPECT_FALSE(MakeFolder(c.path));
    EXPECT_EQ(LastSystemError(), c.error);
  }
}

TEST_F(FileSystemTest, Cp932NamesBecomeUtf8OnDisk) {
  const std::string name = cp932::FromUtf8("設定ファイル.ini");
  // Guards against a failed conversion, which would otherwise make the test use the folder itself.
  ASSERT_FALSE(name.empty());
  const std::string path = Path(name);
  ASSERT_TRUE(WriteWholeFile(path, "KEY=1\n"));
  // The layer converts the CP932 name, so the file on disk carries the UTF-8 spelling.
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "設定ファイル.ini"));
  std::string data;
  ASSERT_TRUE(ReadWholeFile(path, &data));
  EXPECT_EQ(data, "KEY=1\n");

  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(dir_, &entries));
  ASSERT_EQ(entries.size(), 2u);  // root/ and the file
  // ListFolder gives names back in CP932, so the entry matches the name that was passed in, not
  // the UTF-8 form.
  EXPECT_EQ(entries[1].name, name);
}

TEST_F(FileSystemTest, KindsAndStat) {
  Put("file", "12345");
  fs::create_directory(Path("sub"));
  EXPECT_TRUE(PathExists(Path("file")));
  EXPECT_TRUE(IsFile(Path("file")));
  EXPECT_FALSE(IsFolder(Path("file")));
  EXPECT_TRUE(IsFolder(Path("sub")));
  EXPECT_FALSE(IsFile(Path("sub")));

  SetLastSystemError(0);
  EXPECT_FALSE(PathExists(Path("missing")));
  // A missing last component reports "file not found".
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  EXPECT_FALSE(PathExists(Path("file/below")));
  // A path that runs through a regular file reports "path not found" instead.
  EXPECT_EQ(LastSystemError(), kErrorPathNotFound);

  FileInfo info;
  ASSERT_TRUE(StatPath(Path("file"), &info));
  EXPECT_FALSE(info.is_folder);
  EXPECT_EQ(info.size, 5u);
  EXPECT_GT(info.modified_time, 1500000000);
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSize(Path("file"), &size));
  EXPECT_EQ(size, 5u);
  // GetFileSize refuses folders.
  EXPECT_FALSE(GetFileSize(Path("sub"), &size));
  int64_t mtime = 0;
  ASSERT_TRUE(GetModifiedTime(Path("file"), &mtime));
  EXPECT_EQ(mtime, info.modified_time);
}

TEST_F(FileSystemTest, RemoveRefusesFolders) {
  fs::create_directory(Path("sub"));
  EXPECT_FALSE(RemoveFile(Path("sub")));
  // The folder must survive the refused call.
  EXPECT_EQ(LastSystemError(), kErrorAccessDenied);
  EXPECT_TRUE(fs::is_directory(Path("sub")));
  EXPECT_FALSE(RemoveFile(Path("missing")));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  Put("file", "x");
  EXPECT_TRUE(RemoveFile(Path("file")));
  EXPECT_FALSE(fs::exists(Path("file")));
  EXPECT_TRUE(RemoveFolder(Path("sub")));
  EXPECT_FALSE(fs::exists(Path("sub")));
}

TEST_F(FileSystemTest, MoveWithAndWithoutReplace) {
  Put("a", "A");
  Put("b", "B");
  // Without replace, an existing destination blocks the move and both files are left unchanged.
  EXPECT_FALSE(MovePath(Path("a"), Path("b"), false));
  EXPECT_EQ(LastSystemError(), kErrorAlreadyExists);
  EXPECT_EQ(Get("a"), "A");
  EXPECT_EQ(Get("b"), "B");

  EXPECT_TRUE(MovePath(Path("a"), Path("b"), true));
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(Get("b"), "A");

  EXPECT_TRUE(MovePath(Path("b"), Path("c"), false));
  EXPECT_EQ(Get("c"), "A");

  // A folder at the destination is never replaced, not even an empty one.
  fs::create_directory(Path("empty"));
  fs::create_directory(Path("src_dir"));
  // Both replace settings are tried, with a file source and with a folder source.
  for (bool replace : {false, true}) {
    EXPECT_FALSE(MovePath(Path("c"), Path("empty"), replace)) << replace;
    EXPECT_FALSE(MovePath(Path("src_dir"), Path("empty"), replace)) << replace;
  }
  EXPECT_EQ(Get("c"), "A");
  EXPECT_TRUE(fs::is_directory(Path("src_dir")));

  EXPECT_FALSE(MovePath(Path("missing"), Path("d"), true));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
}

TEST_F(FileSystemTest, CopyOutcomes) {
  Put("src", std::string("bin\0ary\r\n", 9));
  Put("dst", "old");
  fs::create_directory(Path("folder"));

  // CopyFile's flag works the opposite way from MovePath's: true means fail when the destination
  // exists.
  EXPECT_FALSE(CopyFile(Path("src"), Path("dst"), true));
  EXPECT_EQ(LastSystemError(), kErrorFileExists);
  EXPECT_EQ(Get("dst"), "old");

  EXPECT_TRUE(CopyFile(Path("src"), Path("dst"), false));
  EXPECT_EQ(Get("dst"), std::string("bin\0ary\r\n", 9));
  EXPECT_TRUE(CopyFile(Path("src"), Path("new"), true));
  EXPECT_EQ(Get("new"), Get("src"));

  // A folder is refused both as destination and as source.
  EXPECT_FALSE(CopyFile(Path("src"), Path("folder"), false));
  EXPECT_EQ(LastSystemError(), kErrorAccessDenied);
  EXPECT_FALSE(CopyFile(Path("folder"), Path("x"), false));
  EXPECT_EQ(LastSystemError(), kErrorAccessDenied);
  EXPECT_FALSE(CopyFile(Path("missing"), Path("x"), false));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  // A destination whose parent is missing fails; the error code is not checked here.
  EXPECT_FALSE(CopyFile(Path("src"), Path("nofolder/x"), false));

  // Copying a file onto itself keeps it whole.
  EXPECT_TRUE(CopyFile(Path("src"), Path("src"), false));
  // The file must still hold all 9 bytes, including the NUL and "\r\n".
  EXPECT_EQ(Get("src"), std::string("bin\0ary\r\n", 9));

  // No temporary copies are left behind: src, dst, new, folder.
  EXPECT_EQ(EntryCount(), 4u);
}

TEST_F(FileSystemTest, CopyKeepsPermissionBits) {
  Put("tool", "#!/bin/sh\n");
  fs::permissions(Path("tool"), fs::perms(0755));
  ASSERT_TRUE(CopyFile(Path("tool"), Path("tool2"), true));
  // The mask keeps only the permission bits, so only 0755 itself is compared.
  EXPECT_EQ(fs::status(Path("tool2")).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(FileSystemTest, AttributesNormalAddsOwnerWrite) {
  Put("ro", "x");
  fs::permissions(Path("ro"), fs::perms(0444));
  FileInfo info;
  ASSERT_TRUE(StatPath(Path("ro"), &info));
  EXPECT_TRUE(info.is_read_only);
  ASSERT_TRUE(SetAttributesNormal(Path("ro")));
  ASSERT_TRUE(StatPath(Path("ro"), &info));
  EXPECT_FALSE(info.is_read_only);
  // Only owner write is added: 0444 becomes 0644, and the group and other bits stay unchanged.
  EXPECT_EQ(info.mode, 0644u);
  EXPECT_FALSE(SetAttributesNormal(Path("missing")));
}

TEST_F(FileSystemTest, SetExecutableAddsAnExecuteBitPerReadBit) {
  struct Case {
    mode_t before;
    uint32_t after;
  };
  for (Case c :
       {Case{0644, 0755}, Case{0600, 0700}, Case{0755, 0755}, Case{0440, 0550}}) {
    // The file is opened again on each pass; ofstream truncates it, and only the mode is reset
    // below.
    std::ofstream(Path("prog")) << "#!/bin/sh\n";
    // chmod sets the exact starting mode, unaffected by the umask.
    ASSERT_EQ(chmod(Path("prog").c_str(), c.before), 0);
    ASSERT_TRUE(SetExecutable(Path("prog")));
    FileInfo info;
    ASSERT_TRUE(StatPath(Path("prog"), &info));
    EXPECT_EQ(info.mode, c.after) << std::oct << c.before;
  }
  EXPECT_FALSE(SetExecutable(Path("missing")));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
}

// A replacement either lands whole or leaves the old file and no temporary behind.
TEST_F(FileSystemTest, CommitReplacementIsAllOrNothing) {
  Put("target", "old");
  // The test opens the temporary file itself and hands the descriptor to CommitReplacement, which
  // writes the content and renames the file over the target.
  int fd = open(Path("target.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(CommitReplacement(fd, Path("target.tmp"), Path("target"), "new"));
  EXPECT_EQ(Get("target"), "new");
  // A count of one shows that the temporary file was renamed and not left beside the target.
  EXPECT_EQ(EntryCount(), 1u);

  // A folder in the way makes the rename fail.
  fs::create_directory(Path("folder"));
  fd = open(Path("folder.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  SetLastSystemError(0);
  EXPECT_FALSE(CommitReplacement(fd, Path("folder.tmp"), Path("folder"), "new"));
  EXPECT_NE(LastSystemError(), 0u);
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  // On failure the temporary file is removed as well.
  EXPECT_FALSE(fs::exists(Path("folder.tmp")));

  // A descriptor open for reading only makes the write fail.
  Put("readonly.tmp", "");
  fd = open(Path("readonly.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SetLastSystemError(0);
  EXPECT_FALSE(CommitReplacement(fd, Path("readonly.tmp"), Path("target"), "newer"));
  EXPECT_NE(LastSystemError(), 0u);
  EXPECT_EQ(Get("target"), "new");
  // The failed write leaves the target's earlier content.
  EXPECT_FALSE(fs::exists(Path("readonly.tmp")));
}

TEST_F(FileSystemTest, MakeFolderOneLevel) {
  EXPECT_TRUE(MakeFolder(Path("one")));
  EXPECT_TRUE(fs::is_directory(Path("one")));
  // MakeFolder creates one level: an existing folder gives "already exists", and a missing parent
  // gives "file not found".
  EXPECT_FALSE(MakeFolder(Path("one")));
  EXPECT_EQ(LastSystemError(), kErrorAlreadyExists);
  EXPECT_FALSE(MakeFolder(Path("two/three")));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
}

TEST_F(FileSystemTest, FacilityFoldersOfTheMachineRoot) {
  // The returned folders end with "/" and are created below the machine root.
  EXPECT_EQ(TempFolder(), dir_ + "/root/tmp/");
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/tmp"));
  EXPECT_EQ(StartupFolder(), dir_ + "/root/etc/xdg/autostart/");
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/etc/xdg/autostart"));
}

TEST_F(FileSystemTest, TempFilesAreNewEmptyAndPrefixed) {
  struct Case {
    std::string prefix;
    std::string used;
  };
  const std::string kana = cp932::FromUtf8("設定");  // two double-byte characters
  // The prefix is cut to 3 bytes without splitting a double-byte character. "ABCDEF" keeps "ABC".
  // The two kana characters take 4 bytes, and a 3-byte cut would split the second one, so 2 bytes
  // remain. "A" plus one kana character is 3 bytes.
  const Case cases[] = {
      {"QZV", "QZV"},
      {"ABCDEF", "ABC"},
      {"AB", "AB"},
      {"", ""},
      {kana, kana.substr(0, 2)},  // the second character would be split
      {"A" + kana, "A" + kana.substr(0, 2)},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    // Twenty calls per prefix must give twenty distinct names, which shows that each call creates
    // a new file.
    for (int i = 0; i < 20; ++i) {
      std::string path = CreateTempFile(dir_ + "/", c.prefix);
      ASSERT_FALSE(path.empty());
      ASSERT_EQ(path.rfind(dir_ + "/", 0), 0u) << path;
      std::string name = path.substr(dir_.size() + 1);
      // For example, "QZV" gives an 11-byte name: 3 bytes of prefix, 4 hex digits and ".tmp".
      EXPECT_EQ(name.size(), c.used.size() + 8) << name;  // prefix, 4 hex digits, .tmp
      EXPECT_EQ(name.substr(0, c.used.size()), c.used);
      EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
      EXPECT_TRUE(names.insert(name).second) << "reused " << name;
      // Seeded with text so that a successful read must replace it with the empty content.
      std::string data = "not empty";
      ASSERT_TRUE(ReadWholeFile(path, &data));
      EXPECT_EQ(data, "");
    }
  }
  EXPECT_TRUE(CreateTempFile(dir_, "X").rfind(dir_ + "/X", 0) == 0);  // no trailing "/"
  // A missing folder gives an empty path.
  EXPECT_EQ(CreateTempFile(dir_ + "/missing/", "QZV"), "");
}

TEST_F(FileSystemTest, ListFolderSortedWithKinds) {
  Put("b.txt", "");
  Put("a.txt", "");
  fs::create_directory(Path("c"));
  // The link to a folder is listed as a folder, and the "root" from SetUp makes five entries in
  // name order.
  fs::create_directory_symlink(Path("c"), Path("d"));
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(dir_, &entries));
  ASSERT_EQ(entries.size(), 5u);
  const char* names[] = {"a.txt", "b.txt", "c", "d", "root"};
  const bool folders[] = {false, false, true, true, true};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].is_folder, folders[i]) << names[i];
  }
  EXPECT_FALSE(ListFolder(Path("missing"), &entries));
  // A failed listing also leaves the output vector empty.
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(ListFolder(Path("a.txt"), &entries));
}

TEST_F(FileSystemTest, FileHandle) {
  // A default File is closed. Failed opens leave it closed, and Read and Write on a closed File
  // fail.
  File file;
  EXPECT_FALSE(file.Open(Path("missing"), File::Mode::kRead));
  EXPECT_EQ(LastSystemError(), kErrorFileNotFound);
  fs::create_directory(Path("sub"));
  EXPECT_FALSE(file.Open(Path("sub"), File::Mode::kRead));
  EXPECT_EQ(LastSystemError(), kErrorAccessDenied);
  EXPECT_FALSE(file.is_open());
  char byte;
  size_t got = 0;
  EXPECT_FALSE(file.Read(&byte, 1, &got));
  EXPECT_FALSE(file.Write("x"));

  ASSERT_TRUE(file.Open(Path("f"), File::Mode::kWrite));
  ASSERT_TRUE(file.Write("line 1\n"));
  ASSERT_TRUE(file.Flush());
  // Moving hands the open descriptor to `moved` and leaves `file` closed, so it can be opened
  // again below.
  File moved = std::move(file);
  EXPECT_FALSE(file.is_open());
  ASSERT_TRUE(moved.Write("line 2\n"));
  ASSERT_TRUE(moved.Close());

  ASSERT_TRUE(file.Open(Path("f"), File::Mode::kAppend));
  ASSERT_TRUE(file.Write("line 3\n"));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(Get("f"), "line 1\nline 2\nline 3\n");

  ASSERT_TRUE(file.Open(Path("f"), File::Mode::kReadWrite));
  uint64_t size = 0;
  ASSERT_TRUE(file.Size(&size));
  // 21 bytes: three lines of 7 bytes each.
  EXPECT_EQ(size, 21u);
  ASSERT_TRUE(file.Seek(5));
  char buffer[4];
  ASSERT_TRUE(file.Read(buffer, sizeof(buffer), &got));
  EXPECT_EQ(std::string(buffer, got), "1\nli");

  // Writing truncates what was there.
  ASSERT_TRUE(WriteWholeFile(Path("f"), "short"));
  EXPECT_EQ(Get("f"), "short");
}

}  // namespace
}  // namespace orv::platform
