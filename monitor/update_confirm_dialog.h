// CUpdateConfirmDlg (template 134, "アップデート内容確認"): what a chosen update
// program is for, confirmed with OK or cancelled.
//
// ConfirmUpdateWithDialog is the page's one road to it: a test hook answers when
// installed; with ORVALLINE_PROMPT_SCRIPT set or without a display the question is
// written to the debug output and answered from the script (Cancel once it is used
// up); otherwise the dialog is shown modally.
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_UPDATE_CONFIRM_DIALOG_H_
#define ORVALLINE_MONITOR_UPDATE_CONFIRM_DIALOG_H_

#include <QDialog>
#include <functional>

#include "monitor/core/update_registration.h"

class QLineEdit;

namespace orv::monitor {

class CUpdateConfirmDlg : public QDialog {
  Q_OBJECT

 public:
  CUpdateConfirmDlg(const UpdateConfirmation& confirmation, QWidget* parent);

  QLineEdit* file_edit() const { return file_; }              // 8000
  QLineEdit* apsys_edit() const { return apsys_; }            // 8001
  QLineEdit* applicable_edit() const { return applicable_; }  // 8002
  QLineEdit* updated_edit() const { return updated_; }        // 8003

 private:
  QLineEdit* file_;
  QLineEdit* apsys_;
  QLineEdit* applicable_;
  QLineEdit* updated_;
};

using UpdateConfirmHook = std::function<bool(const UpdateConfirmation&)>;

// True only when the administrator confirms.
bool ConfirmUpdateWithDialog(QWidget* parent, const UpdateConfirmation& confirmation);

// Answers the confirmation with `hook` until the guard goes (tests).
class ScopedUpdateConfirmHook {
 public:
  explicit ScopedUpdateConfirmHook(UpdateConfirmHook hook);
  ~ScopedUpdateConfirmHook();
  ScopedUpdateConfirmHook(const ScopedUpdateConfirmHook&) = delete;
  ScopedUpdateConfirmHook& operator=(const ScopedUpdateConfirmHook&) = delete;

 private:
  UpdateConfirmHook previous_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_UPDATE_CONFIRM_DIALOG_H_
