/*
 * Answers message-box questions when no window can be shown. AskWithoutDisplay writes the
 * question's description to the debug output and takes the next word from the prompt script
 * through TakeScriptWord. It accepts that word only when it names one of the question's buttons,
 * and otherwise uses the question's default. The script position is one process-wide record
 * guarded by a single mutex, so concurrent askers each take a distinct word. The file is read
 * again for every question. HasDisplay only inspects the environment.
 */
#include "platform/prompt.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/event_log.h"

namespace orv::platform {
namespace {

// Where the process stands in its prompt script. Guarded by ScriptMutex().
struct ScriptPosition {
  std::string path;       // the script the position belongs to
  size_t next_index = 0;  // answers (non-empty lines) consumed so far
};

std::mutex& ScriptMutex() {
  static std::mutex mutex;
  return mutex;
}

ScriptPosition& Position() {
  static ScriptPosition position;
  return position;
}

// Strips spaces, tabs, CR and LF from both ends, so the script line "  No \r" becomes "No" and a
// line of blanks becomes empty.
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t' ||
                         text[begin] == '\r' || text[begin] == '\n'))
    ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                         text[end - 1] == '\r' || text[end - 1] == '\n'))
    --end;
  return std::string(text.substr(begin, end - begin));
}

// The non-empty lines of the script, trimmed; empty when there is no script or it
// cannot be read.
std::vector<std::string> ReadScriptWords(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable script yields no words, which the caller treats the same as a used-up
  // script.
  if (!in) return words;
  std::string line;
  while (std::getline(in, line)) {
    std::string word = Trim(line);
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

// Takes the next word of the script named by ORVALLINE_PROMPT_SCRIPT; empty when
// there is none. *line_number receives its 1-based position among the answers.
std::optional<std::string> TakeScriptWord(size_t* line_number) {
  const char* env = std::getenv("ORVALLINE_PROMPT_SCRIPT");
  std::string path = env != nullptr ? env : "";
  std::lock_guard<std::mutex> lock(ScriptMutex());
  ScriptPosition& position = Position();
  // A different path, including the empty one of an unset variable, starts again at the first
  // answer. The same path keeps its position even if the file was rewritten.
  if (position.path != path) {
    position.path = path;
    position.next_index = 0;
  }
  if (path.empty()) return std::nullopt;
  // The file is read again on each question while the lock is held, so words appended between
  // questions are seen and two threads never take the same index.
  std::vector<std::string> words = ReadScriptWords(path);
  // line_number is left untouched when no word remains. Answers count only non-empty lines: in
  // "yes\n\n  No" the word No is answer 2 although it sits on the file's third line.
  if (position.next_index >= words.size()) return std::nullopt;
  *line_number = position.next_index + 1;
  return words[position.next_index++];
}

const char* IconWord(PromptIcon icon) {
  switch (icon) {
    case PromptIcon::kInformation:
      return "information";
    case PromptIcon::kQuestion:
      return "question";
    case PromptIcon::kWarning:
      return "warning";
    case PromptIcon::kError:
      return "error";
    case PromptIcon::kNone:
      break;
  }
  return "none";
}

std::vector<PromptAnswer> ButtonsOf(const PromptQuestion& question) {
  // An empty button list stands for an OK-only box, so OK is then the one answer a script can
  // give.
  if (question.buttons.empty()) return {kAnswerOk};
  return question.buttons;
}

}  // namespace

const char* PromptAnswerWord(PromptAnswer answer) {
  switch (answer) {
    case kAnswerOk:
      return "ok";
    case kAnswerCancel:
      return "cancel";
    case kAnswerRetry:
      return "retry";
    case kAnswerYes:
      return "yes";
    case kAnswerNo:
      return "no";
  }
  return "?";
}

std::optional<PromptAnswer> ParsePromptAnswerWord(std::string_view word) {
  std::string lower = Trim(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Matching against PromptAnswerWord keeps parsing and printing on one table: "Retry" lowers to
  // "retry" and maps to kAnswerRetry, while "abort" matches nothing.
  for (PromptAnswer answer :
       {kAnswerOk, kAnswerCancel, kAnswerRetry, kAnswerYes, kAnswerNo}) {
    if (lower == PromptAnswerWord(answer)) return answer;
  }
  return std::nullopt;
}

std::vector<std::string> DescribePromptQuestion(const PromptQuestion& question) {
  std::vector<std::string> lines;
  lines.push_back("[prompt] caption: " + question.caption);
  lines.push_back(std::string("[prompt] icon: ") + IconWord(question.icon));
  std::string text = question.text;
  size_t start = 0;
  // Each newline-separated piece becomes its own line. With no newline left, npos makes substr
  // take the rest, so "first line\nsecond line" gives two text lines and an empty text still gives
  // one empty text line.
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back("[prompt] text: " + text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string buttons = "[prompt] buttons:";
  for (PromptAnswer answer : ButtonsOf(question)) {
    buttons += ' ';
    buttons += PromptAnswerWord(answer);
  }
  lines.push_back(buttons);
  return lines;
}

PromptAnswer AskWithoutDisplay(const PromptQuestion& question) {
  for (const std::string& line : DescribePromptQuestion(question)) DebugOutput(line);

  const std::vector<PromptAnswer> buttons = ButtonsOf(question);
  size_t line_number = 0;
  std::optional<std::string> word = TakeScriptWord(&line_number);
  std::ostringstream note;
  PromptAnswer answer = question.default_answer;
  if (!word) {
    note << "[prompt] answer: " << PromptAnswerWord(answer) << " (default)";
  } else {
    std::optional<PromptAnswer> parsed = ParsePromptAnswerWord(*word);
    bool offered = false;
    // An unparsed word is never offered, and a parsed word outside the buttons is rejected too.
    // Either way TakeScriptWord has already consumed it.
    for (PromptAnswer button : buttons)
      offered = offered || (parsed && *parsed == button);
    if (offered) {
      answer = *parsed;
      note << "[prompt] answer: " << PromptAnswerWord(answer) << " (script line "
           << line_number << ")";
    } else {
      note << "[prompt] answer: " << PromptAnswerWord(answer) << " (default; script line "
           << line_number << " \"" << *word << "\" is not a button of this question)";
    }
  }
  // The answer line follows the description, giving the sequence the tests search the debug log
  // for.
  DebugOutput(note.str());
  return answer;
}

bool HasDisplay() {
  // A variable that is set but empty does not count as a display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

}  // namespace orv::platform
