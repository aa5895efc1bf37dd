/*
 * Checks the display-less prompt against real script files and the debug log. It covers word
 * parsing, the order in which questions consume script lines, fallbacks to the default, the logged
 * description and answer, and the environment test for a display. Each PromptTest gets its own
 * ScopedMachineRoot for files and clears ORVALLINE_PROMPT_SCRIPT before and after, because the
 * variable and the script position are process-wide. The last test covers the peer check of the
 * local access code.
 */
#include "platform/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/local_access.h"
#include "platform/scoped_machine_root.h"

namespace orv::platform {
namespace {

class PromptTest : public ::testing::Test {
 protected:
  // Unsetting the variable before and after keeps one test's script from answering another test's
  // questions. The emptied path also resets the shared script position at the next question.
  void SetUp() override { unsetenv("ORVALLINE_PROMPT_SCRIPT"); }
  void TearDown() override { unsetenv("ORVALLINE_PROMPT_SCRIPT"); }

  // Points ORVALLINE_PROMPT_SCRIPT at a new script file with `content`.
  void UseScript(const std::string& name, const std::string& content) {
    root_.WriteFile(name, content);
    setenv("ORVALLINE_PROMPT_SCRIPT", (root_.path() + "/" + name).c_str(), 1);
  }

  // The two-line text exercises the splitting into separate "text:" lines that the log test
  // expects.
  static PromptQuestion Question(std::vector<PromptAnswer> buttons,
                                 PromptAnswer fallback) {
    PromptQuestion question;
    question.caption = "OrvallineLocal";
    question.text = "first line\nsecond line";
    question.buttons = std::move(buttons);
    question.icon = PromptIcon::kQuestion;
    question.default_answer = fallback;
    return question;
  }

  ScopedMachineRoot root_;
};

TEST_F(PromptTest, AnswerWordsRoundTrip) {
  for (PromptAnswer answer :
       {kAnswerOk, kAnswerCancel, kAnswerRetry, kAnswerYes, kAnswerNo})
    EXPECT_EQ(ParsePromptAnswerWord(PromptAnswerWord(answer)), answer);
  EXPECT_EQ(ParsePromptAnswerWord("  YES\r"), kAnswerYes);
  EXPECT_EQ(ParsePromptAnswerWord("Retry"), kAnswerRetry);
  EXPECT_EQ(ParsePromptAnswerWord("abort"), std::nullopt);
  EXPECT_EQ(ParsePromptAnswerWord(""), std::nullopt);
}

TEST_F(PromptTest, ScriptAnswersQuestionsInOrderThenDefaultsApply) {
  // The non-empty words are yes, No, retry, ok and maybe. The first three questions take them as
  // offered buttons, ok is refused by a yes/no box, maybe is unknown, and the next two questions
  // find the script used up.
  UseScript("script.txt", "yes\n\n  No \r\nretry\nok\nmaybe\n");
  const PromptQuestion yes_no = Question({kAnswerYes, kAnswerNo}, kAnswerYes);
  const PromptQuestion three = Question({kAnswerYes, kAnswerNo, kAnswerRetry}, kAnswerNo);
  EXPECT_EQ(AskWithoutDisplay(yes_no), kAnswerYes);
  EXPECT_EQ(AskWithoutDisplay(yes_no), kAnswerNo);  // empty lines are skipped
  EXPECT_EQ(AskWithoutDisplay(three), kAnswerRetry);
  // "ok" is not a button of a yes/no question: consumed, the default applies.
  EXPECT_EQ(AskWithoutDisplay(Question({kAnswerYes, kAnswerNo}, kAnswerNo)), kAnswerNo);
  // An unknown word likewise.
  EXPECT_EQ(AskWithoutDisplay(three), kAnswerNo);
  // Used up.
  EXPECT_EQ(AskWithoutDisplay(yes_no), kAnswerYes);
  EXPECT_EQ(AskWithoutDisplay(three), kAnswerNo);

  // Lines added later are answered (the script is read anew for every question).
  std::ofstream(root_.path() + "/script.txt", std::ios::app) << "retry\n";
  // The appended retry is the sixth word, so the position kept across rereads reaches it.
  EXPECT_EQ(AskWithoutDisplay(three), kAnswerRetry);

  // Another script starts at its first line.
  UseScript("other.txt", "cancel\n");
  // The path changed, so cancel is taken as answer 1 of the new file.
  EXPECT_EQ(AskWithoutDisplay(Question({kAnswerOk, kAnswerCancel}, kAnswerOk)),
            kAnswerCancel);
}

TEST_F(PromptTest, WithoutScriptTheDefaultAnswersAndEverythingIsLogged) {
  EXPECT_EQ(AskWithoutDisplay(Question({kAnswerOk, kAnswerCancel}, kAnswerOk)),
            kAnswerOk);
  // A script path naming no file behaves like no script at all.
  setenv("ORVALLINE_PROMPT_SCRIPT", (root_.path() + "/missing.txt").c_str(), 1);
  EXPECT_EQ(AskWithoutDisplay(Question({kAnswerYes, kAnswerNo}, kAnswerNo)), kAnswerNo);
  // A question without buttons is an OK box.
  UseScript("ok.txt", "ok\n");
  EXPECT_EQ(AskWithoutDisplay(Question({}, kAnswerOk)), kAnswerOk);

  const std::string log = root_.ReadFile("log/debug.log");
  // The description lines and the default-answer line must appear together and in exactly this
  // order.
  EXPECT_NE(log.find("[prompt] caption: OrvallineLocal\n"
                     "[prompt] icon: question\n"
                     "[prompt] text: first line\n"
                     "[prompt] text: second line\n"
                     "[prompt] buttons: ok cancel\n"
                     "[prompt] answer: ok (default)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[prompt] buttons: ok\n[prompt] answer: ok (script line 1)\n"),
            std::string::npos)
      << log;
}

TEST_F(PromptTest, DisplayComesFromTheEnvironment) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Copies are saved because the test clears and sets both variables and restores them at the end.
  std::string saved_display = display ? display : "";
  std::string saved_wayland = wayland ? wayland : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(HasDisplay());
  // Set but empty still means no display.
  setenv("DISPLAY", "", 1);
  EXPECT_FALSE(HasDisplay());
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(HasDisplay());
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":0", 1);
  EXPECT_TRUE(HasDisplay());
  if (display)
    setenv("DISPLAY", saved_display.c_str(), 1);
  else
    unsetenv("DISPLAY");
  if (wayland) setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

// With 1000 passed as the user to match, local peers of uid 1000 or 0 are served. Uid 1001,
// 0xFFFFFFFF and every remote peer are refused.
TEST(LocalAccessTest, OnlyLocalClientsOfTheSameUserOrRootAreServed) {
  struct Case {
    bool remote;
    uint32_t uid;
    bool served;
  } cases[] = {
      {false, 1000, true}, {false, 0, true}, {false, 1001, false},
      {true, 1000, false}, {true, 0, false}, {false, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    PipePeer peer;
    peer.remote = c.remote;
    peer.uid = c.uid;
    EXPECT_EQ(IsSameUserOrRoot(peer, 1000), c.served) << c.remote << " " << c.uid;
  }
  // The one-argument form must serve a peer carrying the current user's id.
  PipePeer self;
  self.uid = CurrentUserId();
  EXPECT_TRUE(IsSameUserOrRoot(self));
}

}  // namespace
}  // namespace orv::platform
