// The monitor's one road to message boxes.
//
// Every box is written to the debug output (caption, text, buttons) first. With
// ORVALLINE_PROMPT_SCRIPT set, or without a display, nothing is shown: the answer
// comes from the script, and once it is used up Cancel or No where offered, else OK
// (platform/prompt.h, monitor/core/prompts.h). Otherwise a QMessageBox is shown.
// Tests may install a hook that answers instead (and sees every question).
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_MESSAGE_BOX_H_
#define ORVALLINE_MONITOR_MESSAGE_BOX_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/prompt.h"

class QWidget;

namespace orv::monitor {

using MessageBoxHook =
    std::function<platform::PromptAnswer(const platform::PromptQuestion&)>;

// Shows (or answers) `question`; texts are CP932.
platform::PromptAnswer AskMessageBox(QWidget* parent,
                                     const platform::PromptQuestion& question);

// Shortcuts with the monitor's caption and default answers.
platform::PromptAnswer ShowMessage(QWidget* parent, const std::string& text,
                                   platform::PromptIcon icon);
platform::PromptAnswer AskQuestion(QWidget* parent, const std::string& text,
                                   std::vector<platform::PromptAnswer> buttons,
                                   platform::PromptIcon icon);

// Replaces the boxes by `hook` until the returned guard goes (tests). Hooks nest; the
// innermost answers.
class ScopedMessageBoxHook {
 public:
  explicit ScopedMessageBoxHook(MessageBoxHook hook);
  ~ScopedMessageBoxHook();
  ScopedMessageBoxHook(const ScopedMessageBoxHook&) = delete;
  ScopedMessageBoxHook& operator=(const ScopedMessageBoxHook&) = delete;

 private:
  MessageBoxHook previous_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_MESSAGE_BOX_H_
