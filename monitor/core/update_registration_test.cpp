// The update page's flows against the real server program in a fresh machine root,
// with the page's answers prepared by each test.
#include "monitor/core/update_registration.h"

#include <signal.h>

#include <QDir>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/test_support.h"
#include "utl/utl_test_support.h"

namespace orv::monitor {
namespace {

namespace fs = std::filesystem;
using utl::testing::UtlApi;

// SetUp writes these keys before starting the server: the install folder points at the build
// output, the data folder at this test's root, and the port at one picked free at run time.
constexpr char kServerKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer";
constexpr char kNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";

// The page as the flows see it: prepared answers in order (questions without a
// prepared answer get Cancel/No), every message and confirmation recorded, the server
// reached through the built library.
class ScriptedPage : public UpdateActions {
 public:
  // page_ is declared after api_ in the fixture, so it is destroyed first and never outlives the
  // API it points at.
  explicit ScriptedPage(UtlApi* api) : api_(api) {}

  // Only questions take an answer, front first; with the queue empty, a Yes/No question gets No
  // and any other question gets Cancel.
  std::deque<UpdateMessageAnswer> answers;
  // An empty queue answers true, so tests that prepare nothing get every update file confirmed.
  std::deque<bool> confirmations;
  std::vector<QString> messages;
  std::vector<UpdateConfirmation> confirmed;
  // Every path handed to AppendUpdate, kept so the overwrite test can check that the server only
  // ever saw the temporary copy.
  std::vector<std::string> appended_paths;

  UpdateMessageAnswer ShowMessage(const QString& text, UpdateMessageIcon icon,
                                  UpdateMessageButtons buttons) override {
    messages.push_back(text);
    // OK-only boxes are answered without touching the queue, so prepared answers stay aligned with
    // the questions, whatever errors are told in between.
    if (buttons == UpdateMessageButtons::kOk) return UpdateMessageAnswer::kOk;
    if (answers.empty()) {
      return buttons == UpdateMessageButtons::kYesNo ? UpdateMessageAnswer::kNo
                                                     : UpdateMessageAnswer::kCancel;
    }
    UpdateMessageAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool ConfirmUpdate(const UpdateConfirmation& confirmation) override {
    confirmed.push_back(confirmation);
    if (confirmations.empty()) return true;
    bool answer = confirmations.front();
    confirmations.pop_front();
    return answer;
  }
  uint32_t AppendUpdate(const std::string& path, bool overwrite) override {
    appended_paths.push_back(path);
    // The bool goes to the library as 1 or 0.
    return api_->ZUNQ_ServerAppendUpdate(path.c_str(), overwrite ? 1 : 0);
  }
  uint32_t RemoveUpdate(const std::string& apsys_name,
                        const std::string& file_name) override {
    return api_->ZUNQ_ServerRemoveUpdate(apsys_name.c_str(), file_name.c_str());
  }
  QString LastErrorMessage() override {
    // The library's message is CP932; it is converted to UTF-8 first, which is what
    // QString::fromStdString reads.
    return QString::fromStdString(cp932::ToUtf8(api_->LastMessage()));
  }

 private:
  UtlApi* api_;
};

class UpdateRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = UtlApi::Load();
    // When loading fails, dlerror carries the loader's reason into the failure output.
    ASSERT_NE(api_, nullptr) << dlerror();
    ASSERT_TRUE(api_->missing.empty());
    platform::RegistrySetText(kServerKey, "InstallDir", ORV_BUILD_DIR "/");
    platform::RegistrySetText(kServerKey, "DataDir", root_.path() + "/data/");
    platform::RegistrySetDword(kNetworkKey, "Port", orv::testing::PickFreePort());
    fs::create_directories(root_.path() + "/data");
    fs::create_directories(root_.path() + "/files");
    // The server starts last, after its registry settings and folders exist.
    ASSERT_EQ(api_->ZUNQ_ServerRun(), 0u) << api_->LastMessage();
    page_ = std::make_unique<ScriptedPage>(api_.get());
  }
  void TearDown() override {
    root_.Enter();
    // api_ is null when SetUp stopped before loading, so the guard keeps TearDown from
    // dereferencing it.
    if (api_) api_->ZUNQ_ServerTerminate(5000);
  }

  // A file in the test's folder of update programs.
  QString MakeFile(const std::string& name, const std::string& content = "program") {
    const std::string path = root_.path() + "/files/" + name;
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path) << content;
    return QString::fromStdString(path);
  }

  // Registered updates of `apsys`: file name and content of the stored module.
  std::vector<std::string> Registered(const char* apsys) {
    int32_t count = 0;
    UpdateModuleRecord* modules = nullptr;
    std::vector<std::string> names;
    // A failing call gives an empty list, the same as a system without updates.
    if (api_->ZUNQ_ServerGetApsysUpdateList(apsys, &count, &modules) != 0) return names;
    for (int32_t i = 0; i < count; ++i) names.emplace_back(modules[i].fileName);
    free(modules);
    return names;
  }

  std::string StoredContent(const std::string& apsys, const std::string& file) {
    // Searches the whole data tree by file name and returns the content of the first match; an
    // empty string when nothing matches.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path() + "/data")) {
      if (entry.path().filename() == file) {
        std::ifstream in(entry.path());
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return {};
  }

  // Nothing of the flows is left in the temporary folder.
  void ExpectNoTemporaryCopies() {
    const std::string temp = root_.path() + "/tmp";
    // A temporary folder that was never created counts as nothing left behind.
    if (!fs::exists(temp)) return;
    for (const auto& entry : fs::directory_iterator(temp)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }

  utl::testing::ScopedMachineRoot root_{"SRVPC"};
  std::unique_ptr<UtlApi> api_;
  std::unique_ptr<ScriptedPage> page_;
};

TEST_F(UpdateRegistrationTest, ConfirmationShowsWhatTheNameSays) {
  struct Case {
    const char* file;
    bool is_update;
    const char* apsys;
    const char* applicable;
    const char* updated;
  };
  const Case cases[] = {
      {"PALVEX3400UP3300.exe", true, "PALVEX", "3.3.0.0", "3.4.0.0"},
      {"PALVEX340UP330.exe", true, "PALVEX", "3.30", "3.40"},
      {"QAVR1020UP1010.exe", true, "Orvallineクライアント", "1.0.1.0", "1.0.2.0"},
      {"palvex3400UP3300.exe", false, "", "", ""},
      {"notes.txt", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    page_->messages.clear();
    page_->confirmed.clear();
    const QString path = MakeFile(c.file);
    // The first call declines the dialog, so it answers false for update files too; non-update
    // files never reach the dialog.
    page_->confirmations = {false};
    EXPECT_FALSE(ConfirmUpdateFile(*page_, path));  // declined or refused
    if (c.is_update) {
      ASSERT_EQ(page_->confirmed.size(), 1u);
      EXPECT_TRUE(page_->messages.empty());
      EXPECT_EQ(page_->confirmed[0].path, path);
      EXPECT_EQ(page_->confirmed[0].apsys_name, QString::fromUtf8(c.apsys));
      EXPECT_EQ(page_->confirmed[0].applicable_version, c.applicable);
      EXPECT_EQ(page_->confirmed[0].updated_version, c.updated);
      page_->confirmations = {true};
      EXPECT_TRUE(ConfirmUpdateFile(*page_, path));
    } else {
      EXPECT_TRUE(page_->confirmed.empty());
      ASSERT_EQ(page_->messages.size(), 1u);
      EXPECT_EQ(page_->messages[0],
                QStringLiteral("Orvalline対応のアップデートファイルではありません。\n\n"
                               "ファイル：") +
                    QString::fromUtf8(c.file));
    }
  }
}

TEST_F(UpdateRegistrationTest, DroppedFilesEachGetTheirOwnOutcome) {
  // Two update files, one non-update file and a folder: the folder is skipped silently, readme.txt
  // gets the one message, and both update files are confirmed and registered.
  const QStringList dropped = {MakeFile("PALVEX3400UP3300.exe"), MakeFile("readme.txt"),
                               MakeFile("PALVEX3500UP3400.exe"),
                               QString::fromStdString(root_.path() + "/files")};
  EXPECT_EQ(RegisterDroppedFiles(*page_, dropped), 2);
  EXPECT_EQ(page_->messages.size(), 1u);  // the one file that is no update
  EXPECT_EQ(page_->confirmed.size(), 2u);
  EXPECT_EQ(Registered("PALVEX"),
            (std::vector<std::string>{"PALVEX3400UP3300.exe", "PALVEX3500UP3400.exe"}));
  ExpectNoTemporaryCopies();
}

TEST_F(UpdateRegistrationTest, FolderOrMissingFileDoesNothing) {
  // A folder and a path that was never created: neither is confirmed, told or registered.
  const QStringList dropped = {
      QString::fromStdString(root_.path() + "/files"),
      QString::fromStdString(root_.path() + "/files/PALVEX3400UP3300.exe")};
  EXPECT_EQ(RegisterDroppedFiles(*page_, dropped), 0);
  EXPECT_TRUE(page_->messages.empty());
  EXPECT_TRUE(page_->confirmed.empty());
  EXPECT_TRUE(Registered("PALVEX").empty());
}

TEST_F(UpdateRegistrationTest, ChosenFilesRememberTheFolderAndSkipMissingOnes) {
  // Starts elsewhere to show it is replaced by the first path's folder, trailing slash included.
  QString last_folder = QStringLiteral("/nowhere/");
  const QString missing =
      QString::fromStdString(root_.path() + "/files/QAVR1020UP1010.exe");
  // The missing second path is skipped without a message, so only one file is added.
  EXPECT_EQ(RegisterChosenFiles(*page_, {MakeFile("PALVEX3400UP3300.exe"), missing},
                                &last_folder),
            1);
  EXPECT_EQ(last_folder, QString::fromStdString(root_.path() + "/files/"));
  EXPECT_EQ(page_->confirmed.size(), 1u);
  ExpectNoTemporaryCopies();
}

TEST_F(UpdateRegistrationTest, OverwriteQuestion) {
  const QString path = MakeFile("PALVEX3400UP3300.exe", "first");
  ASSERT_TRUE(AddUpdateFile(*page_, path));
  // The chosen file now differs from the stored one, so the stored content shows whether the
  // overwrite happened.
  std::ofstream(path.toStdString()) << "second";

  // Declined: the registered update stays as it was, no further message.
  page_->answers = {UpdateMessageAnswer::kCancel};
  EXPECT_FALSE(AddUpdateFile(*page_, path));
  ASSERT_EQ(page_->messages.size(), 1u);
  EXPECT_EQ(
      page_->messages[0],
      QStringLiteral(
          "アップデート後のバージョンが同一のアップデートが既に登録されて"
          "います。\n上書きしてもよろしいですか？\n\nファイル：PALVEX3400UP3300.exe"));
  EXPECT_EQ(StoredContent("PALVEX", "PALVEX3400UP3300.exe"), "first");
  ExpectNoTemporaryCopies();

  // Accepted: sent again with overwrite.
  page_->answers = {UpdateMessageAnswer::kOk};
  EXPECT_TRUE(AddUpdateFile(*page_, path));
  // Both overwrite questions, the declined and the accepted one; success adds no message.
  EXPECT_EQ(page_->messages.size(), 2u);
  EXPECT_EQ(StoredContent("PALVEX", "PALVEX3400UP3300.exe"), "second");
  ExpectNoTemporaryCopies();
  // The server got the temporary copy, never the chosen file itself.
  for (const std::string& sent : page_->appended_paths) {
    // This includes the retry with overwrite: every send used the same temporary path under the
    // machine root.
    EXPECT_EQ(sent, root_.path() + "/tmp/PALVEX3400UP3300.exe");
  }
}

TEST_F(UpdateRegistrationTest, ServerRefusalIsToldWithTheLibraryMessage) {
  // The server is gone: the library's own message follows the page's text.
  api_->ZUNQ_ServerTerminate(5000);
  EXPECT_FALSE(AddUpdateFile(*page_, MakeFile("PALVEX3400UP3300.exe")));
  ASSERT_EQ(page_->messages.size(), 1u);
  EXPECT_TRUE(page_->messages[0].startsWith(
      QStringLiteral("アップデートの登録に失敗しました。「PALVEX3400UP3300.exe」\n\n")));
  EXPECT_GT(page_->messages[0].size(), 40);
  ExpectNoTemporaryCopies();
}

TEST_F(UpdateRegistrationTest, FileThatCannotBeCopiedIsToldAndOthersGoOn) {
  // A folder in the way of the temporary copy stands for any copy that fails (as root
  // would read even a file without permissions).
  fs::create_directories(root_.path() + "/tmp/PALVEX3400UP3300.exe");
  const QStringList dropped = {MakeFile("PALVEX3400UP3300.exe"),
                               MakeFile("PALVEX3500UP3400.exe")};
  EXPECT_EQ(RegisterDroppedFiles(*page_, dropped), 1);
  ASSERT_EQ(page_->messages.size(), 1u);
  EXPECT_TRUE(
      page_->messages[0].startsWith(QStringLiteral("ファイルのコピーに失敗しました。[")))
      << page_->messages[0].toStdString();
  // The bracketed code in the copy-failure message is not zero.
  EXPECT_FALSE(page_->messages[0].endsWith(QStringLiteral("[0]")));
  EXPECT_EQ(Registered("PALVEX"), std::vector<std::string>{"PALVEX3500UP3400.exe"});
  // The blocking folder is the test's own, so it is removed before the leftover check.
  fs::remove(root_.path() + "/tmp/PALVEX3400UP3300.exe");
  ExpectNoTemporaryCopies();
}

TEST_F(UpdateRegistrationTest, DeleteOneOrAllUpdatesOfASystem) {
  for (const char* name :
       {"PALVEX3400UP3300.exe", "PALVEX3500UP3400.exe", "PALVEX3600UP3500.exe"}) {
    ASSERT_TRUE(AddUpdateFile(*page_, MakeFile(name)));
  }
  SystemUpdates palvex{"PALVEX", {}};
  for (const std::string& name : Registered("PALVEX")) {
    // Every item gets the same updated version and notation, so the question always shows
    // "Ver.3.4.0.0"; the applicable version stays default.
    palvex.updates.push_back({name, {}, MakeVersion(3, 4, 0, 0), 3, 4});
  }
  ASSERT_EQ(palvex.updates.size(), 3u);

  // No: nothing removed.
  EXPECT_EQ(DeleteUpdates(*page_, palvex, 0), 0);
  ASSERT_EQ(page_->messages.size(), 1u);
  EXPECT_EQ(page_->messages[0],
            QStringLiteral("「PALVEX」のアップデート「Ver.3.4.0.0」を削除します。\n"
                           "削除したアップデートは復帰することはできません。\n\n"
                           "アップデートを削除してもよろしいですか？"));
  EXPECT_EQ(Registered("PALVEX").size(), 3u);

  page_->answers = {UpdateMessageAnswer::kYes};
  EXPECT_EQ(DeleteUpdates(*page_, palvex, 0), 1);
  EXPECT_EQ(Registered("PALVEX").size(), 2u);

  // All of the system: the one already removed fails and is told; the others go.
  page_->messages.clear();
  page_->answers = {UpdateMessageAnswer::kYes};
  // palvex still lists the update removed above; its removal fails and is told while the other two
  // go, giving 2 removed and 2 messages.
  EXPECT_EQ(DeleteUpdates(*page_, palvex, std::nullopt), 2);
  ASSERT_EQ(page_->messages.size(), 2u);
  EXPECT_EQ(page_->messages[0],
            QStringLiteral("「PALVEX」の全てのアップデートを削除します。\n"
                           "削除したアップデートは復帰することはできません。\n\n"
                           "アップデートを削除してもよろしいですか？"));
  EXPECT_TRUE(page_->messages[1].startsWith(
      QStringLiteral("アップデートの削除に失敗しました。「") +
      QString::fromStdString(palvex.updates[0].file_name) + QStringLiteral("」\n\n")));
  EXPECT_TRUE(Registered("PALVEX").empty());

  // A system without updates: the question, then nothing.
  page_->messages.clear();
  page_->answers = {UpdateMessageAnswer::kYes};
  // A system with no updates still gets the question, then removes nothing.
  EXPECT_EQ(DeleteUpdates(*page_, SystemUpdates{"QAVR", {}}, std::nullopt), 0);
  EXPECT_EQ(page_->messages.size(), 1u);
}

TEST(UpdateItemTextTest, ShowsBothVersionsInTheUpdatesNotation) {
  // The same versions print in the four-part form with notation 3 and division 4, and in the
  // two-decimal form with 1 and 3.
  EXPECT_EQ(UpdateItemText({"PALVEX3400UP3300.exe", MakeVersion(3, 3, 0, 0),
                            MakeVersion(3, 4, 0, 0), 3, 4}),
            QStringLiteral("Ver.3.4.0.0 [for ver.3.3.0.0]"));
  EXPECT_EQ(UpdateItemText({"PALVEX340UP330.exe", MakeVersion(3, 3, 0, 0),
                            MakeVersion(3, 4, 0, 0), 1, 3}),
            QStringLiteral("Ver.3.40 [for ver.3.30]"));
}

}  // namespace
}  // namespace orv::monitor
