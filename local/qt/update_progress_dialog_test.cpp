// CUpdateProgressDlg on the offscreen platform: its texts and percentage, cancel, and
// the view a download thread drives it through.
#include "local/qt/update_progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/qt/qt_text.h"
#include "local/jp_text.h"
#include "local/qt/widget_prompter.h"

// fontconfig, loaded by Qt's font database, keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace orv::local {
namespace {

// Builds one QApplication per process on first use and never deletes it. The static argc and argv
// stay valid for its whole life.
QApplication& App() {
  static int argc = 1;
  static char name[] = "update_progress_dialog_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // The platform has to be chosen before the QApplication is constructed, so the tests run
    // without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Spins the event loop until `condition` holds, or returns false after ten seconds. Calls queued
// from other threads run only while it spins.
template <typename Condition>
bool ProcessUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

QString Text(const UpdateProgressDialog& dialog, int id) {
  return static_cast<QLabel*>(dialog.Control(id))->text();
}

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// The dialog has no parent, so it is a top-level widget. This returns null once the dialog has
// been deleted.
UpdateProgressDialog* FindDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = dynamic_cast<UpdateProgressDialog*>(widget)) return dialog;
  }
  return nullptr;
}

class UpdateProgressDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
};

TEST_F(UpdateProgressDialogTest, ShowsTheTextsAndThePercentage) {
  UpdateProgressDialog dialog;
  UpdateProgressModel model(Sjis("図面管理"));
  model.SetWaiting(1);
  dialog.SetTexts(model.texts());
  EXPECT_EQ(dialog.windowTitle(), Q("[図面管理]"));
  EXPECT_EQ(Text(dialog, kProgressStatusId),
            Q("アップデートの取得待機中です。しばらくお待ちください。。"));
  EXPECT_EQ(Text(dialog, kProgressNameId), Q("図面管理"));
  EXPECT_EQ(Text(dialog, kProgressFileId), Q("--------"));
  EXPECT_EQ(Text(dialog, kProgressSizeId), Q("--------"));
  EXPECT_EQ(static_cast<QPushButton*>(dialog.Control(kProgressCancelId))->text(),
            Q("キャンセル"));

  // File index 2 of 5 is expected to read as 3 / 5 in the file label.
  model.SetReceiving(2, 5, "CAD_1.2_1.3.sh", 3 * 1048576, 4 * 1048576);
  dialog.SetTexts(model.texts());
  EXPECT_EQ(dialog.windowTitle(), Q("[図面管理] 55%"));
  EXPECT_EQ(Text(dialog, kProgressStatusId), Q("アップデートを取得中です... (55%)"));
  EXPECT_EQ(Text(dialog, kProgressFileId), Q("CAD_1.2_1.3.sh　（3 / 5）"));
  EXPECT_EQ(Text(dialog, kProgressSizeId), Q("3 / 4 (MB)"));
  auto* bar = static_cast<QProgressBar*>(dialog.Control(kProgressBarId));
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_EQ(bar->value(), 55);

  // Controls are written only when their text changes.
  int writes = dialog.writes();
  dialog.SetTexts(model.texts());
  EXPECT_EQ(dialog.writes(), writes);
  model.SetReceiving(2, 5, "CAD_1.2_1.3.sh", 3 * 1048576 + 10, 4 * 1048576);
  dialog.SetTexts(model.texts());
  EXPECT_EQ(dialog.writes(), writes);  // same percentage, same whole mebibytes
}

TEST_F(UpdateProgressDialogTest, CancelButtonAndClosingHideTheWindowAndCancel) {
  for (bool by_button : {true, false}) {
    UpdateProgressDialog dialog;
    dialog.SetTexts(UpdateProgressModel("CAD").texts());
    dialog.show();
    // Waits until the offscreen window is exposed, so the click lands on a shown button.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_FALSE(dialog.cancelled());
    if (by_button) {
      QTest::mouseClick(static_cast<QPushButton*>(dialog.Control(kProgressCancelId)),
                        Qt::LeftButton);
    } else {
      dialog.close();
    }
    EXPECT_TRUE(dialog.cancelled()) << by_button;
    EXPECT_FALSE(dialog.isVisible()) << by_button;
  }
}

// The download thread shows twelve texts, the last at 1000 of 1000 bytes of file 0 of 2, which is
// expected to read as 50%. It then polls Cancelled.
TEST_F(UpdateProgressDialogTest, ADownloadThreadDrivesTheWindowAndSeesTheCancel) {
  QObject gui_object;
  // The view's constructor blocks until this thread runs the dialog's creation. Until ProcessUntil
  // spins the loop, the download thread waits inside CreateUpdateProgress.
  WidgetPrompter prompter(&gui_object);
  std::atomic<int> step{0};
  std::atomic<bool> saw_cancel{false};
  std::thread download([&] {
    std::unique_ptr<UpdateProgressView> view = prompter.CreateUpdateProgress();
    UpdateProgressModel model("CAD");
    view->Show(model.texts());
    for (uint64_t received = 0; received <= 1000; received += 100) {
      model.SetReceiving(0, 2, "m1.sh", received, 1000);
      view->Show(model.texts());
    }
    step = 1;
    while (!view->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_cancel = true;
    view.reset();  // destroys the window
    step = 2;
  });
  // Requiring step 1 and the 50% title together means the last queued texts have been applied.
  ASSERT_TRUE(ProcessUntil([&] {
    UpdateProgressDialog* dialog = FindDialog();
    return step == 1 && dialog != nullptr && dialog->isVisible() &&
           dialog->windowTitle() == Q("[CAD] 50%");
  }));
  UpdateProgressDialog* dialog = FindDialog();
  EXPECT_EQ(static_cast<QProgressBar*>(dialog->Control(kProgressBarId))->value(), 50);
  QTest::mouseClick(static_cast<QPushButton*>(dialog->Control(kProgressCancelId)),
                    Qt::LeftButton);
  // Destroying the view blocks the download thread until this thread runs the delete, so events
  // must keep being processed here.
  ASSERT_TRUE(ProcessUntil([&] { return step == 2; }));
  download.join();
  EXPECT_TRUE(saw_cancel);
  // The blocking delete removed the dialog from the top-level widgets.
  EXPECT_EQ(FindDialog(), nullptr);
}

}  // namespace
}  // namespace orv::local
