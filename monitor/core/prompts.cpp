/*
 * Builds the monitor's message-box questions by filling in the caption and choosing the default
 * answer from the offered buttons. It also decides whether prompts are answered without being
 * shown.
 */
#include "monitor/core/prompts.h"

#include <algorithm>
#include <cstdlib>

#include "monitor/core/text.h"

namespace orv::monitor {

std::string MonitorAppName() { return Sjis("Orvalline管理ツール"); }

platform::PromptQuestion MonitorQuestion(std::string text,
                                         std::vector<platform::PromptAnswer> buttons,
                                         platform::PromptIcon icon, std::string caption) {
  platform::PromptQuestion question;
  // An empty caption means the application name.
  question.caption = caption.empty() ? MonitorAppName() : std::move(caption);
  question.text = std::move(text);
  question.icon = icon;
  auto offered = [&](platform::PromptAnswer answer) {
    return std::find(buttons.begin(), buttons.end(), answer) != buttons.end();
  };
  // The default is chosen before buttons is moved into the question, since the search would
  // otherwise run over a moved-from vector; e.g. {Ok, Cancel} defaults to Cancel, {Yes, No} to No,
  // and {} to OK.
  question.default_answer = offered(platform::kAnswerCancel) ? platform::kAnswerCancel
                            : offered(platform::kAnswerNo)   ? platform::kAnswerNo
                                                             : platform::kAnswerOk;
  question.buttons = std::move(buttons);
  return question;
}

bool AnswerPromptsWithoutDisplay() {
  const char* script = std::getenv("ORVALLINE_PROMPT_SCRIPT");
  // A non-empty script variable alone is enough, even when a display is present.
  return (script != nullptr && script[0] != '\0') || !platform::HasDisplay();
}

}  // namespace orv::monitor
