// CServerConnectErrorDlg, the computer chooser and the hand-over of questions to the
// GUI thread, on the offscreen platform.
#include "local/qt/connect_error_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/qt/qt_text.h"
#include "local/qt/widget_prompter.h"
#include "platform/scoped_machine_root.h"

// fontconfig, loaded by Qt's font database, keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace orv::local {
namespace {

// Built once, on the offscreen platform chosen before construction, and never destroyed.
QApplication& App() {
  static int argc = 1;
  static char name[] = "connect_error_dialog_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Turns UTF-8 literals into QStrings for comparison.
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Processes events until `condition` holds (at most 10 s).
template <typename Condition>
bool ProcessUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each pass lets events run for up to 10 ms, so windows and calls handed over from other
    // threads make progress while the condition is polled.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class ConnectErrorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // The LMHOSTS file under the scoped root gives the model names to offer: ALPHA, beta and
    // Alpha; the yes test expects Alpha not to be offered next to ALPHA.
    root_.WriteFile("etc/lmhosts",
                    "10.0.0.1 ALPHA # server room\n10.0.0.2 beta\n10.0.0.3 Alpha\n");
  }

  // A model whose store succeeds unless `store_error_` is set.
  ServerConnectErrorModel MakeModel(uint32_t extended) {
    return ServerConnectErrorModel(cp932::FromUtf8("OrvallineLocal"), "SRV1", extended,
                                   [this](std::string_view name) {
                                     // Every store call is recorded, whether it fails or not.
                                     stored_.emplace_back(name);
                                     return store_error_;
                                   });
  }

  ConnectErrorDialogHooks Hooks() {
    ConnectErrorDialogHooks hooks;
    hooks.choose_computer = [this](const std::vector<std::string>& computers, QWidget*) {
      offered_ = computers;
      // The chooser hook records what it was offered and returns whatever answer the test has set.
      return chooser_answer_;
    };
    hooks.show_error = [this](const std::string& title, const std::string& text,
                              QWidget*) { errors_.push_back(title + "|" + text); };
    // beta also appears in LMHOSTS, which lets the yes test check that a name is offered only
    // once.
    hooks.earlier_choices = [] { return std::vector<std::string>{"GAMMA", "beta"}; };
    hooks.remember_choice = [this](const std::string& name) {
      remembered_.push_back(name);
    };
    return hooks;
  }

  // State shared by the hooks and the model's store; each test gets a fresh fixture.
  platform::ScopedMachineRoot root_;
  std::vector<std::string> stored_;
  uint32_t store_error_ = 0;
  std::optional<std::string> chooser_answer_;
  std::vector<std::string> offered_;
  std::vector<std::string> errors_;
  std::vector<std::string> remembered_;
};

TEST_F(ConnectErrorDialogTest, ShowsTheTextsAndButtonsOfTheFailure) {
  struct Case {
    uint32_t extended;
    const char* message;
  } cases[] = {
      {2,
       "Orvallineサーバーが起動していません。\n"
       "Orvallineサーバーコンピュータ SRV1 を再起動後に確認してください。"},
      {53,
       "Orvallineサーバーコンピュータ　SRV1　が見つかりません。\n"
       "コンピュータの起動状態とネットワーク接続状態を確認してください。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extended);
    // Extended code 2 gives the "server not started" text and 53 the "computer not found" text,
    // both naming SRV1.
    ServerConnectErrorModel model = MakeModel(c.extended);
    ServerConnectErrorDialog dialog(model, Hooks());
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), Q("OrvallineLocal"));
    EXPECT_EQ(dialog.message_label()->text(), Q(c.message));
    EXPECT_EQ(dialog.question_label()->text(),
              Q("Orvallineサーバコンピュータを別のコンピュータに変更しますか？"));
    EXPECT_FALSE(dialog.icon_label()->pixmap().isNull());
    EXPECT_EQ(dialog.icon_label()->property("controlId").toInt(), 1000);
    EXPECT_EQ(dialog.message_label()->property("controlId").toInt(), 1001);
    EXPECT_EQ(dialog.yes_button()->text(), Q("はい(&Y)"));
    EXPECT_EQ(dialog.no_button()->text(), Q("いいえ(&N)"));
    EXPECT_EQ(dialog.reconnect_button()->text(), Q("再接続(&R)"));
    // The controlIds are 6, 7 and 4; the no and reconnect buttons also end exec() with 7 and 4.
    EXPECT_EQ(dialog.yes_button()->property("controlId").toInt(), 6);
    EXPECT_EQ(dialog.no_button()->property("controlId").toInt(), 7);
    EXPECT_EQ(dialog.reconnect_button()->property("controlId").toInt(), 4);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  }
}

TEST_F(ConnectErrorDialogTest, ButtonsEndTheDialogWithTheirResults) {
  struct Case {
    const char* what;
    std::function<void(ServerConnectErrorDialog&)> act;
    int result;
  } cases[] = {
      {"reconnect",
       [](ServerConnectErrorDialog& d) {
         QTest::mouseClick(d.reconnect_button(), Qt::LeftButton);
       },
       4},
      {"no",
       [](ServerConnectErrorDialog& d) {
         QTest::mouseClick(d.no_button(), Qt::LeftButton);
       },
       7},
      {"escape", [](ServerConnectErrorDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
       7},
      {"window closed", [](ServerConnectErrorDialog& d) { d.close(); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConnectErrorModel model = MakeModel(53);
    ServerConnectErrorDialog dialog(model, Hooks());
    dialog.show();
    // Each action must hide the dialog and leave its code in QDialog::result().
    c.act(dialog);
    EXPECT_FALSE(dialog.isVisible());
    // Escape and close go through reject(), so they end with 7, like the no button.
    EXPECT_EQ(dialog.result(), c.result);
  }
  // None of these actions reaches the store.
  EXPECT_TRUE(stored_.empty());
}

TEST_F(ConnectErrorDialogTest, YesStoresThePickedComputerAndRetries) {
  ServerConnectErrorModel model = MakeModel(53);
  ServerConnectErrorDialog dialog(model, Hooks());
  dialog.show();

  // Cancelled chooser, and a blank name: the dialog stays, nothing is stored.
  for (std::optional<std::string> answer :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    // An empty optional stands for a cancelled chooser; "  " is a name made only of blanks.
    chooser_answer_ = answer;
    QTest::mouseClick(dialog.yes_button(), Qt::LeftButton);
    // The dialog stays open after each click, so the next click reaches the same dialog.
    EXPECT_TRUE(dialog.isVisible());
  }
  // offered_ holds the candidate list from the last click.
  EXPECT_TRUE(stored_.empty());
  // LMHOSTS names first (each once), then earlier choices, then the current server.
  EXPECT_EQ(offered_, (std::vector<std::string>{"ALPHA", "beta", "GAMMA", "SRV1"}));

  // The store fails: its message (error icon, dialog title) and the dialog stays.
  store_error_ = 5;
  // Error 5 makes the store fail; its message ends in "[5]" and carries the dialog title.
  chooser_answer_ = "SRV2";
  QTest::mouseClick(dialog.yes_button(), Qt::LeftButton);
  EXPECT_TRUE(dialog.isVisible());
  ASSERT_EQ(errors_.size(), 1u);
  // The hook receives CP932 text, so it is turned into UTF-8 before comparing.
  EXPECT_EQ(cp932::ToUtf8(errors_[0]),
            "OrvallineLocal|Orvallineサーバーコンピュータの登録に失敗しました。[5]");
  // A failed store closes nothing, so nothing is remembered.
  EXPECT_TRUE(remembered_.empty());

  // Stored: retry result, and the choice is remembered.
  store_error_ = 0;
  // chooser_answer_ is still SRV2, so this click stores SRV2 a second time.
  QTest::mouseClick(dialog.yes_button(), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 4);
  // Both the failed and the successful store were recorded.
  EXPECT_EQ(stored_, (std::vector<std::string>{"SRV2", "SRV2"}));
  EXPECT_EQ(remembered_, (std::vector<std::string>{"SRV2"}));
}

TEST_F(ConnectErrorDialogTest, ComputerChooserOffersAnEditableList) {
  ComputerChooserDialog chooser({"ALPHA", "beta"});
  chooser.show();
  EXPECT_EQ(chooser.windowTitle(), Q("コンピュータ選択"));
  EXPECT_EQ(chooser.instruction_label()->text(),
            Q("Orvallineサーバーコンピュータを指定してください。"));
  QComboBox* list = chooser.computer_list();
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->itemText(0), Q("ALPHA"));
  EXPECT_EQ(list->itemText(1), Q("beta"));
  EXPECT_TRUE(list->isEditable());

  list->setCurrentIndex(1);
  EXPECT_EQ(chooser.ChosenComputer(), std::optional<std::string>("beta"));
  // The edit field is cleared first, so the typed text replaces the selected item instead of
  // adding to it.
  list->setEditText(QString());
  QTest::keyClicks(list, " NEWSRV ");
  // The blanks around the typed name are trimmed.
  EXPECT_EQ(chooser.ChosenComputer(), std::optional<std::string>("NEWSRV"));

  auto* buttons = chooser.findChild<QDialogButtonBox*>("buttons");
  ASSERT_NE(buttons, nullptr);
  QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(chooser.result(), QDialog::Accepted);
}

// Questions asked on another thread are shown on the GUI thread, and the asking thread
// gets the answer.
TEST_F(ConnectErrorDialogTest, QuestionsFromOtherThreadsAreShownOnTheGuiThread) {
  QWidget gui_object;
  // The prompter is bound to a widget of the GUI thread and uses the test hooks for the failure
  // dialog.
  WidgetPrompter prompter(&gui_object, Hooks());

  platform::PromptQuestion question;
  question.caption = cp932::FromUtf8("OrvallineLocal");
  question.text = cp932::FromUtf8("アップデートを取得しますか？");
  question.buttons = {platform::kAnswerYes, platform::kAnswerNo};
  question.icon = platform::PromptIcon::kQuestion;
  // The windows run their own event loop on the GUI thread; a timer inside it looks
  // at them and answers.
  std::atomic<int> answer{-1};
  // -1 means the asker has no answer yet; checked shows that the timer really saw the box.
  std::atomic<bool> checked{false};
  QTimer answer_box;
  // The box runs its own modal event loop on the GUI thread; this timer fires inside that loop and
  // finds the box as the active modal widget.
  QObject::connect(&answer_box, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Stopped before answering, so it does not act on a later window.
    answer_box.stop();
    EXPECT_EQ(box->windowTitle(), Q("OrvallineLocal"));
    EXPECT_EQ(box->text(), Q("アップデートを取得しますか？"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    // The asking thread is still blocked inside Ask while the box is open.
    EXPECT_EQ(answer.load(), -1);  // the asker waits
    checked = true;
    QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
  });
  answer_box.start(10);
  std::thread asker([&] { answer = prompter.Ask(question); });
  // The main thread processes events, so the question from the asker thread is delivered and shown
  // here.
  EXPECT_TRUE(ProcessUntil([&] { return answer.load() != -1; }));
  asker.join();
  EXPECT_TRUE(checked.load());
  EXPECT_EQ(answer.load(), static_cast<int>(platform::kAnswerNo));

  // Extended code 2; the answer here is reconnect, which does not reach the store.
  ServerConnectErrorModel model = MakeModel(2);
  // 0 marks "not answered yet"; the expected result is kConnectErrorRetry.
  std::atomic<uint32_t> result{0};
  QTimer answer_dialog;
  QObject::connect(&answer_dialog, &QTimer::timeout, [&] {
    auto* dialog =
        dynamic_cast<ServerConnectErrorDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    answer_dialog.stop();
    QTest::mouseClick(dialog->reconnect_button(), Qt::LeftButton);
  });
  answer_dialog.start(10);
  // ShowServerConnectError blocks the worker thread until the dialog on the GUI thread ends.
  std::thread worker([&] { result = prompter.ShowServerConnectError(model); });
  EXPECT_TRUE(ProcessUntil([&] { return result.load() != 0; }));
  worker.join();
  EXPECT_EQ(result.load(), kConnectErrorRetry);
}

TEST(QuestionBoxTest, ButtonsMapToTheirAnswers) {
  App();
  platform::PromptQuestion question;
  question.buttons = {platform::kAnswerOk, platform::kAnswerCancel};
  std::unique_ptr<QMessageBox> box(MakeQuestionBox(question, nullptr));
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Ok));
  EXPECT_EQ(AnswerOfButton(QMessageBox::Ok, question), platform::kAnswerOk);
  EXPECT_EQ(AnswerOfButton(QMessageBox::Cancel, question), platform::kAnswerCancel);
  // Closed without a button: the cancelling answer of the box.
  EXPECT_EQ(AnswerOfButton(QMessageBox::NoButton, question), platform::kAnswerCancel);
  question.buttons = {platform::kAnswerOk};
  // With Ok as the only button, closing the box counts as Ok.
  EXPECT_EQ(AnswerOfButton(QMessageBox::NoButton, question), platform::kAnswerOk);
}

}  // namespace
}  // namespace orv::local
