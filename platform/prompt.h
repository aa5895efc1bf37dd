// Questions asked without a display.
//
// A program that runs without a display (the agent on a server or in a test) cannot
// show its message boxes. Each question it would show is written to the debug output
// (caption, text, buttons) and answered from the prompt script: the file named by
// ORVALLINE_PROMPT_SCRIPT, one answer word per line ("ok", "cancel", "yes", "no",
// "retry"; letter case and surrounding blanks do not matter, empty lines are
// skipped). Each question consumes one line. Without a script, or once it is used up,
// the question's own default answer applies (the answer that goes on without further
// input). A word that is not one of the question's buttons is consumed and the
// default answer applies; the debug output says so.
//
// Answers are the Windows dialog results (IDOK 1, IDCANCEL 2, IDRETRY 4, IDYES 6,
// IDNO 7), so callers compare them as the design does.
//
// Thread safety: any thread may ask; questions are answered one at a time in the
// order in which they take the process-wide script position. The script is read anew
// for every question, so a test may extend it while the program runs; a change of
// ORVALLINE_PROMPT_SCRIPT to another file starts at that file's first line.
#ifndef ORVALLINE_PLATFORM_PROMPT_H_
#define ORVALLINE_PLATFORM_PROMPT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

enum PromptAnswer : uint32_t {
  kAnswerOk = 1,
  kAnswerCancel = 2,
  kAnswerRetry = 4,
  kAnswerYes = 6,
  kAnswerNo = 7,
};

enum class PromptIcon { kNone, kInformation, kQuestion, kWarning, kError };

// One question as a message box would show it. Texts are CP932.
struct PromptQuestion {
  std::string caption;
  std::string text;
  std::vector<PromptAnswer> buttons;  // in the order shown; empty means OK only
  PromptIcon icon = PromptIcon::kNone;
  PromptAnswer default_answer = kAnswerOk;
};

// The word of an answer ("ok", ...), and the answer of a word (case-insensitive,
// blanks around it ignored); empty for an unknown word.
const char* PromptAnswerWord(PromptAnswer answer);
std::optional<PromptAnswer> ParsePromptAnswerWord(std::string_view word);

// Writes the question to the debug output and returns its answer from the prompt
// script or its default. Never fails: an unreadable script counts as used up.
PromptAnswer AskWithoutDisplay(const PromptQuestion& question);

// The lines AskWithoutDisplay writes for a question (without the answer line);
// exposed so that tests and the progress reports of other code use one form.
std::vector<std::string> DescribePromptQuestion(const PromptQuestion& question);

// True when the process has a display to show windows on (an X11 or Wayland display
// named in the environment).
bool HasDisplay();

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_PROMPT_H_
