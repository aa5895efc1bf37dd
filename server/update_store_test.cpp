// The update-module store in-process: folder names, module order, records, the
// definition file and the append / remove algorithms against a temporary folder.
#include "server/update_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/event_report.h"
#include "common/file_utils.h"
#include "common/frame.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/profile.h"
#include "platform/system_error.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

VersionNumber V(uint32_t high, uint32_t low = 0) { return {high, low}; }

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary data folder with an Update folder, and ORVALLINE_ROOT pointing at it so
// that nothing of the host is touched. File pauses are cut to nothing.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orv-store-test-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
    update_folder_ = root_ + "/data/Update/";
    info_path_ = update_folder_ + "UpdateInfo.ini";
    fs::create_directories(update_folder_);
    FileCalls calls;
    calls.pause = [](uint32_t) {};
    no_pauses_ = std::make_unique<ScopedFileCallsForTesting>(calls);
  }
  void TearDown() override {
    no_pauses_.reset();
    fs::remove_all(root_);
    unsetenv("ORVALLINE_ROOT");
  }

  // A source file outside the update folder; `name` is CP932, the returned path too.
  std::string Source(const std::string& name, std::string_view content = "module") {
    const std::string path = root_ + "/incoming/" + name;
    WriteText(cp932::ToUtf8(path), content);
    return path;
  }

  AppendUpdateFields Fields(const std::string& apsys, const std::string& source,
                            VersionNumber target, VersionNumber after,
                            bool overwrite = false) {
    AppendUpdateFields fields;
    fields.apsys_name = apsys;
    fields.source_path = source;
    fields.target = target;
    fields.after = after;
    fields.overwrite = overwrite;
    return fields;
  }

  // "file:after;" of every module of every system.
  static std::string Listing(const UpdateStore& store) {
    std::string text;
    for (const UpdateApsys& apsys : store.apsys_list()) {
      text += apsys.apsys_name + "[" + apsys.folder_name + "]";
      for (const UpdateModule& module : apsys.modules) {
        text += " " + module.file_name + ":" + std::to_string(module.after.versionHigh);
      }
      text += ";";
    }
    return text;
  }

  std::string root_;
  std::string update_folder_;
  std::string info_path_;
  std::unique_ptr<ScopedFileCallsForTesting> no_pauses_;
};

TEST(DeriveFolderNameTest, KeepsFoldersInsideTheUpdateFolder) {
  struct Case {
    std::string name;
    std::string folder;
  } cases[] = {
      {"CAD", "CAD"},
      {"CAD/CAM", "CAD_CAM"},
      {"  spaced name  ", "spaced name"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"..", "__"},
      {".", "_"},
      {" ... ", "___"},
      {"..a", "..a"},
      {"   ", "_"},
      // Trail bytes 0x5C and 0x7C of double-byte characters are not separators.
      {"\x95\x5C\x83\x7C", "\x95\x5C\x83\x7C"},
      {"\x95\x5C/x", "\x95\x5C_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeriveFolderName(c.name), c.folder);
  }
}

TEST(UpdateApsysTest, ModulesStayInAfterOrderAndOverwriteKeepsTheLock) {
  UpdateApsys apsys;
  for (uint32_t after : {3u, 1u, 2u}) {
    UpdateModule module;
    module.file_name = "m" + std::to_string(after);
    module.target = V(after - 1);
    module.after = V(after);
    apsys.PutModule(module);
  }
  ASSERT_EQ(apsys.modules.size(), 3u);
  EXPECT_EQ(apsys.modules[0].file_name, "m1");
  EXPECT_EQ(apsys.modules[1].file_name, "m2");
  EXPECT_EQ(apsys.modules[2].file_name, "m3");

  apsys.modules[1].locked = true;
  UpdateModule replacement;
  replacement.file_name = "new2";
  replacement.target = V(0, 5);
  replacement.after = V(2);
  replacement.notation = 1;
  replacement.division = 3;
  apsys.PutModule(replacement);
  ASSERT_EQ(apsys.modules.size(), 3u);
  EXPECT_EQ(apsys.modules[1].file_name, "new2");
  EXPECT_EQ(apsys.modules[1].target, V(0, 5));
  EXPECT_EQ(apsys.modules[1].notation, 1);
  EXPECT_TRUE(apsys.modules[1].locked);

  // Low words count below high words: (1, 0xFFFFFFFF) sorts before (2, 0).
  UpdateModule low_word;
  low_word.file_name = "lw";
  low_word.after = V(1, 0xFFFFFFFF);
  apsys.PutModule(low_word);
  EXPECT_EQ(apsys.modules[1].file_name, "lw");

  EXPECT_EQ(apsys.FindByFile("NEW2"), &apsys.modules[2]);
  EXPECT_TRUE(apsys.RemoveModule("Lw"));
  EXPECT_FALSE(apsys.RemoveModule("lw"));
}

TEST(UpdateApsysTest, ApplicableModuleIsTheFirstWithTargetUpToBelowAfter) {
  UpdateApsys apsys;
  auto put = [&](uint32_t target, uint32_t after, const char* name) {
    UpdateModule module;
    module.file_name = name;
    module.target = V(target);
    module.after = V(after);
    apsys.PutModule(module);
  };
  put(1, 2, "A");
  put(2, 4, "B");
  put(3, 5, "C");
  struct Case {
    uint32_t installed;
    const char* module;
  } cases[] = {{0, nullptr}, {1, "A"}, {2, "B"}, {3, "B"}, {4, "C"}, {5, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    const UpdateModule* found = apsys.FindApplicable(V(c.installed));
    if (c.module == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->file_name, c.module);
    }
  }
}

TEST(FileStatusRecordTest, WireLayout) {
  FileStatusRecord record;
  record.creation_time = -2;
  record.modification_time = 0x01020304;
  record.access_time = 7;
  record.size = 0x7FFFFFFF;
  record.attributes = kFileAttributeArchive | kFileAttributeReadOnly;
  record.full_path = "/srv/Update/CAD/\x95\x5C.exe";
  uint8_t bytes[kFileStatusRecordSize];
  std::memset(bytes, 0xAA, sizeof bytes);
  ASSERT_TRUE(record.Encode(bytes));
  EXPECT_EQ(GetU32(bytes + 0), 0xFFFFFFFEu);
  EXPECT_EQ(GetU32(bytes + 4), 0x01020304u);
  EXPECT_EQ(GetU32(bytes + 8), 7u);
  EXPECT_EQ(GetU32(bytes + 12), 0x7FFFFFFFu);
  EXPECT_EQ(bytes[16], 0x21);
  EXPECT_EQ(bytes[17], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 18)), record.full_path);
  EXPECT_EQ(bytes[278], 0);
  EXPECT_EQ(bytes[279], 0);
  FileStatusRecord decoded;
  ASSERT_TRUE(FileStatusRecord::Decode(bytes, &decoded));
  EXPECT_EQ(decoded, record);

  record.full_path = std::string(260, 'p');  // no room for the terminator
  EXPECT_FALSE(record.Encode(bytes));
}

TEST_F(StoreFixture, FileStatusMapsTheLinuxMode) {
  const std::string path = Source("status.bin", std::string(1234, 'x'));
  FileStatusRecord status;
  ASSERT_TRUE(ReadFileStatus(path, &status));
  EXPECT_EQ(status.size, 1234);
  EXPECT_EQ(status.attributes, kFileAttributeArchive);
  EXPECT_EQ(status.full_path, path);
  EXPECT_GT(status.modification_time, 1500000000);

  chmod(path.c_str(), 0444);
  ASSERT_TRUE(ReadFileStatus(path, &status));
  EXPECT_EQ(status.attributes, kFileAttributeArchive | kFileAttributeReadOnly);

  EXPECT_FALSE(ReadFileStatus(root_ + "/incoming", &status));  // a folder
  EXPECT_FALSE(ReadFileStatus(root_ + "/missing", &status));

  // Larger than the signed 32-bit size field: refused, never cut.
  const std::string big = root_ + "/incoming/big.bin";
  ASSERT_EQ(truncate(Source("big.bin").c_str(), 0x80000000LL), 0);
  EXPECT_FALSE(ReadFileStatus(big, &status));
  EXPECT_EQ(platform::LastSystemError(), kErrorFileTooLarge);
}

TEST_F(StoreFixture, SavedFileLoadsBackTheSameStore) {
  UpdateStore store(update_folder_, info_path_);
  ASSERT_EQ(store.AppendUpdate(Fields("CAD/CAM", Source("c2.exe"), V(1), V(2)), {}).code,
            0u);
  AppendUpdateFields styled = Fields("CAD/CAM", Source("c1.exe"), V(0, 7), V(1, 9));
  styled.notation = 1;
  styled.division = 3;
  ASSERT_EQ(store.AppendUpdate(styled, {}).code, 0u);
  ASSERT_EQ(
      store
          .AppendUpdate(
              Fields("\x90\xBB\x90\x7D", Source("z.exe"), V(0), V(0xFFFFFFFF, 1)), {})
          .code,
      0u);

  UpdateStore loaded;
  loaded.Load(info_path_);
  EXPECT_EQ(loaded.update_folder(), update_folder_);
  EXPECT_EQ(Listing(loaded), Listing(store));
  EXPECT_EQ(Listing(loaded), "CAD/CAM[CAD_CAM] c1.exe:1 c2.exe:2;\x90\xBB\x90\x7D[" +
                                 std::string("\x90\xBB\x90\x7D") + "] z.exe:4294967295;");
  const UpdateModule& first = loaded.apsys_list()[0].modules[0];
  EXPECT_EQ(first.target, V(0, 7));
  EXPECT_EQ(first.after, V(1, 9));
  EXPECT_EQ(first.notation, 1);
  EXPECT_EQ(first.division, 3);
  EXPECT_EQ(first.file_status.full_path, update_folder_ + "CAD_CAM/c1.exe");
  // Access times move with every read on some mounts; the rest must match.
  FileStatusRecord registered = store.apsys_list()[0].modules[0].file_status;
  registered.access_time = first.file_status.access_time;
  EXPECT_EQ(first.file_status, registered);
  // Nothing but the definition file is left beside the folders.
  EXPECT_FALSE(fs::exists(info_path_ + ".new"));
}

// Two systems never lose each other's module files to a shared folder: a new system
// whose derived folder is taken gets another, and a definition file that gives two
// systems one folder (written by hand or by an earlier version) keeps both systems'
// files through a load, a save and the next load.
TEST_F(StoreFixture, SystemsInOneFolderKeepEachOthersModules) {
  {
    UpdateStore store(update_folder_, info_path_);
    ASSERT_EQ(
        store.AppendUpdate(Fields("CAD/CAM", Source("same.exe", "one"), V(1), V(2)), {})
            .code,
        0u);
    ASSERT_EQ(
        store.AppendUpdate(Fields("CAD:CAM", Source("same.exe", "two"), V(1), V(2)), {})
            .code,
        0u);
    ASSERT_EQ(
        store.AppendUpdate(Fields("cad_cam_2", Source("x.exe"), V(1), V(2)), {}).code,
        0u);
    EXPECT_EQ(Listing(store),
              "CAD/CAM[CAD_CAM] same.exe:2;CAD:CAM[CAD_CAM_2] same.exe:2;"
              "cad_cam_2[cad_cam_2_2] x.exe:2;");
    UpdateStore loaded;
    loaded.Load(info_path_);
    EXPECT_EQ(Listing(loaded), Listing(store));
  }
  std::string text;
  ASSERT_TRUE(platform::ReadWholeFile(update_folder_ + "CAD_CAM/same.exe", &text));
  EXPECT_EQ(text, "one");

  fs::remove_all(update_folder_);
  WriteText(update_folder_ + "SHARED/a.exe", "a");
  WriteText(update_folder_ + "SHARED/b.exe", "b");
  WriteText(info_path_,
            "[APSYS]\nCOUNT=2\n"
            "[APSYS1]\nNAME=ALPHA\nDIR=SHARED\nUPDATECOUNT=1\n"
            "[APSYS1_UPDATE1]\nFILE=a.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=1\n"
            "AFTVERLS=0\n"
            "[APSYS2]\nNAME=BETA\nDIR=SHARED\nUPDATECOUNT=1\n"
            "[APSYS2_UPDATE1]\nFILE=b.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=1\n"
            "AFTVERLS=0\n");
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    UpdateStore store;
    store.Load(info_path_);
    EXPECT_EQ(Listing(store), "ALPHA[SHARED] a.exe:1;BETA[SHARED] b.exe:1;");
    EXPECT_TRUE(fs::exists(update_folder_ + "SHARED/a.exe"));
    EXPECT_TRUE(fs::exists(update_folder_ + "SHARED/b.exe"));
    ASSERT_TRUE(store.Save());
  }
}

TEST_F(StoreFixture, LoadLeavesOutWhatItCannotUse) {
  WriteText(update_folder_ + "CAD/good.exe", "g");
  WriteText(update_folder_ + "CAD/other.exe", "o");
  WriteText(update_folder_ + "outside.exe", "x");
  WriteText(root_ + "/data/secret", "s");
  const std::string long_name(64, 'N');
  WriteText(info_path_,
            "[APSYS]\nCOUNT=4294967295\n"
            "[APSYS1]\nNAME=CAD\nDIR=CAD\nUPDATECOUNT=9\n"
            "[APSYS1_UPDATE1]\nFILE=good.exe\nTGTVERMS=1\nTGTVERLS=0\n"
            "AFTVERMS=4294967298\nAFTVERLS=0\n"  // modulo 2^32: 2
            "[APSYS1_UPDATE2]\nFILE=gone.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=5\n"
            "AFTVERLS=0\n"
            "[APSYS1_UPDATE3]\nFILE=../outside.exe\nTGTVERMS=0\nTGTVERLS=0\n"
            "AFTVERMS=6\nAFTVERLS=0\n"
            "[APSYS1_UPDATE4]\nFILE=other.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=7\n"
            "[APSYS1_UPDATE5]\nFILE=..\\..\\secret\nTGTVERMS=0\nTGTVERLS=0\n"
            "AFTVERMS=8\nAFTVERLS=0\n"
            "[APSYS1_UPDATE9]\nFILE=other.exe\nTGTVERMS=0\nTGTVERLS=1\nAFTVERMS=0\n"
            "AFTVERLS=9\nVERNOTATION=257\n"
            "[APSYS2]\nNAME=\nDIR=X\n"
            "[APSYS3]\nNAME=" +
                long_name +
                "\n"
                "[APSYS4]\nNAME=Escaper\nDIR=..\nUPDATECOUNT=1\n"
                "[APSYS4_UPDATE1]\nFILE=secret\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=1\n"
                "AFTVERLS=0\n");
  UpdateStore store;
  store.Load(info_path_);  // a huge COUNT must not make the load walk for ever
  EXPECT_EQ(Listing(store), "CAD[CAD] other.exe:0 good.exe:2;Escaper[Escaper];");
  const UpdateModule& other = store.apsys_list()[0].modules[0];
  EXPECT_EQ(other.notation, 1);  // 257: low byte
  EXPECT_EQ(other.division, kDefaultDivision);
  EXPECT_EQ(other.after, V(0, 9));

  // The next save writes what was loaded, and only that.
  ASSERT_TRUE(store.Save());
  UpdateStore reloaded;
  reloaded.Load(info_path_);
  EXPECT_EQ(Listing(reloaded), Listing(store));
  EXPECT_EQ(platform::GetProfileText(info_path_, "APSYS", "COUNT", "", 1024), "2");
  EXPECT_EQ(platform::GetProfileText(info_path_, "APSYS1", "UPDATECOUNT", "", 1024), "2");
}

// Loads the store in a child process running as an unprivileged user, where file
// permissions apply even when the test runs as root; returns the module files it kept,
// or "failed".
std::string LoadAsUnprivilegedUser(const std::string& info_path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
    UpdateStore store;
    store.Load(info_path);
    std::string kept;
    for (const UpdateApsys& apsys : store.apsys_list()) {
      for (const UpdateModule& module : apsys.modules) kept += module.file_name + ";";
    }
    if (write(pipe_fds[1], kept.data(), kept.size()) < 0) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string kept;
  char chunk[256];
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) kept.append(chunk, got);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kept : "failed";
}

TEST_F(StoreFixture, ModuleFilesThatCannotBeOpenedAreLeftOutWithAnEvent) {
  WriteText(update_folder_ + "CAD/good.exe", "g");
  WriteText(update_folder_ + "CAD/locked.exe", "l");
  chmod((update_folder_ + "CAD/locked.exe").c_str(), 0);
  ASSERT_EQ(mkfifo((update_folder_ + "CAD/fifo.exe").c_str(), 0666), 0);
  fs::create_directories(update_folder_ + "CAD/folder.exe");
  std::string text = "[APSYS]\nCOUNT=1\n[APSYS1]\nNAME=CAD\nDIR=CAD\nUPDATECOUNT=5\n";
  const char* files[] = {"good.exe", "locked.exe", "fifo.exe", "folder.exe", "gone.exe"};
  for (int j = 0; j < 5; ++j) {
    text += "[APSYS1_UPDATE" + std::to_string(j + 1) + "]\nFILE=" + files[j] +
            "\nTGTVERMS=" + std::to_string(j) +
            "\nTGTVERLS=0\nAFTVERMS=" + std::to_string(j + 1) + "\nAFTVERLS=0\n";
  }
  WriteText(info_path_, text);
  // The directories must be open to the unprivileged user; the module file is not.
  for (std::string folder = update_folder_ + "CAD"; folder.size() > 1;
       folder = fs::path(folder).parent_path().string()) {
    chmod(folder.c_str(), 0755);
    if (folder == root_) break;
  }

  // An unreadable file is left out even though it exists.
  EXPECT_EQ(LoadAsUnprivilegedUser(info_path_), "good.exe;");

  // A pipe (which would block the reader), a folder and a missing file are left out
  // as well, each with a warning event naming it.
  UpdateStore store;
  store.Load(info_path_);
  if (geteuid() == 0) {
    EXPECT_EQ(Listing(store), "CAD[CAD] good.exe:1 locked.exe:2;");
  } else {
    EXPECT_EQ(Listing(store), "CAD[CAD] good.exe:1;");
  }
  const std::string log = ReadText(root_ + "/log/debug.log");
  for (const char* skipped : {"fifo.exe", "folder.exe", "gone.exe"}) {
    EXPECT_NE(log.find(update_folder_ + "CAD/" + skipped), std::string::npos)
        << skipped << "\n"
        << log;
  }
  EXPECT_EQ(log.find("good.exe"), std::string::npos) << log;
}

TEST_F(StoreFixture, MissingOrOddCountsLoadNothing) {
  UpdateStore store;
  store.Load(info_path_);  // no file
  EXPECT_TRUE(store.apsys_list().empty());
  for (const char* count : {"", "x", "-1", " ", "x1"}) {
    SCOPED_TRACE(count);
    WriteText(info_path_, std::string("[APSYS]\nCOUNT=") + count +
                              "\n[APSYS1]\nNAME=CAD\nUPDATECOUNT=0\n");
    store.Load(info_path_);
    EXPECT_TRUE(store.apsys_list().empty());
  }
}

TEST_F(StoreFixture, SparseSectionNumbersUnderHugeCountsLoadInNumberOrder) {
  // A damaged file may claim huge counts and number its sections far apart. The load
  // keeps every section up to its count, in number order, and does not walk the
  // numbers in between (tens of millions of them here: that took a minute).
  for (const char* file : {"a1.exe", "a7.exe", "a60m.exe", "c.exe", "z.exe"}) {
    WriteText(update_folder_ + "F/" + file, file);
  }
  const std::string systems =
      "[APSYS50000000]\nNAME=Z\nDIR=F\nUPDATECOUNT=1\n"
      "[APSYS50000000_UPDATE1]\nFILE=z.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=1\n"
      "AFTVERLS=0\n"
      "[APSYS3]\nNAME=C\nDIR=F\nUPDATECOUNT=1\n"
      "[APSYS3_UPDATE1]\nFILE=c.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=1\nAFTVERLS=0\n"
      "[APSYS1]\nNAME=A\nDIR=F\nUPDATECOUNT=999999999\n"
      "[APSYS1_UPDATE60000000]\nFILE=a60m.exe\nTGTVERMS=7\nTGTVERLS=0\nAFTVERMS=8\n"
      "AFTVERLS=0\n"
      "[APSYS1_UPDATE7]\nFILE=a7.exe\nTGTVERMS=1\nTGTVERLS=0\nAFTVERMS=7\n"
      "AFTVERLS=0\n"
      "[APSYS1_UPDATE1]\nFILE=a1.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=1\n"
      "AFTVERLS=0\n"
      // Not the spelling of a section number: never visited.
      "[APSYS02]\nNAME=Y\nDIR=F\nUPDATECOUNT=0\n"
      "[APSYS1_UPDATE0]\nFILE=z.exe\nTGTVERMS=0\nTGTVERLS=0\nAFTVERMS=9\n"
      "AFTVERLS=0\n";
  const struct {
    const char* count;
    const char* listing;
  } cases[] = {
      {"999999999", "A[F] a1.exe:1 a7.exe:7 a60m.exe:8;C[F] c.exe:1;Z[F] z.exe:1;"},
      {"49999999", "A[F] a1.exe:1 a7.exe:7 a60m.exe:8;C[F] c.exe:1;"},
      {"2", "A[F] a1.exe:1 a7.exe:7 a60m.exe:8;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    WriteText(info_path_, std::string("[APSYS]\nCOUNT=") + c.count + "\n" + systems);
    UpdateStore store;
    store.Load(info_path_);
    EXPECT_EQ(Listing(store), c.listing);
  }
}

TEST_F(StoreFixture, NumbersWithTrailingCharactersReadTheirLeadingDigits) {
  // A version word read as 0 would make the module apply to every older version.
  WriteText(update_folder_ + "CAD/m.exe", "m");
  WriteText(info_path_,
            "[APSYS]\nCOUNT=1st\n"
            "[APSYS1]\nNAME=CAD\nDIR=CAD\nUPDATECOUNT=1 module\n"
            "[APSYS1_UPDATE1]\nFILE=m.exe\nTGTVERMS=12abc\nTGTVERLS=3;\n"
            "AFTVERMS=13.0\nAFTVERLS=0x\nVERNOTATION=2nd\nVERDIVISION=x\n");
  UpdateStore store;
  store.Load(info_path_);
  ASSERT_EQ(Listing(store), "CAD[CAD] m.exe:13;");
  const UpdateModule& module = store.apsys_list()[0].modules[0];
  EXPECT_EQ(module.target, V(12, 3));
  EXPECT_EQ(module.after, V(13, 0));
  EXPECT_EQ(module.notation, 2);
  EXPECT_EQ(module.division, 0);
  EXPECT_FALSE(store.HasApplicable("CAD", V(11, 0xFFFFFFFF)));
  EXPECT_TRUE(store.HasApplicable("CAD", V(12, 3)));
}

TEST_F(StoreFixture, AppendAnswers) {
  UpdateStore store(update_folder_, info_path_);
  const std::string a = Source("a.exe", "first");
  // after <= target
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", a, V(1), V(1)), {}).code,
            kErrUpdateVersionTooLow);
  EXPECT_TRUE(store.apsys_list().empty());
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", a, V(1), V(1, 1)), {}), (ErrorPair{0, 0}));
  // Same after version: 7001 without overwrite; overwrite replaces file and target.
  const std::string b = Source("b.exe", "second");
  EXPECT_EQ(store.AppendUpdate(Fields("cad", b, V(0), V(1, 1)), {}).code,
            kErrUpdateExists);
  EXPECT_EQ(store.AppendUpdate(Fields("cad", b, V(0), V(1, 1), true), {}).code, 0u);
  EXPECT_EQ(Listing(store), "CAD[CAD] b.exe:1;");
  EXPECT_EQ(store.apsys_list()[0].modules[0].target, V(0));
  EXPECT_EQ(store.apsys_list()[0].modules[0].file_status.size, 6);
  // One file name cannot serve two modules.
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", Source("B.EXE"), V(0), V(5)), {}),
            (ErrorPair{kErrCopyFile, 183}));
  // A locked module cannot be replaced.
  store.SetLocked("CAD", V(1, 1), true);
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", b, V(0), V(1, 1), true), {}).code,
            kErrUpdateLocked);
  // A source path without a file name.
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", root_ + "/incoming/", V(0), V(9)), {}).code,
            kErrOpenFile);
  // Names that would not read back from the definition file unchanged.
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", Source("trail.exe "), V(0), V(9)), {}),
            (ErrorPair{kErrOpenFile, 123}));
  EXPECT_EQ(store.AppendUpdate(Fields("\"CAD\"", a, V(0), V(9)), {}),
            (ErrorPair{kErrOpenFile, 123}));
  EXPECT_EQ(Listing(store), "CAD[CAD] b.exe:1;");
}

TEST_F(StoreFixture, FailedAppendLeavesNothingHalfRegistered) {
  UpdateStore store(update_folder_, info_path_);
  ASSERT_EQ(store.AppendUpdate(Fields("CAD", Source("a.exe"), V(0), V(1)), {}).code, 0u);
  const std::string saved = ReadText(info_path_);

  // A source that cannot be read: the copy fails, the new system leaves again and the
  // definition file is not touched.
  const ErrorPair missing =
      store.AppendUpdate(Fields("CAM", root_ + "/incoming/none.exe", V(0), V(1)), {});
  EXPECT_EQ(missing, (ErrorPair{kErrCopyFile, 2}));
  EXPECT_EQ(Listing(store), "CAD[CAD] a.exe:1;");
  EXPECT_EQ(ReadText(info_path_), saved);

  // Too large for the records: refused before anything is copied.
  const std::string big = Source("big.exe");
  ASSERT_EQ(truncate(big.c_str(), 0x80000000LL), 0);
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", big, V(1), V(2)), {}),
            (ErrorPair{kErrCopyFile, kErrorFileTooLarge}));
  EXPECT_FALSE(fs::exists(update_folder_ + "CAD/big.exe"));

  // A failed copy over an existing module file puts the old file back.
  FileCalls failing;
  failing.pause = [](uint32_t) {};
  failing.copy_file = [](std::string_view, std::string_view, bool) {
    platform::SetLastSystemError(112);
    return false;
  };
  {
    ScopedFileCallsForTesting scoped(failing);
    EXPECT_EQ(store.AppendUpdate(
                  Fields("CAD", Source("a.exe", "replacement"), V(0), V(1), true), {}),
              (ErrorPair{kErrCopyFile, 112}));
  }
  EXPECT_EQ(ReadText(update_folder_ + "CAD/a.exe"), "module");
  EXPECT_EQ(fs::directory_iterator(update_folder_ + "CAD")->path().filename(), "a.exe");
  EXPECT_EQ(ReadText(info_path_), saved);
}

TEST_F(StoreFixture, RemoveAnswersAndTheLastModuleTakesItsSystem) {
  UpdateStore store(update_folder_, info_path_);
  ASSERT_EQ(store.AppendUpdate(Fields("A/B", Source("one.exe"), V(0), V(1)), {}).code,
            0u);
  ASSERT_EQ(store.AppendUpdate(Fields("A/B", Source("two.exe"), V(1), V(2)), {}).code,
            0u);
  ASSERT_EQ(store.AppendUpdate(Fields("keep", Source("k.exe"), V(1), V(2)), {}).code, 0u);

  EXPECT_EQ(store.RemoveUpdate("nobody", "one.exe", {}).code, kErrUpdateNotRegistered);
  EXPECT_EQ(store.RemoveUpdate("A/B", "three.exe", {}).code, kErrUpdateNotRegistered);
  store.SetLocked("a/b", V(1), true);
  EXPECT_EQ(store.RemoveUpdate("a/b", "ONE.EXE", {}).code, kErrUpdateLocked);
  store.SetLocked("a/b", V(1), false);

  // A file that cannot be deleted keeps its module.
  FileCalls failing;
  failing.pause = [](uint32_t) {};
  failing.remove_file = [](std::string_view) {
    platform::SetLastSystemError(5);
    return false;
  };
  const std::string saved = ReadText(info_path_);
  {
    ScopedFileCallsForTesting scoped(failing);
    EXPECT_EQ(store.RemoveUpdate("A/B", "one.exe", {}), (ErrorPair{kErrDeleteFile, 5}));
  }
  EXPECT_EQ(Listing(store), "A/B[A_B] one.exe:1 two.exe:2;keep[keep] k.exe:2;");
  EXPECT_EQ(ReadText(info_path_), saved);

  EXPECT_EQ(store.RemoveUpdate("A/B", "one.exe", {}).code, 0u);
  EXPECT_FALSE(fs::exists(update_folder_ + "A_B/one.exe"));
  // A file already gone counts as deleted.
  fs::remove(update_folder_ + "A_B/two.exe");
  EXPECT_EQ(store.RemoveUpdate("A/B", "two.exe", {}).code, 0u);
  EXPECT_EQ(Listing(store), "keep[keep] k.exe:2;");
  EXPECT_TRUE(fs::is_directory(update_folder_ + "A_B"));
  EXPECT_EQ(platform::GetProfileSectionNames(info_path_),
            (std::vector<std::string>{"APSYS", "APSYS1", "APSYS1_UPDATE1"}));
  EXPECT_EQ(platform::GetProfileText(info_path_, "APSYS1", "NAME", "", 1024), "keep");
}

TEST_F(StoreFixture, RemoveSavesTheDefinitionFileBeforeDeletingTheModuleFile) {
  UpdateStore store(update_folder_, info_path_);
  ASSERT_EQ(store.AppendUpdate(Fields("CAD", Source("one.exe"), V(0), V(1)), {}).code,
            0u);
  ASSERT_EQ(store.AppendUpdate(Fields("CAM", Source("solo.exe"), V(0), V(1)), {}).code,
            0u);
  // What the definition file lists at the moment each module file is deleted: a stop
  // right then must not leave a listed module without its file.
  std::vector<std::string> listed_at_delete;
  FileCalls observing;
  observing.pause = [](uint32_t) {};
  bool loading = false;
  observing.remove_file = [&](std::string_view path) {
    // Loading tidies the update folder through the same calls: the observing load
    // must leave the folder alone, so its deletions are only pretended.
    if (loading) return true;
    loading = true;
    UpdateStore on_disk;
    on_disk.Load(info_path_);
    loading = false;
    listed_at_delete.push_back(Listing(on_disk));
    return fs::remove(std::string(path));
  };
  ScopedFileCallsForTesting scoped(observing);
  EXPECT_EQ(store.RemoveUpdate("CAD", "one.exe", {}).code, 0u);
  EXPECT_EQ(store.RemoveUpdate("CAM", "solo.exe", {}).code, 0u);
  EXPECT_EQ(listed_at_delete, (std::vector<std::string>{"CAM[CAM] solo.exe:1;", ""}));
  EXPECT_FALSE(fs::exists(update_folder_ + "CAD/one.exe"));
  EXPECT_FALSE(fs::exists(update_folder_ + "CAM/solo.exe"));
}

TEST_F(StoreFixture, SettleRunsAfterTheNameCheckAndBeforeTheLockCheck) {
  UpdateStore store(update_folder_, info_path_);
  const std::string a = Source("a.exe");
  ASSERT_EQ(store.AppendUpdate(Fields("CAD", a, V(0), V(1)), {}).code, 0u);
  store.SetLocked("CAD", V(1), true);
  int settled = 0;
  // The settle step unlocks (as a discarded download would): the overwrite goes on.
  auto unlock = [&] {
    ++settled;
    store.SetLocked("CAD", V(1), false);
  };
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", a, V(0), V(1), true), unlock).code, 0u);
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", root_ + "/", V(0), V(1), true), unlock).code,
            kErrOpenFile);
  EXPECT_EQ(store.AppendUpdate(Fields("CAD", a, V(2), V(1), true), unlock).code,
            kErrUpdateVersionTooLow);
  EXPECT_EQ(settled, 1);
  store.SetLocked("CAD", V(1), true);
  EXPECT_EQ(store.RemoveUpdate("CAD", "a.exe", unlock).code, 0u);
  EXPECT_EQ(store.RemoveUpdate("CAD", "a.exe", unlock).code, kErrUpdateNotRegistered);
  EXPECT_EQ(settled, 2);
}

TEST_F(StoreFixture, DefinitionFileReadsBackWithAnIndependentIniReader) {
  if (std::system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  UpdateStore store(update_folder_, info_path_);
  const std::string name = "\x90\xBB\x90\x7D CAD";  // "製図 CAD" in CP932
  AppendUpdateFields fields =
      Fields(name, Source("\x83\x41.exe"), V(0x30004, 1), V(0x30005, 0xFFFFFFFF));
  fields.notation = 1;
  fields.division = 3;
  ASSERT_EQ(store.AppendUpdate(fields, {}).code, 0u);
  ASSERT_EQ(store.AppendUpdate(Fields("b", Source("b.exe"), V(0), V(1)), {}).code, 0u);

  const std::string script = root_ + "/read.py";
  WriteText(script,
            "import configparser, sys\n"
            "p = configparser.ConfigParser(interpolation=None)\n"
            "p.optionxform = str\n"
            "p.read(sys.argv[1], encoding='cp932')\n"
            "out = []\n"
            "for s in p.sections():\n"
            "    for k, v in p.items(s):\n"
            "        out.append(s + '.' + k + '=' + v)\n"
            "sys.stdout.buffer.write('\\n'.join(out).encode('cp932'))\n");
  const std::string output = root_ + "/out.txt";
  ASSERT_EQ(
      std::system(("python3 " + script + " " + info_path_ + " > " + output).c_str()), 0);
  // SHA-256 of "module", the sources' content.
  const std::string kModuleDigest =
      "120970d812836f19888625587a4606a5ad23cef31c8684e601771552548fc6b9";
  const std::string expected =
      "APSYS.COUNT=2\n"
      "APSYS1.NAME=" +
      name +
      "\n"
      "APSYS1.DIR=" +
      name +
      "\n"
      "APSYS1.UPDATECOUNT=1\n"
      "APSYS1_UPDATE1.FILE=\x83\x41.exe\n"
      "APSYS1_UPDATE1.TGTVERMS=196612\n"
      "APSYS1_UPDATE1.TGTVERLS=1\n"
      "APSYS1_UPDATE1.AFTVERMS=196613\n"
      "APSYS1_UPDATE1.AFTVERLS=4294967295\n"
      "APSYS1_UPDATE1.VERNOTATION=1\n"
      "APSYS1_UPDATE1.VERDIVISION=3\n"
      "APSYS1_UPDATE1.SHA256=" +
      kModuleDigest +
      "\n"
      "APSYS2.NAME=b\n"
      "APSYS2.DIR=b\n"
      "APSYS2.UPDATECOUNT=1\n"
      "APSYS2_UPDATE1.FILE=b.exe\n"
      "APSYS2_UPDATE1.TGTVERMS=0\n"
      "APSYS2_UPDATE1.TGTVERLS=0\n"
      "APSYS2_UPDATE1.AFTVERMS=1\n"
      "APSYS2_UPDATE1.AFTVERLS=0\n"
      "APSYS2_UPDATE1.VERNOTATION=3\n"
      "APSYS2_UPDATE1.VERDIVISION=4\n"
      "APSYS2_UPDATE1.SHA256=" +
      kModuleDigest;
  EXPECT_EQ(ReadText(output), expected);
}

TEST_F(StoreFixture, StateDumpShowsSystemsAndModules) {
  UpdateStore store(update_folder_, info_path_);
  AppendUpdateFields fields = Fields("CAD", Source("a.exe"), V(0x30004, 1), V(0x30005));
  fields.notation = 1;
  fields.division = 3;
  ASSERT_EQ(store.AppendUpdate(fields, {}).code, 0u);
  store.SetLocked("CAD", V(0x30005), true);
  std::vector<std::string> lines;
  store.Dump(
      DumpWriter([&](std::string_view line) { lines.push_back(cp932::ToUtf8(line)); }));
  const std::vector<std::string> expected = {
      "────────────",
      "アップデートモジュール管理情報",
      "　├ アプリケーションシステム数：1",
      "　────────────",
      "　アプリケーションシステム情報",
      "　　├ アプリケーションシステム名：CAD",
      "　　├ ディレクトリ名：CAD",
      "　　├ アップデートモジュール数：1",
      "　　────────────",
      "　　アップデートモジュール情報",
      "　　　├ ファイル名：a.exe",
      "　　　├ 対象バージョン(上位)：0x00030004",
      "　　　├ 対象バージョン(下位)：0x00000001",
      "　　　├ アップデート後バージョン(上位)：0x00030005",
      "　　　├ アップデート後バージョン(下位)：0x00000000",
      "　　　├ バージョン表記方法：1",
      "　　　├ バージョン表記階層：3",
      "　　　├ ロック中フラグ：1",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(StoreFixture, OverwriteKeepsTheRegisteredFileInPlaceUntilTheNewOneIsThere) {
  UpdateStore store(update_folder_, info_path_);
  ASSERT_EQ(store.AppendUpdate(Fields("CAD", Source("a.exe", "first"), V(1), V(2)), {}),
            (ErrorPair{0, 0}));
  const std::string registered = update_folder_ + "CAD/a.exe";
  // What a kill at the moment of the copy would leave under the registered name.
  std::optional<std::string> at_copy;
  FileCalls calls;
  calls.pause = [](uint32_t) {};
  calls.copy_file = [&](std::string_view from, std::string_view to, bool fail) {
    if (to == registered) at_copy = fs::exists(registered) ? ReadText(registered) : "";
    return platform::CopyFile(from, to, fail);
  };
  {
    ScopedFileCallsForTesting watch(calls);
    const std::string newer = root_ + "/incoming/new/a.exe";
    WriteText(newer, "second");
    ASSERT_EQ(store.AppendUpdate(Fields("CAD", newer, V(1), V(2), true), {}),
              (ErrorPair{0, 0}));
  }
  ASSERT_TRUE(at_copy);
  EXPECT_EQ(*at_copy, "first");
  EXPECT_EQ(ReadText(registered), "second");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(update_folder_ + "CAD")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"a.exe"});
}

TEST_F(StoreFixture, LoadFinishesWhatAKilledServerLeft) {
  {
    UpdateStore store(update_folder_, info_path_);
    ASSERT_EQ(
        store.AppendUpdate(Fields("CAD", Source("a.exe", "first"), V(1), V(2)), {}).code,
        0u);
    ASSERT_EQ(
        store.AppendUpdate(Fields("KRN", Source("k.exe", "krn"), V(1), V(3)), {}).code,
        0u);
  }
  // A killed overwrite of an earlier version: the registered file sits in a lone
  // backup (two of them: the newest counts).
  fs::rename(update_folder_ + "CAD/a.exe", update_folder_ + "CAD/a-250102_090000.bak");
  WriteText(update_folder_ + "CAD/a-250101_090000.bak", "older");
  WriteText(update_folder_ + "CAD/.a.exe.0badf00d", "partial");
  // A killed replacement after its rename: the backup is stale.
  WriteText(update_folder_ + "KRN/k-250101_090000.bak", "stale");
  // A killed copy of a module that never got registered, an append whose copy was
  // done but never recorded, and killed saves.
  WriteText(update_folder_ + "KRN/.big.exe.12345678", std::string(4096, 'x'));
  WriteText(update_folder_ + "KRN/unrecorded.exe", "copied, not acknowledged");
  WriteText(update_folder_ + "GONE/old.exe", "of a system removed earlier");
  WriteText(update_folder_ + ".UpdateInfo.ini.deadbeef", "[APSYS]\n");
  WriteText(update_folder_ + "UpdateInfo.ini.new", "[APSYS]\n");
  WriteText(update_folder_ + "UpdateInfo.ini.new.C23rWl", "[APSYS]\n");

  UpdateStore loaded;
  loaded.Load(info_path_);
  EXPECT_EQ(Listing(loaded), "CAD[CAD] a.exe:2;KRN[KRN] k.exe:3;");
  EXPECT_EQ(ReadText(update_folder_ + "CAD/a.exe"), "first");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(update_folder_)) {
    left.push_back(entry.path().string().substr(update_folder_.size()));
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"CAD", "CAD/a.exe", "GONE", "KRN",
                                            "KRN/k.exe", "UpdateInfo.ini"}));
}

TEST_F(StoreFixture, DigestsAreKeptWithTheModulesAndComputedWhereMissing) {
  const std::string kAaa =
      "9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0";
  const std::string kBbb =
      "3e744b9dc39389baf0c5a0660589b8402f3dbb49b89b3e75f2c9355852a3c677";
  const std::string kOther =
      "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa";
  WriteText(update_folder_ + "CAD/a.exe", "aaa");
  WriteText(update_folder_ + "CAD/b.exe", "bbb");
  WriteText(update_folder_ + "CAD/c.exe", "aaa");
  // a.exe: a store written before digests were kept; b.exe: a digest that no longer
  // matches its file (kept, so that a download finds the change); c.exe: a value that
  // is no digest at all.
  const std::string digest_lines[] = {"", "SHA256=" + kOther + "\n", "SHA256=zz\n"};
  const char* files[] = {"a.exe", "b.exe", "c.exe"};
  std::string text = "[APSYS]\nCOUNT=1\n[APSYS1]\nNAME=CAD\nDIR=CAD\nUPDATECOUNT=3\n";
  for (int j = 0; j < 3; ++j) {
    text += "[APSYS1_UPDATE" + std::to_string(j + 1) + "]\nFILE=" + files[j] +
            "\nTGTVERMS=" + std::to_string(j) +
            "\nTGTVERLS=0\nAFTVERMS=" + std::to_string(j + 1) + "\nAFTVERLS=0\n" +
            digest_lines[j];
  }
  WriteText(info_path_, text);

  UpdateStore store;
  store.Load(info_path_);
  ASSERT_EQ(Listing(store), "CAD[CAD] a.exe:1 b.exe:2 c.exe:3;");
  const std::vector<UpdateModule>& modules = store.apsys_list()[0].modules;
  EXPECT_EQ(DigestHex(modules[0].sha256), kAaa);
  EXPECT_EQ(DigestHex(modules[1].sha256), kOther);
  EXPECT_EQ(DigestHex(modules[2].sha256), kAaa);

  // The computed digests were written back; a second load reads them.
  const std::string saved = ReadText(info_path_);
  EXPECT_NE(saved.find("SHA256=" + kAaa), std::string::npos) << saved;
  EXPECT_EQ(saved.find("SHA256=zz"), std::string::npos) << saved;
  WriteText(update_folder_ + "CAD/a.exe", "bbb");
  UpdateStore again;
  again.Load(info_path_);
  EXPECT_EQ(DigestHex(again.apsys_list()[0].modules[0].sha256), kAaa);

  // Registration takes the digest of the copy it made.
  ASSERT_EQ(
      store.AppendUpdate(Fields("CAD", Source("d.exe", "bbb"), V(3), V(4)), {}).code, 0u);
  EXPECT_EQ(DigestHex(store.FindApsys("CAD")->FindByFile("d.exe")->sha256), kBbb);
}

}  // namespace
}  // namespace orv
