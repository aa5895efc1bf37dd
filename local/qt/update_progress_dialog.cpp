/*
 * Shows the progress of one update download in a modeless window and lets a download thread drive
 * that window. The dialog writes a label or the title only when its text changes, and counts those
 * writes. Its cancel button, Escape and closing all end in reject, which sets a shared atomic flag
 * and hides the window. UpdateProgressWindowView creates and deletes the dialog on the GUI thread
 * through a blocking call. It passes texts through a mutex-guarded slot, so at most one queued
 * update is in flight and that update shows the newest texts.
 */
#include "local/qt/update_progress_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "common/qt/qt_text.h"
#include "local/jp_text.h"

namespace orv::local {
namespace {

QLabel* AddLabel(QVBoxLayout* layout, int id) {
  auto* label = new QLabel;
  label->setObjectName(QString::number(id));
  layout->addWidget(label);
  return label;
}

// Runs `work` on the thread of `gui_object` and waits for it.
template <typename Work>
void RunOnGuiThread(QObject* gui_object, Work work) {
  // A blocking queued call to the caller's own thread would deadlock, so on the GUI thread the
  // work runs directly.
  if (QThread::currentThread() == gui_object->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(gui_object, work, Qt::BlockingQueuedConnection);
}

}  // namespace

// The flag is held through a shared_ptr, so the view can still read it after the dialog has been
// deleted.
UpdateProgressDialog::UpdateProgressDialog(QWidget* parent)
    : QDialog(parent), cancelled_(std::make_shared<std::atomic<bool>>(false)) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  name_ = AddLabel(layout, kProgressNameId);
  status_ = AddLabel(layout, kProgressStatusId);
  file_ = AddLabel(layout, kProgressFileId);
  size_ = AddLabel(layout, kProgressSizeId);
  bar_ = new QProgressBar;
  bar_->setObjectName(QString::number(kProgressBarId));
  bar_->setRange(0, 100);
  bar_->setValue(0);
  layout->addWidget(bar_);
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(ToQString(Sjis("キャンセル")));
  cancel_->setObjectName(QString::number(kProgressCancelId));
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &UpdateProgressDialog::reject);
  setMinimumWidth(420);
}

// An unchanged text is neither set again nor counted in writes_. The bar's value is compared the
// same way in SetTexts but is never counted.
void UpdateProgressDialog::SetLabel(QLabel* label, const std::string& cp932_text) {
  QString text = ToQString(cp932_text);
  if (label->text() == text) return;
  label->setText(text);
  ++writes_;
}

void UpdateProgressDialog::SetTexts(const UpdateProgressTexts& texts) {
  QString title = ToQString(texts.title);
  if (windowTitle() != title) {
    setWindowTitle(title);
    ++writes_;
  }
  SetLabel(status_, texts.status);
  SetLabel(name_, texts.name);
  SetLabel(file_, texts.file);
  SetLabel(size_, texts.size);
  if (bar_->value() != texts.percent) bar_->setValue(texts.percent);
}

QWidget* UpdateProgressDialog::Control(int id) const {
  switch (id) {
    case kProgressStatusId:
      return status_;
    case kProgressBarId:
      return bar_;
    case kProgressNameId:
      return name_;
    case kProgressFileId:
      return file_;
    case kProgressSizeId:
      return size_;
    case kProgressCancelId:
      return cancel_;
    default:
      return nullptr;
  }
}

// The window is only hidden, not finished with a result. Nothing here clears the flag once it is
// set.
void UpdateProgressDialog::reject() {
  cancelled_->store(true);
  hide();
}

UpdateProgressWindowView::UpdateProgressWindowView(QObject* gui_object)
    : gui_object_(gui_object), pending_(std::make_shared<Pending>()) {
  // The flag is copied out here, so Cancelled never touches the dialog from the download thread.
  RunOnGuiThread(gui_object_, [this] {
    dialog_ = new UpdateProgressDialog(nullptr);
    cancelled_ = dialog_->cancel_flag();
  });
}

UpdateProgressWindowView::~UpdateProgressWindowView() {
  // If the dialog is already gone, the QPointer yields null and the delete does nothing.
  QPointer<UpdateProgressDialog> dialog = dialog_;
  RunOnGuiThread(gui_object_, [dialog] { delete dialog.data(); });
}

void UpdateProgressWindowView::Show(const UpdateProgressTexts& texts) {
  debug_output_.Show(texts);
  bool posted;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    // Texts still waiting mean an update is queued but has not run yet, so replacing them is
    // enough.
    posted = pending_->texts.has_value();
    pending_->texts = texts;
  }
  if (posted) return;  // the update already on its way shows these texts
  QPointer<UpdateProgressDialog> dialog = dialog_;
  std::shared_ptr<Pending> pending = pending_;
  QMetaObject::invokeMethod(
      gui_object_,
      [dialog, pending] {
        std::optional<UpdateProgressTexts> texts;
        {
          std::lock_guard<std::mutex> lock(pending->mutex);
          // Swapping empties the slot, so the next Show posts again. For example, three Show calls
          // made before the GUI thread runs post one update, which shows the third texts.
          texts.swap(pending->texts);
        }
        if (!dialog || !texts) return;
        dialog->SetTexts(*texts);
        // The first texts show the window; a cancelled window stays hidden.
        if (!dialog->cancelled() && !dialog->isVisible()) dialog->show();
      },
      Qt::QueuedConnection);
}

bool UpdateProgressWindowView::Cancelled() { return cancelled_->load(); }

}  // namespace orv::local
