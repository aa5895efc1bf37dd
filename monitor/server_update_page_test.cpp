// The update page offscreen inside the real main window, against the real server in a
// fresh machine root: the tree, the file dialog, drops, the confirmation and deleting.
#include "monitor/server_update_page.h"

#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "common/qt/qt_text.h"
#include "monitor/core/command_line.h"
#include "monitor/core/profile.h"
#include "monitor/core/text.h"
#include "monitor/core/utl_library.h"
#include "monitor/file_dialog.h"
#include "monitor/main_window.h"
#include "monitor/message_box.h"
#include "monitor/monitor_window_test_support.h"
#include "monitor/update_confirm_dialog.h"
#include "platform/registry.h"
#include "platform/test_support.h"
#include "utl/utl_test_support.h"

namespace orv::monitor {
namespace {

namespace fs = std::filesystem;

// The server's install and data folders are set under the first key, and the pipe port under the
// second.
constexpr char kServerKey[] = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer";
constexpr char kNetworkKey[] = "SOFTWARE\\Tarsel-Brouck\\PipeNetwork";

// Each test gets its own machine root, a server started from the build tree and a shown
// server-mode main window. The update page is taken from that window rather than created alone.
class UpdatePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::App();
    platform::RegistrySetText(kServerKey, "InstallDir", ORV_BUILD_DIR "/");
    platform::RegistrySetText(kServerKey, "DataDir", root_.path() + "/data/");
    // A free port is picked for each run, so concurrent test runs do not share a port.
    platform::RegistrySetDword(kNetworkKey, "Port", orv::testing::PickFreePort());
    fs::create_directories(root_.path() + "/data");
    fs::create_directories(root_.path() + "/files");
    // Bound by explicit path, so the library from this build is the one exercised.
    ASSERT_TRUE(library_.BindPath(ORV_BUILD_DIR "/lib/libOrvallineUtl.so"))
        << library_.BindError();
    // A nonzero result stops the test and prints the library's last error.
    ASSERT_EQ(library_.ZUNQ_ServerRun(), 0u) << library_.LastErrorMessage();
    window_ = std::make_unique<COrvallineMonitorDlg>(MonitorMode::kServer, &library_,
                                                     &profile_);
    window_->Initialize();
    window_->show();
    // The result is null if the window has no page for kUpdatePageId or it is of another class,
    // which the next line catches.
    page_ = dynamic_cast<CServerUpdatePage*>(window_->Page(kUpdatePageId));
    ASSERT_NE(page_, nullptr);
  }
  void TearDown() override {
    // The window is destroyed before the server is terminated, and the root is entered again
    // first. Termination runs only if binding succeeded, because SetUp can stop early.
    window_.reset();
    root_.Enter();
    if (library_.IsBound()) library_.ZUNQ_ServerTerminate(5000);
  }

  QString MakeFile(const std::string& name) {
    const std::string path = root_.path() + "/files/" + name;
    std::ofstream(path) << "update program " << name;
    return QString::fromStdString(path);
  }

  // Lets the posted refresh run.
  void Settle() {
    // Five rounds of event processing let the refresh posted after a success run and rebuild the
    // tree before the checks.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }

  // Texts of the tree: each root followed by its children, indented by two blanks.
  QStringList TreeTexts() {
    QStringList texts;
    QTreeWidget* tree = page_->tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* root = tree->topLevelItem(i);
      texts << root->text(0);
      // Any system that has updates must be expanded, as BuildTree expands every root.
      EXPECT_TRUE(root->childCount() == 0 || root->isExpanded());
      for (int j = 0; j < root->childCount(); ++j)
        texts << "  " + root->child(j)->text(0);
    }
    return texts;
  }

  void Drop(const QStringList& paths) {
    // One mime object serves both events and is deleted here, since no QDrag takes ownership of
    // it.
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    mime->setUrls(urls);
    QWidget* target = page_->tree()->viewport();
    const QPoint at(10, 10);
    // Both events go to the viewport, where item views receive drag events. The enter event comes
    // first because the tree must accept it before a drop.
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    delete mime;
  }

  // Registration may place copies under the root's tmp folder; any entry still there fails the
  // test.
  void ExpectNoTemporaryCopies() {
    const std::string temp = root_.path() + "/tmp";
    if (!fs::exists(temp)) return;
    for (const auto& entry : fs::directory_iterator(temp)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }

  utl::testing::ScopedMachineRoot root_{"SRVPC"};
  CUtlLibrary library_;
  MonitorProfile profile_;
  std::unique_ptr<COrvallineMonitorDlg> window_;
  CServerUpdatePage* page_ = nullptr;
  testing::RecordedMessageBoxes boxes_;
  std::vector<UpdateConfirmation> confirmations_;
  // Every confirmation is recorded and accepted, so no dialog opens and each valid file is
  // registered.
  ScopedUpdateConfirmHook confirm_{[this](const UpdateConfirmation& confirmation) {
    confirmations_.push_back(confirmation);
    return true;
  }};
};

TEST_F(UpdatePageTest, FileDialogRegistersAndTheTreeShowsIt) {
  std::vector<OpenFileRequest> requests;
  const QString chosen = MakeFile("PALVEX3400UP3300.exe");
  ScopedOpenFileHook dialog([&](const OpenFileRequest& request) {
    requests.push_back(request);
    return QStringList{chosen};
  });
  EXPECT_TRUE(TreeTexts().isEmpty());
  page_->register_button()->click();
  Settle();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title,
            QStringLiteral("アップデートアプリケーションを選択してください。"));
  EXPECT_TRUE(requests[0].filter.startsWith(QStringLiteral("アプリケーション(*.exe)")));
  EXPECT_TRUE(requests[0].multiple);
  ASSERT_EQ(confirmations_.size(), 1u);
  EXPECT_EQ(confirmations_[0].apsys_name, QStringLiteral("PALVEX"));
  EXPECT_EQ(confirmations_[0].applicable_version, QStringLiteral("3.3.0.0"));
  EXPECT_EQ(confirmations_[0].updated_version, QStringLiteral("3.4.0.0"));
  EXPECT_TRUE(boxes_.questions.empty());
  EXPECT_EQ(TreeTexts(), (QStringList{"PALVEX", "  Ver.3.4.0.0 [for ver.3.3.0.0]"}));
  // The next dialog would open in the folder of the chosen file, with a trailing slash.
  EXPECT_EQ(page_->last_folder(), QString::fromStdString(root_.path() + "/files/"));
  ExpectNoTemporaryCopies();
}

TEST_F(UpdatePageTest, DropsRegisterTheUpdatesAndIgnoreFolders) {
  // A folder alone brings neither a message nor a confirmation.
  Drop({QString::fromStdString(root_.path() + "/files")});
  Settle();
  EXPECT_TRUE(boxes_.questions.empty());
  EXPECT_TRUE(confirmations_.empty());

  Drop({MakeFile("PALVEX3400UP3300.exe"), MakeFile("palvex3500UP3400.exe"),
        MakeFile("QAVR1020UP1010.exe")});
  Settle();
  ASSERT_EQ(boxes_.questions.size(), 1u);
  EXPECT_EQ(boxes_.Texts()[0],
            "Orvalline対応のアップデートファイルではありません。\n\nファイル：palvex3500U"
            "P3400.exe");
  EXPECT_EQ(TreeTexts(),
            (QStringList{"PALVEX", "  Ver.3.4.0.0 [for ver.3.3.0.0]",
                         "Orvallineクライアント", "  Ver.1.0.2.0 [for ver.1.0.1.0]"}));
  ExpectNoTemporaryCopies();
}

TEST_F(UpdatePageTest, DeletingOneUpdateAndAllOfASystem) {
  Drop({MakeFile("PALVEX3400UP3300.exe"), MakeFile("PALVEX3500UP3400.exe"),
        MakeFile("QAVR1020UP1010.exe")});
  Settle();
  // Five rows: two systems and three updates.
  ASSERT_EQ(TreeTexts().size(), 5);

  // Nothing selected: nothing asked.
  page_->tree()->clearSelection();
  page_->delete_button()->click();
  EXPECT_TRUE(boxes_.questions.empty());

  // One update of PALVEX.
  QTreeWidgetItem* palvex = page_->tree()->topLevelItem(0);
  // child(1) is the second PALVEX update, Ver.3.5.0.0, as the question text below confirms.
  page_->tree()->setCurrentItem(palvex->child(1));
  // Queues Yes as the answer to the next question.
  boxes_.answers = {platform::kAnswerYes};
  page_->delete_button()->click();
  Settle();
  ASSERT_EQ(boxes_.questions.size(), 1u);
  EXPECT_EQ(boxes_.Texts()[0],
            "「PALVEX」のアップデート「Ver.3.5.0.0」を削除します。\n"
            "削除したアップデートは復帰することはできません。\n\n"
            "アップデートを削除してもよろしいですか？");
  EXPECT_EQ(TreeTexts(),
            (QStringList{"PALVEX", "  Ver.3.4.0.0 [for ver.3.3.0.0]",
                         "Orvallineクライアント", "  Ver.1.0.2.0 [for ver.1.0.1.0]"}));

  // All of the client system, after its question; declining first changes nothing.
  page_->tree()->setCurrentItem(page_->tree()->topLevelItem(1));
  // With no answer queued the question is declined, so all four rows remain.
  page_->delete_button()->click();
  EXPECT_EQ(TreeTexts().size(), 4);
  boxes_.answers = {platform::kAnswerYes};
  page_->delete_button()->click();
  Settle();
  EXPECT_EQ(boxes_.Texts().back(),
            "「Orvallineクライアント」の全てのアップデートを削除します。\n"
            "削除したアップデートは復帰することはできません。\n\n"
            "アップデートを削除してもよろしいですか？");
  const QStringList texts = TreeTexts();
  EXPECT_TRUE(texts.contains("  Ver.3.4.0.0 [for ver.3.3.0.0]"));
  // PALVEX's remaining update is still listed; only the client system's updates are gone.
  EXPECT_FALSE(texts.contains("  Ver.1.0.2.0 [for ver.1.0.1.0]"));
}

TEST_F(UpdatePageTest, ConfirmationDialogShowsTheFields) {
  // The dialog shows the fields exactly as given, here in the short "3.30" form, without
  // reformatting them.
  UpdateConfirmation confirmation{QStringLiteral("/files/PALVEX340UP330.exe"),
                                  QStringLiteral("PALVEX"), QStringLiteral("3.30"),
                                  QStringLiteral("3.40")};
  CUpdateConfirmDlg dialog(confirmation, nullptr);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("アップデート内容確認"));
  EXPECT_EQ(dialog.file_edit()->text(), confirmation.path);
  // The file path can be read but not edited.
  EXPECT_TRUE(dialog.file_edit()->isReadOnly());
  EXPECT_EQ(dialog.apsys_edit()->text(), QStringLiteral("PALVEX"));
  EXPECT_EQ(dialog.applicable_edit()->text(), QStringLiteral("3.30"));
  EXPECT_EQ(dialog.updated_edit()->text(), QStringLiteral("3.40"));
}

}  // namespace
}  // namespace orv::monitor
