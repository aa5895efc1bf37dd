// What the agent's windows show on a Japanese desktop: every text drawn (no boxes for
// missing glyphs) and every standard button in Japanese, with Qt's translations
// installed as the agent installs them; and the tool that takes their pictures.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>

#include "common/qt/japanese_ui.h"
#include "common/qt/qt_test_printers.h"
#include "common/qt/window_text_check.h"
#include "local/jp_text.h"
#include "local/qt/agent_dialog_gallery.h"
#include "local/qt/connect_error_dialog.h"
#include "local/qt/widget_prompter.h"
#include "local/running_apps.h"

// fontconfig, loaded by Qt's font database, keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace orv::local {
namespace {

// One QApplication for the whole test process, built on first use and never destroyed. The
// offscreen platform must be chosen before construction, and the Japanese UI is installed as the
// agent installs it.
QApplication& App() {
  // argc and argv are static because QApplication keeps a reference to argc for its whole
  // lifetime.
  static int argc = 1;
  static char name[] = "agent_dialog_texts_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    qt::InstallJapaneseUi(*created);
    return created;
  }();
  return *app;
}

// Expectations are written as UTF-8 literals; this turns them into QStrings for comparison.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(AgentDialogTextsTest, EveryWindowReadsRight) {
  App();
  AgentDialogGallery gallery;
  // Three windows: the update question, the connection failure and the download progress.
  ASSERT_EQ(gallery.windows().size(), 3u);
  for (const AgentDialogGallery::Window& window : gallery.windows()) {
    SCOPED_TRACE(window.name.toStdString());
    // Each window is checked while shown, as a user would see it.
    window.widget->show();
    EXPECT_EQ(qt::WindowTextProblems(*window.widget), QStringList());
    window.widget->hide();
  }
}

TEST(AgentDialogTextsTest, QuestionBoxesHaveJapaneseStandardButtons) {
  App();
  struct Case {
    const char* what;
    platform::PromptQuestion question;
    std::vector<QString> button_texts;
  } cases[] = {
      {"start update",
       StartUpdateQuestion(Sjis("OrvallineLocal"), Sjis("図面管理")),
       {Q("OK"), Q("キャンセル")}},
      {"update registered",
       UpdateRegisteredQuestion(Sjis("OrvallineLocal"), Sjis("図面管理")),
       {Q("はい(&Y)"), Q("いいえ(&N)")}},
      {"connection failure as a box",
       ServerConnectErrorModel(Sjis("OrvallineLocal"), "SRV1", 2, nullptr)
           .AsPromptQuestion(),
       {Q("はい(&Y)"), Q("いいえ(&N)"), Q("再試行(&R)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<QMessageBox> box(MakeQuestionBox(c.question, nullptr));
    std::vector<QString> texts;
    for (QAbstractButton* button : box->buttons()) texts.push_back(button->text());
    // Both lists are sorted, so the check does not depend on the order in which the box holds its
    // buttons.
    std::sort(texts.begin(), texts.end());
    std::vector<QString> expected = c.button_texts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(qt::WindowTextProblems(*box), QStringList());
  }

  // The chooser is checked too, with a Japanese computer name among its items.
  ComputerChooserDialog chooser({"ALPHA", Sjis("設計室")});
  EXPECT_EQ(qt::WindowTextProblems(chooser), QStringList());
}

TEST(AgentDialogTextsTest, ScreenshotToolWritesAPictureOfEachWindow) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString out = folder.filePath("pictures");  // created by the tool
  // The tool runs as a separate process, so this test needs no QApplication of its own.
  QProcess tool;
  tool.start(QString(ORV_BUILD_DIR) + "/bin/orvalline-agent-screenshots", {out});
  // Waits at most 120000 ms (two minutes); on a timeout the process error is printed.
  ASSERT_TRUE(tool.waitForFinished(120000)) << tool.errorString().toStdString();
  // The tool writes the problems behind a nonzero exit code to standard error.
  EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  for (const char* name :
       {"update-question", "server-connect-error", "update-progress"}) {
    SCOPED_TRACE(name);
    QImage picture(QDir(out).filePath(QString(name) + ".png"));
    ASSERT_FALSE(picture.isNull());
    // Minimum sizes show that each grab holds a laid-out window rather than an empty image.
    EXPECT_GT(picture.width(), 200);
    EXPECT_GT(picture.height(), 80);
  }
}

}  // namespace
}  // namespace orv::local
