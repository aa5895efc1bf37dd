// The agent's questions as windows: message boxes and CServerConnectErrorDlg shown on
// the GUI thread. A question asked on another thread (the worker, a download thread)
// is handed to the GUI thread, and the asking thread waits for the answer.
//
// Thread safety: Ask and ShowServerConnectError may be called from any thread while
// the GUI thread runs its event loop; the prompter must outlive every call.
#ifndef ORVALLINE_LOCAL_QT_WIDGET_PROMPTER_H_
#define ORVALLINE_LOCAL_QT_WIDGET_PROMPTER_H_

#include <QMessageBox>

#include "local/agent_prompter.h"
#include "local/qt/connect_error_dialog.h"

class QObject;
class QWidget;

namespace orv::local {

// Builds the message box of a question (not shown); exposed for tests.
QMessageBox* MakeQuestionBox(const platform::PromptQuestion& question, QWidget* parent);
// The answer that a button of such a box stands for.
platform::PromptAnswer AnswerOfButton(QMessageBox::StandardButton button,
                                      const platform::PromptQuestion& question);

class WidgetPrompter : public AgentPrompter {
 public:
  // `gui_object` lives on the GUI thread; windows are shown without an owner.
  explicit WidgetPrompter(QObject* gui_object, ConnectErrorDialogHooks hooks =
                                                   DefaultConnectErrorDialogHooks());

  platform::PromptAnswer Ask(const platform::PromptQuestion& question) override;
  uint32_t ShowServerConnectError(ServerConnectErrorModel& model) override;
  // CUpdateProgressDlg on the GUI thread.
  std::unique_ptr<UpdateProgressView> CreateUpdateProgress() override;

 private:
  QObject* gui_object_;
  ConnectErrorDialogHooks hooks_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_QT_WIDGET_PROMPTER_H_
