/*
 * Checks the texts a widget tree shows. ShownWidgets collects the root and the children visible
 * within it. TextsOf pulls each widget's own texts, each paired with the font it is drawn in, and
 * UndrawableCharacters lays each character out in that font to find glyph index zero.
 * NonJapaneseStandardButtons compares the standard buttons of the tree's button boxes with
 * JapaneseStandardButtonText. WindowTextProblems joins both lists, undrawable texts first.
 */
#include "common/qt/window_text_check.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolTip>
#include <utility>
#include <vector>

#include "common/qt/japanese_ui.h"

namespace orv::qt {
namespace {

// At most this many cells of an item view are looked at (the first rows and columns).
constexpr int kMaxViewRows = 500;
// The limits bound the work on large models: a view with 10000 rows and 3 columns contributes 3
// header texts and 1500 cell texts.
constexpr int kMaxViewColumns = 50;

struct ShownText {
  QString text;
  QFont font;
};

// White space, control and format characters and line or paragraph separators show no glyph of
// their own, so they are skipped and never laid out.
bool IsDrawn(char32_t code_point) {
  if (QChar::isSpace(code_point)) return false;
  switch (QChar::category(code_point)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return false;
    default:
      return true;
  }
}

// True when `font`, or a fallback font Qt picks for it, has a glyph for the character.
bool CanDraw(char32_t code_point, const QFont& font) {
  // Laying out a one-character text in a single line makes Qt shape it and apply font fallback, so
  // the glyph indexes are those actually drawn.
  QTextLayout layout(QString::fromUcs4(&code_point, 1), font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  // A layout that yields no glyph run at all counts as undrawable.
  if (runs.isEmpty()) return false;
  for (const QGlyphRun& run : runs) {
    for (quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) return false;  // the font's "missing glyph" box
    }
  }
  return true;
}

// Rich text is turned into plain text so that markup tags are not checked as characters. With
// AutoText, Qt's own guess decides, just as it does for the label.
QString PlainText(const QLabel& label) {
  const bool rich =
      label.textFormat() == Qt::RichText ||
      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
  if (rich) return QTextDocumentFragment::fromHtml(label.text()).toPlainText();
  return label.text();
}

// Only horizontal header texts are read, one per column looked at. Cells are read under the view's
// root index, and every text is paired with the view's font.
void AddViewTexts(const QAbstractItemView& view, std::vector<ShownText>& texts) {
  const QAbstractItemModel* model = view.model();
  if (model == nullptr) return;
  const int rows = std::min(model->rowCount(view.rootIndex()), kMaxViewRows);
  const int columns = std::min(model->columnCount(view.rootIndex()), kMaxViewColumns);
  for (int column = 0; column < columns; ++column) {
    texts.push_back(
        {model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
         view.font()});
  }
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      texts.push_back(
          {model->index(row, column, view.rootIndex()).data(Qt::DisplayRole).toString(),
           view.font()});
    }
  }
}

// The texts a widget shows itself (not those of its children).
std::vector<ShownText> TextsOf(const QWidget& widget) {
  std::vector<ShownText> texts;
  const QFont& font = widget.font();
  // The window title is checked with the application font and the tooltip with the tooltip font,
  // because neither is drawn in the widget's own font.
  if (widget.isWindow()) texts.push_back({widget.windowTitle(), QApplication::font()});
  if (!widget.toolTip().isEmpty()) texts.push_back({widget.toolTip(), QToolTip::font()});
  // The casts are tried in order and the first match wins, so each widget contributes one kind of
  // text. Action texts of menus and menu bars are added after the chain.
  if (auto* label = qobject_cast<const QLabel*>(&widget)) {
    texts.push_back({PlainText(*label), font});
  } else if (auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
    texts.push_back({button->text(), font});
  } else if (auto* edit = qobject_cast<const QLineEdit*>(&widget)) {
    texts.push_back({edit->text(), font});
    texts.push_back({edit->placeholderText(), font});
  } else if (auto* combo = qobject_cast<const QComboBox*>(&widget)) {
    for (int i = 0; i < combo->count(); ++i) texts.push_back({combo->itemText(i), font});
  } else if (auto* group = qobject_cast<const QGroupBox*>(&widget)) {
    texts.push_back({group->title(), font});
  } else if (auto* tabs = qobject_cast<const QTabBar*>(&widget)) {
    for (int i = 0; i < tabs->count(); ++i) texts.push_back({tabs->tabText(i), font});
  } else if (auto* bar = qobject_cast<const QProgressBar*>(&widget)) {
    if (bar->isTextVisible()) texts.push_back({bar->text(), font});
  } else if (auto* text_edit = qobject_cast<const QTextEdit*>(&widget)) {
    texts.push_back({text_edit->toPlainText(), font});
  } else if (auto* plain_edit = qobject_cast<const QPlainTextEdit*>(&widget)) {
    texts.push_back({plain_edit->toPlainText(), font});
  } else if (auto* view = qobject_cast<const QAbstractItemView*>(&widget)) {
    AddViewTexts(*view, texts);
  }
  if (qobject_cast<const QMenu*>(&widget) || qobject_cast<const QMenuBar*>(&widget)) {
    for (const QAction* action : widget.actions())
      texts.push_back({action->text(), font});
  }
  return texts;
}

// The root and every widget below it that is not hidden within the root.
std::vector<const QWidget*> ShownWidgets(const QWidget& root) {
  // findChildren searches the whole tree. isVisibleTo(&root) lets a dialog that was never shown be
  // checked while still skipping widgets hidden within it.
  std::vector<const QWidget*> widgets{&root};
  for (const QWidget* child : root.findChildren<QWidget*>()) {
    if (child->isVisibleTo(&root)) widgets.push_back(child);
  }
  return widgets;
}

QString Describe(const QWidget& widget) {
  return QString("%1 '%2'").arg(widget.metaObject()->className(), widget.objectName());
}

// Any UTF-16 unit at or above 0x80 counts, so one accented Latin letter already makes the text
// non-ASCII.
bool HasNonAscii(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() >= 0x80) return true;
  }
  return false;
}

}  // namespace

// A character already found missing is not laid out again, so each one appears once in the result,
// in the order of its first occurrence.
QString UndrawableCharacters(const QString& text, const QFont& font) {
  QString missing;
  // toUcs4 joins surrogate pairs, so a character beyond the Basic Multilingual Plane is checked as
  // one code point.
  for (char32_t code_point : text.toUcs4()) {
    if (!IsDrawn(code_point)) continue;
    const QString character = QString::fromUcs4(&code_point, 1);
    if (missing.contains(character)) continue;
    if (!CanDraw(code_point, font)) missing += character;
  }
  return missing;
}

QStringList UndrawableTexts(const QWidget& root) {
  QStringList problems;
  for (const QWidget* widget : ShownWidgets(root)) {
    for (const ShownText& shown : TextsOf(*widget)) {
      const QString missing = UndrawableCharacters(shown.text, shown.font);
      for (char32_t code_point : missing.toUcs4()) {
        // Each missing character of each text gets its own line. The hexadecimal code is padded to
        // at least four digits: 0x378 gives "0378", while 0x1F600 stays "1F600".
        problems << QString("%1: '%2' cannot draw '%3' (U+%4)")
                        .arg(Describe(*widget), shown.text,
                             QString::fromUcs4(&code_point, 1),
                             QString::number(code_point, 16)
                                 .toUpper()
                                 .rightJustified(4, QLatin1Char('0')));
      }
    }
  }
  return problems;
}

QStringList NonJapaneseStandardButtons(const QWidget& root) {
  QStringList problems;
  std::vector<const QDialogButtonBox*> boxes;
  // findChildren never returns the root itself, so a root that is a button box is added first.
  if (auto* box = qobject_cast<const QDialogButtonBox*>(&root)) boxes.push_back(box);
  for (const QDialogButtonBox* box : root.findChildren<QDialogButtonBox*>())
    boxes.push_back(box);
  for (const QDialogButtonBox* box : boxes) {
    // The root box is checked even when hidden; any other box is checked only while it is visible
    // within the root.
    if (box != &root && !box->isVisibleTo(&root)) continue;
    for (QAbstractButton* button : box->buttons()) {
      const QDialogButtonBox::StandardButton which = box->standardButton(button);
      // Buttons added as plain buttons, not standard ones, report NoButton and are not checked.
      if (which == QDialogButtonBox::NoButton) continue;
      const QString expected = JapaneseStandardButtonText(which);
      // When a fixed text exists, only exact equality passes, access key included. Otherwise any
      // non-ASCII character is enough.
      const bool japanese =
          expected.isEmpty() ? HasNonAscii(button->text()) : button->text() == expected;
      if (!japanese) {
        problems << QString("%1: standard button 0x%2 reads '%3'%4")
                        .arg(Describe(*box), QString::number(which, 16), button->text(),
                             expected.isEmpty()
                                 ? QString()
                                 : QString(", expected '%1'").arg(expected));
      }
    }
  }
  return problems;
}

QStringList WindowTextProblems(const QWidget& root) {
  return UndrawableTexts(root) + NonJapaneseStandardButtons(root);
}

}  // namespace orv::qt
