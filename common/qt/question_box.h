// The message box of a prompt question, shared by every program with a window: the
// standard button of each answer, the icon, and the box itself.
#ifndef ORVALLINE_COMMON_QT_QUESTION_BOX_H_
#define ORVALLINE_COMMON_QT_QUESTION_BOX_H_

#include <QMessageBox>

#include "platform/prompt.h"

namespace orv {

// The standard button that stands for `answer`.
QMessageBox::StandardButton QuestionButton(platform::PromptAnswer answer);
// The box icon of `icon` (none for kNone).
QMessageBox::Icon QuestionIcon(platform::PromptIcon icon);

// A new message box (not shown, owned by the caller unless `parent` takes it) with
// the question's caption, text and icon and its buttons, OK when it names none; the
// first button is the default one.
QMessageBox* NewQuestionBox(const platform::PromptQuestion& question, QWidget* parent);

}  // namespace orv

#endif  // ORVALLINE_COMMON_QT_QUESTION_BOX_H_
