// The monitor's message boxes as questions: their default answers and whether they
// are shown at all.
//
// Every message box is written to the debug output before it is shown. With
// ORVALLINE_PROMPT_SCRIPT set, or without a display, none is shown: each is answered
// from the script, and once the script is used up with Cancel or No where offered,
// else OK. Texts are CP932. Any thread.
#ifndef ORVALLINE_MONITOR_CORE_PROMPTS_H_
#define ORVALLINE_MONITOR_CORE_PROMPTS_H_

#include <string>
#include <vector>

#include "platform/prompt.h"

namespace orv::monitor {

// "Orvalline管理ツール" (CP932), the caption of the monitor's message boxes.
std::string MonitorAppName();

// A question with the monitor's default answer: Cancel when offered, else No when
// offered, else OK. Empty buttons mean OK only.
platform::PromptQuestion MonitorQuestion(
    std::string text, std::vector<platform::PromptAnswer> buttons = {},
    platform::PromptIcon icon = platform::PromptIcon::kNone, std::string caption = {});

// True when message boxes are answered without being shown.
bool AnswerPromptsWithoutDisplay();

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_PROMPTS_H_
