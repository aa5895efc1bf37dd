// The Japanese user interface and the checks of a window's texts, on the offscreen
// platform with the fonts and Qt translations of the machine.
#include "common/qt/japanese_ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/qt/qt_test_printers.h"
#include "common/qt/window_text_check.h"

// fontconfig, loaded by Qt's font database, keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace orv::qt {
namespace {

// One QApplication serves the whole test program; it is created on first use and never deleted,
// and every test that builds widgets calls App() first. The offscreen platform must be set before
// construction, because the application picks its platform then.
QApplication& App() {
  static int argc = 1;
  static char name[] = "japanese_ui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    // The C locale is not Japanese, so this exercises the fallback to Japanese (Japan) rather than
    // the machine's own locale.
    InstallJapaneseUi(*created, QLocale::c());
    return created;
  }();
  return *app;
}

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// A character that no font has: unassigned in Unicode.
const QString kUndrawable = QString(QChar(0x0378));

// Japanese, C, English and German system locales all give a Japanese interface locale. The C
// locale also gets the territory Japan.
TEST(JapaneseUiTest, QtTextsAreJapaneseWhateverTheSystemLocale) {
  struct Case {
    QLocale system;
    QLocale::Language expected;
  } cases[] = {
      {QLocale(QLocale::Japanese, QLocale::Japan), QLocale::Japanese},
      {QLocale::c(), QLocale::Japanese},
      {QLocale(QLocale::English, QLocale::UnitedStates), QLocale::Japanese},
      {QLocale(QLocale::German, QLocale::Germany), QLocale::Japanese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system.name().toStdString());
    EXPECT_EQ(UiLocale(c.system).language(), c.expected);
  }
  EXPECT_EQ(UiLocale(QLocale::c()).territory(), QLocale::Japan);
}

// App() has already installed the interface, so this second call must return the status stored by
// the first call instead of installing again.
TEST(JapaneseUiTest, LoadsQtsOwnCatalogueOnce) {
  App();
  JapaneseUiStatus status = InstallJapaneseUi(App(), QLocale::c());
  EXPECT_TRUE(status.qt_translations_loaded) << "Qt's Japanese translations missing from "
                                             << status.qt_translations_path.toStdString()
                                             << " (Debian package qt6-translations-l10n)";
  EXPECT_TRUE(status.qt_translations_path.endsWith("qtbase_ja.qm"))
      << status.qt_translations_path.toStdString();
  // Texts that only Qt's catalogue knows: the edit menu of a text field.
  EXPECT_NE(QCoreApplication::translate("QLineEdit", "&Undo"), Q("&Undo"));
  EXPECT_NE(QCoreApplication::translate("QLineEdit", "Select All"), Q("Select All"));
}

// The boxes are built in code, so their texts come from StandardButtonTranslator answering the
// themes' English source texts. Both a QMessageBox and a plain QDialogButtonBox are checked.
TEST(JapaneseUiTest, StandardButtonsReadAsOnAJapaneseWindows) {
  App();
  struct Case {
    QMessageBox::StandardButton button;
    const char* text;
  } cases[] = {
      {QMessageBox::Yes, "はい(&Y)"},
      {QMessageBox::No, "いいえ(&N)"},
      {QMessageBox::Ok, "OK"},
      {QMessageBox::Cancel, "キャンセル"},
      {QMessageBox::Retry, "再試行(&R)"},
      {QMessageBox::Close, "閉じる"},
  };
  QMessageBox box;
  QMessageBox::StandardButtons all;
  for (const Case& c : cases) all |= c.button;
  box.setStandardButtons(all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NE(box.button(c.button), nullptr);
    EXPECT_EQ(box.button(c.button)->text(), Q(c.text));
  }
  // The check that window tests rely on must find nothing on a box whose texts the translator
  // produced.
  EXPECT_EQ(NonJapaneseStandardButtons(box), QStringList());

  QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), Q("OK"));
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), Q("キャンセル"));
}

// Two of the three buttons are flagged. Yes, overwritten with "&Yes", fails the exact comparison
// and names the expected text. Reset has no fixed Japanese text, so its ASCII-only text fails the
// non-ASCII rule. No keeps its translated text and passes.
TEST(WindowTextCheckTest, ReportsStandardButtonsInEnglish) {
  App();
  QDialog dialog;
  dialog.setObjectName("dialog");
  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Reset, &dialog);
  buttons->setObjectName("buttons");
  buttons->button(QDialogButtonBox::Yes)->setText("&Yes");
  buttons->button(QDialogButtonBox::Reset)->setText("Reset");
  const QStringList problems = NonJapaneseStandardButtons(dialog);
  ASSERT_EQ(problems.size(), 2) << problems.join("\n").toStdString();
  EXPECT_TRUE(problems[0].contains("'&Yes', expected 'はい(&Y)'"))
      << problems[0].toStdString();
  EXPECT_TRUE(problems[1].contains("'Reset'")) << problems[1].toStdString();

  // A hidden button box is not shown, so not checked.
  buttons->hide();
  EXPECT_EQ(NonJapaneseStandardButtons(dialog), QStringList());
}

// Japanese text with full-width and half-width forms, Latin text and digits, and blanks and
// controls all give an empty result. The unassigned character appears once in the result, although
// the text holds it twice.
TEST(WindowTextCheckTest, FindsCharactersNoFontCanDraw) {
  App();
  const QFont font = QApplication::font();
  struct Case {
    const char* what;
    QString text;
    QString missing;
  } cases[] = {
      {"Japanese", Q("アップデートを取得しますか？ 漢字・ｶﾀｶﾅ（全角）"), QString()},
      {"Latin and digits", Q("OrvallineLocal 3.4.0.0 [5]"), QString()},
      {"white space and controls only", Q(" \n\t\u3000\u200b"), QString()},
      {"unassigned", Q("設定") + kUndrawable + kUndrawable, kUndrawable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UndrawableCharacters(c.text, font), c.missing);
  }
}

// Three problems are expected: the window title, the label and the second combo item each carry
// the undrawable character. The hidden label is skipped because it is not visible within the
// dialog, and the button adds nothing. The label's rich text is reported as plain text, hence
// "サーバー" without tags.
TEST(WindowTextCheckTest, WalksEveryShownTextOfTheTree) {
  App();
  QDialog dialog;
  dialog.setWindowTitle(Q("コンピュータ選択") + kUndrawable);
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(Q("<b>サーバー</b>") + kUndrawable, &dialog);
  label->setObjectName("message");
  auto* combo = new QComboBox(&dialog);
  combo->addItems({Q("ALPHA"), Q("ベータ") + kUndrawable});
  auto* hidden = new QLabel(kUndrawable, &dialog);
  hidden->hide();
  auto* good = new QPushButton(Q("再接続(&R)"), &dialog);
  for (QWidget* widget : {static_cast<QWidget*>(label), static_cast<QWidget*>(combo),
                          static_cast<QWidget*>(hidden), static_cast<QWidget*>(good)})
    layout->addWidget(widget);

  const QStringList problems = UndrawableTexts(dialog);
  ASSERT_EQ(problems.size(), 3) << problems.join("\n").toStdString();
  EXPECT_TRUE(problems.join("\n").contains("QLabel 'message': 'サーバー"))
      << problems.join("\n").toStdString();
  // Each line ends with the code point as four upper-case hexadecimal digits: 0x378 gives
  // "(U+0378)".
  for (const QString& problem : problems) EXPECT_TRUE(problem.endsWith("(U+0378)"));
  // The dialog has no button box, so the combined check adds nothing to the three undrawable-text
  // lines.
  EXPECT_EQ(WindowTextProblems(dialog).size(), 3);
}

}  // namespace
}  // namespace orv::qt
