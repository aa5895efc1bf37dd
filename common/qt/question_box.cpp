/*
 * Maps a platform prompt question onto a Qt message box. QuestionButton turns each answer into a
 * standard button and QuestionIcon turns the prompt icon into a box icon. NewQuestionBox combines
 * both with the caption and text, converted from CP932, into a box that is not yet shown.
 */
#include "common/qt/question_box.h"

#include <vector>

#include "common/qt/qt_text.h"

namespace orv {

QMessageBox::StandardButton QuestionButton(platform::PromptAnswer answer) {
  switch (answer) {
    case platform::kAnswerOk:
      return QMessageBox::Ok;
    case platform::kAnswerCancel:
      return QMessageBox::Cancel;
    case platform::kAnswerRetry:
      return QMessageBox::Retry;
    case platform::kAnswerYes:
      return QMessageBox::Yes;
    case platform::kAnswerNo:
      return QMessageBox::No;
  }
  // Any answer value outside the five handled cases falls back to OK.
  return QMessageBox::Ok;
}

QMessageBox::Icon QuestionIcon(platform::PromptIcon icon) {
  switch (icon) {
    case platform::PromptIcon::kInformation:
      return QMessageBox::Information;
    case platform::PromptIcon::kQuestion:
      return QMessageBox::Question;
    case platform::PromptIcon::kWarning:
      return QMessageBox::Warning;
    case platform::PromptIcon::kError:
      return QMessageBox::Critical;
    case platform::PromptIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox* NewQuestionBox(const platform::PromptQuestion& question, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(ToQString(question.caption));
  box->setText(ToQString(question.text));
  box->setIcon(QuestionIcon(question.icon));
  QMessageBox::StandardButtons buttons;
  std::vector<platform::PromptAnswer> answers = question.buttons;
  // A question without buttons still gets OK, so the box can be closed and answers.front() below
  // always has an element.
  if (answers.empty()) answers.push_back(platform::kAnswerOk);
  for (platform::PromptAnswer answer : answers) buttons |= QuestionButton(answer);
  box->setStandardButtons(buttons);
  // The first listed answer, not the order of the flags, picks the default: with {No, Yes} the
  // default is No.
  box->setDefaultButton(QuestionButton(answers.front()));
  return box;
}

}  // namespace orv
