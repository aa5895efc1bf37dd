#include "monitor/message_box.h"

#include <QMessageBox>

#include "common/qt/qt_text.h"
#include "monitor/core/prompts.h"
#include "monitor/core/text.h"
#include "platform/event_log.h"

namespace orv::monitor {
namespace {

MessageBoxHook& CurrentHook() {
  static MessageBoxHook hook;
  return hook;
}

QMessageBox::StandardButton ButtonOf(platform::PromptAnswer answer) {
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
  return QMessageBox::Ok;
}

QMessageBox::Icon IconOf(platform::PromptIcon icon) {
  switch (icon) {
    case platform::PromptIcon::kNone:
      return QMessageBox::NoIcon;
    case platform::PromptIcon::kInformation:
      return QMessageBox::Information;
    case platform::PromptIcon::kQuestion:
      return QMessageBox::Question;
    case platform::PromptIcon::kWarning:
      return QMessageBox::Warning;
    case platform::PromptIcon::kError:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

platform::PromptAnswer ShowBox(QWidget* parent,
                               const platform::PromptQuestion& question) {
  QMessageBox box(IconOf(question.icon), ToQString(question.caption),
                  ToQString(question.text), QMessageBox::NoButton, parent);
  std::vector<platform::PromptAnswer> buttons = question.buttons;
  if (buttons.empty()) buttons.push_back(platform::kAnswerOk);
  for (platform::PromptAnswer answer : buttons) box.addButton(ButtonOf(answer));
  box.setDefaultButton(ButtonOf(buttons.front()));
  box.setEscapeButton(ButtonOf(question.default_answer));
  int clicked = box.exec();
  for (platform::PromptAnswer answer : buttons) {
    if (clicked == ButtonOf(answer)) return answer;
  }
  return question.default_answer;
}

}  // namespace

platform::PromptAnswer AskMessageBox(QWidget* parent,
                                     const platform::PromptQuestion& question) {
  if (CurrentHook()) {
    for (const std::string& line : platform::DescribePromptQuestion(question))
      platform::DebugOutput(line);
    return CurrentHook()(question);
  }
  // Writes the question to the debug output itself.
  if (AnswerPromptsWithoutDisplay()) return platform::AskWithoutDisplay(question);
  for (const std::string& line : platform::DescribePromptQuestion(question))
    platform::DebugOutput(line);
  return ShowBox(parent, question);
}

platform::PromptAnswer ShowMessage(QWidget* parent, const std::string& text,
                                   platform::PromptIcon icon) {
  return AskMessageBox(parent, MonitorQuestion(text, {}, icon));
}

platform::PromptAnswer AskQuestion(QWidget* parent, const std::string& text,
                                   std::vector<platform::PromptAnswer> buttons,
                                   platform::PromptIcon icon) {
  return AskMessageBox(parent, MonitorQuestion(text, std::move(buttons), icon));
}

ScopedMessageBoxHook::ScopedMessageBoxHook(MessageBoxHook hook)
    : previous_(std::move(CurrentHook())) {
  CurrentHook() = std::move(hook);
}

ScopedMessageBoxHook::~ScopedMessageBoxHook() { CurrentHook() = std::move(previous_); }

}  // namespace orv::monitor
