/*
 * Shows the four facts of an update for confirmation and turns the answer into a bool.
 * ConfirmUpdateWithDialog tries three answerers in order: an installed hook, then a scripted
 * prompt when AnswerPromptsWithoutDisplay holds, and otherwise a modal CUpdateConfirmDlg. The hook
 * lives in a function-local static that ScopedUpdateConfirmHook swaps in and puts back. Nested
 * guards must therefore end in reverse order of creation, or an outer guard restores a hook that
 * an inner one has already replaced.
 */
#include "monitor/update_confirm_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/qt/qt_text.h"
#include "monitor/core/prompts.h"
#include "monitor/core/text.h"

namespace orv::monitor {
namespace {

// An empty std::function here means that no hook is installed.
UpdateConfirmHook& Hook() {
  static UpdateConfirmHook hook;
  return hook;
}

// The field is read-only, so its value can be selected and copied but not changed. The cursor is
// placed at 0 so a long path shows its start. The object name allows lookup by name, for example
// with findChild.
QLineEdit* ReadOnlyEdit(const QString& text, const char* name) {
  auto* edit = new QLineEdit(text);
  edit->setReadOnly(true);
  edit->setObjectName(name);
  edit->setCursorPosition(0);
  return edit;
}

}  // namespace

CUpdateConfirmDlg::CUpdateConfirmDlg(const UpdateConfirmation& confirmation,
                                     QWidget* parent)
    : QDialog(parent),
      file_(ReadOnlyEdit(confirmation.path, "file")),
      apsys_(ReadOnlyEdit(confirmation.apsys_name, "apsysName")),
      applicable_(ReadOnlyEdit(confirmation.applicable_version, "applicableVersion")),
      updated_(ReadOnlyEdit(confirmation.updated_version, "updatedVersion")) {
  setWindowTitle(QStringLiteral("アップデート内容確認"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("ファイル")));
  layout->addWidget(file_);
  auto* group = new QGroupBox(QStringLiteral("アップデート情報"));
  auto* form = new QFormLayout(group);
  form->addRow(QStringLiteral("アプリケーションシステム名"), apsys_);
  form->addRow(QStringLiteral("適用可能バージョン"), applicable_);
  form->addRow(QStringLiteral("アップデート後バージョン"), updated_);
  layout->addWidget(group);
  // OK maps to accept and the other button to reject, so exec returns Accepted only for OK.
  // Closing the window counts as a reject.
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(420);
}

bool ConfirmUpdateWithDialog(QWidget* parent, const UpdateConfirmation& confirmation) {
  if (Hook()) return Hook()(confirmation);
  if (AnswerPromptsWithoutDisplay()) {
    const QString text =
        QStringLiteral(
            "ファイル：%1\nアプリケーションシステム名：%2\n"
            "適用可能バージョン：%3\nアップデート後バージョン：%4")
            .arg(confirmation.path, confirmation.apsys_name,
                 confirmation.applicable_version, confirmation.updated_version);
    // If converting the text back from QString fails, the question is still asked, with empty
    // text. Only kAnswerOk counts as a yes; any other answer gives false.
    platform::PromptQuestion question =
        MonitorQuestion(FromQString(text).value_or(std::string()),
                        {platform::kAnswerOk, platform::kAnswerCancel},
                        platform::PromptIcon::kQuestion, Sjis("アップデート内容確認"));
    return platform::AskWithoutDisplay(question) == platform::kAnswerOk;
  }
  CUpdateConfirmDlg dialog(confirmation, parent);
  return dialog.exec() == QDialog::Accepted;
}

// The current hook is moved out before the new one is installed, so the destructor can put it
// back.
ScopedUpdateConfirmHook::ScopedUpdateConfirmHook(UpdateConfirmHook hook)
    : previous_(std::move(Hook())) {
  Hook() = std::move(hook);
}

ScopedUpdateConfirmHook::~ScopedUpdateConfirmHook() { Hook() = std::move(previous_); }

}  // namespace orv::monitor
