// CUpdateProgressDlg: the modeless window that shows the progress of one update
// download, and the view that drives it from the download thread.
//
// The dialog lives on the GUI thread. Pressing "キャンセル" or closing the window hides
// it; from then on the download counts as cancelled. UpdateProgressWindowView is used
// by the download thread: it creates the dialog on the GUI thread, hands texts over
// (only the newest texts are kept while the GUI thread is busy) and destroys the
// dialog when it is destroyed itself. The steps of the download also go to the
// debug output, as without a display.
#ifndef ORVALLINE_LOCAL_QT_UPDATE_PROGRESS_DIALOG_H_
#define ORVALLINE_LOCAL_QT_UPDATE_PROGRESS_DIALOG_H_

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "local/update_progress.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace orv::local {

class UpdateProgressDialog : public QDialog {
 public:
  explicit UpdateProgressDialog(QWidget* parent = nullptr);

  // Writes the texts; a control is written only when its text differs.
  void SetTexts(const UpdateProgressTexts& texts);

  // True once the user cancelled or closed the window. Any thread may read the flag
  // through cancel_flag().
  bool cancelled() const { return cancelled_->load(); }
  std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancelled_; }

  // The control of an id (kProgressStatusId, ...); nullptr for another id.
  QWidget* Control(int id) const;
  // How many times a control's text was written (for tests).
  int writes() const { return writes_; }

  void reject() override;  // "キャンセル", Escape and closing the window

 private:
  void SetLabel(QLabel* label, const std::string& cp932_text);

  QLabel* status_;
  QLabel* name_;
  QLabel* file_;
  QLabel* size_;
  QProgressBar* bar_;
  QPushButton* cancel_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  int writes_ = 0;
};

// The view of a download thread on an UpdateProgressDialog of the GUI thread that
// `gui_object` lives on.
class UpdateProgressWindowView : public UpdateProgressView {
 public:
  explicit UpdateProgressWindowView(QObject* gui_object);
  ~UpdateProgressWindowView() override;

  void Show(const UpdateProgressTexts& texts) override;
  bool Cancelled() override;

 private:
  // Newest texts not yet shown; shared with the GUI thread.
  struct Pending {
    std::mutex mutex;
    std::optional<UpdateProgressTexts> texts;
  };

  QObject* gui_object_;
  DebugOutputProgressView debug_output_;  // the steps also go to the debug output
  QPointer<UpdateProgressDialog> dialog_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_QT_UPDATE_PROGRESS_DIALOG_H_
