#include "local/qt/widget_prompter.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <memory>

#include "common/qt/qt_text.h"
#include "common/qt/question_box.h"
#include "local/qt/update_progress_dialog.h"
#include "platform/event_log.h"
#include "platform/prompt.h"

namespace orv::local {
namespace {

// Runs `work` on the thread of `gui_object` and returns its result; the calling
// thread waits.
template <typename Work>
auto RunOnGuiThread(QObject* gui_object, Work work) -> decltype(work()) {
  if (QThread::currentThread() == gui_object->thread()) return work();
  decltype(work()) result{};
  QMetaObject::invokeMethod(
      gui_object, [&result, &work] { result = work(); }, Qt::BlockingQueuedConnection);
  return result;
}

}  // namespace

QMessageBox* MakeQuestionBox(const platform::PromptQuestion& question, QWidget* parent) {
  QMessageBox* box = NewQuestionBox(question, parent);
  // The agent has no window of its own: its questions stay above the application's.
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return box;
}

platform::PromptAnswer AnswerOfButton(QMessageBox::StandardButton button,
                                      const platform::PromptQuestion& question) {
  for (platform::PromptAnswer answer : question.buttons) {
    if (QuestionButton(answer) == button) return answer;
  }
  // Closed without a button: the box's escape answer, Cancel or No when offered.
  for (platform::PromptAnswer answer : question.buttons) {
    if (answer == platform::kAnswerCancel || answer == platform::kAnswerNo) return answer;
  }
  return platform::kAnswerOk;
}

WidgetPrompter::WidgetPrompter(QObject* gui_object, ConnectErrorDialogHooks hooks)
    : gui_object_(gui_object), hooks_(std::move(hooks)) {}

platform::PromptAnswer WidgetPrompter::Ask(const platform::PromptQuestion& question) {
  // Every message box is also written to the debug output, with the answer given.
  for (const std::string& line : platform::DescribePromptQuestion(question))
    platform::DebugOutput(line);
  const platform::PromptAnswer answer = RunOnGuiThread(gui_object_, [&question] {
    std::unique_ptr<QMessageBox> box(MakeQuestionBox(question, nullptr));
    box->exec();
    auto button = static_cast<QMessageBox::StandardButton>(
        box->standardButton(box->clickedButton()));
    return AnswerOfButton(button, question);
  });
  platform::DebugOutput(std::string("[prompt] answer: ") +
                        platform::PromptAnswerWord(answer) + " (clicked)");
  return answer;
}

uint32_t WidgetPrompter::ShowServerConnectError(ServerConnectErrorModel& model) {
  return RunOnGuiThread(gui_object_, [this, &model] {
    ServerConnectErrorDialog dialog(model, hooks_, nullptr);
    return static_cast<uint32_t>(dialog.exec());
  });
}

std::unique_ptr<UpdateProgressView> WidgetPrompter::CreateUpdateProgress() {
  return std::make_unique<UpdateProgressWindowView>(gui_object_);
}

}  // namespace orv::local
