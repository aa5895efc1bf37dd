// Checks of what a window shows, for tests of every program with a window: each text
// can be drawn by the fonts of its widget (no boxes for missing glyphs, counting the
// fallback fonts Qt draws with) and every standard button reads in Japanese.
//
// The checks walk the widget tree below a root (the root included) and look at the
// widgets that are not hidden within it, so a window need not be shown. They need a
// QApplication and run on its thread.
#ifndef ORVALLINE_COMMON_QT_WINDOW_TEXT_CHECK_H_
#define ORVALLINE_COMMON_QT_WINDOW_TEXT_CHECK_H_

#include <QFont>
#include <QString>
#include <QStringList>

class QWidget;

namespace orv::qt {

// The characters of `text` that `font` (with Qt's font fallback) draws as the missing
// glyph; white space and control characters are not drawn and not counted.
QString UndrawableCharacters(const QString& text, const QFont& font);

// One line per text of the tree that has an undrawable character:
// "<widget class> '<object name>': '<text>' cannot draw 'X' (U+XXXX)".
QStringList UndrawableTexts(const QWidget& root);

// One line per standard button of a QDialogButtonBox (QMessageBox included) in the
// tree whose text is not the Japanese one (see JapaneseStandardButtonText), or, for a
// button without a fixed Japanese text, has no Japanese character at all.
QStringList NonJapaneseStandardButtons(const QWidget& root);

// Both checks together; empty when the window reads right.
QStringList WindowTextProblems(const QWidget& root);

}  // namespace orv::qt

#endif  // ORVALLINE_COMMON_QT_WINDOW_TEXT_CHECK_H_
