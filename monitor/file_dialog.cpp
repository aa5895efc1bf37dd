/*
 * Routes each open-file request through one hook slot: an installed hook answers it, the
 * prompt-less mode cancels it with a note to the debug output, and otherwise a modal QFileDialog
 * runs. ScopedOpenFileHook swaps the slot when built and restores the previous hook when
 * destroyed, so nested guards unwind correctly when they end in reverse order.
 */
#include "monitor/file_dialog.h"

#include <QFileDialog>

#include "common/qt/qt_text.h"
#include "monitor/core/prompts.h"
#include "monitor/core/text.h"
#include "platform/event_log.h"

namespace orv::monitor {
namespace {

// Built on first use; an empty std::function tests false, which selects the real dialog.
OpenFileHook& CurrentHook() {
  static OpenFileHook hook;
  return hook;
}

}  // namespace

QStringList GetOpenFileNames(QWidget* parent, const OpenFileRequest& request) {
  if (CurrentHook()) return CurrentHook()(request);
  if (AnswerPromptsWithoutDisplay()) {
    platform::DebugOutput(FromQString(QStringLiteral("File dialog (cancelled without a "
                                                     "display): ") +
                                      request.title)
                              .value_or(std::string()));
    return {};
  }
  QFileDialog dialog(parent, request.title, request.folder, request.filter);
  dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles
                                      : QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::ReadOnly, false);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

ScopedOpenFileHook::ScopedOpenFileHook(OpenFileHook hook)
    : previous_(std::move(CurrentHook())) {
  CurrentHook() = std::move(hook);
}

ScopedOpenFileHook::~ScopedOpenFileHook() { CurrentHook() = std::move(previous_); }

}  // namespace orv::monitor
