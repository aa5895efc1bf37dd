/*
 * Sends every monitor prompt through AskMessageBox, which checks three routes in turn: an
 * installed hook answers, otherwise prompts are answered without any display when that mode is on,
 * otherwise a modal QMessageBox is shown. ShowMessage and AskQuestion only build the question with
 * MonitorQuestion. ScopedMessageBoxHook swaps one process-wide hook and puts the previous one back
 * when it goes, so guards nest.
 */
#include "monitor/message_box.h"

#include <QMessageBox>
#include <memory>
#include <vector>

#include "common/qt/qt_text.h"
#include "common/qt/question_box.h"
#include "monitor/core/prompts.h"
#include "monitor/core/text.h"
#include "platform/event_log.h"

namespace orv::monitor {
namespace {

// A function-local static, so the hook exists on first use whatever the order of static
// initialisation.
MessageBoxHook& CurrentHook() {
  static MessageBoxHook hook;
  return hook;
}

platform::PromptAnswer ShowBox(QWidget* parent,
                               const platform::PromptQuestion& question) {
  std::unique_ptr<QMessageBox> box(NewQuestionBox(question, parent));
  // Esc counts as a click on the default answer's button.
  box->setEscapeButton(QuestionButton(question.default_answer));
  const int clicked = box->exec();
  std::vector<platform::PromptAnswer> buttons = question.buttons;
  // With no buttons listed, OK is the only one matched; a clicked code matching none falls back to
  // the default answer below.
  if (buttons.empty()) buttons.push_back(platform::kAnswerOk);
  for (platform::PromptAnswer answer : buttons) {
    if (clicked == QuestionButton(answer)) return answer;
  }
  return question.default_answer;
}

}  // namespace

platform::PromptAnswer AskMessageBox(QWidget* parent,
                                     const platform::PromptQuestion& question) {
  if (CurrentHook()) {
    for (const std::string& line : platform::DescribePromptQuestion(question))
      platform::DebugOutput(line);
    // The question is logged before the hook answers, so the debug output reads the same with or
    // without a hook.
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

// Restores the outer hook, so guards must end in reverse order of creation.
ScopedMessageBoxHook::~ScopedMessageBoxHook() { CurrentHook() = std::move(previous_); }

}  // namespace orv::monitor
