// The monitor's one road to the open-file dialog, so that tests can pre-answer it.
//
// Without a hook a QFileDialog is shown; with ORVALLINE_PROMPT_SCRIPT set or without a
// display it counts as cancelled (an empty list) and the request is written to the
// debug output. Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_FILE_DIALOG_H_
#define ORVALLINE_MONITOR_FILE_DIALOG_H_

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace orv::monitor {

struct OpenFileRequest {
  QString title;
  QString folder;  // initial folder
  QString filter;  // Qt filter text, e.g. "アプリケーション (*.exe)"
  bool multiple = true;
};

using OpenFileHook = std::function<QStringList(const OpenFileRequest&)>;

// The chosen files (full paths), or an empty list when cancelled.
QStringList GetOpenFileNames(QWidget* parent, const OpenFileRequest& request);

// Answers the dialog with `hook` until the guard goes (tests).
class ScopedOpenFileHook {
 public:
  explicit ScopedOpenFileHook(OpenFileHook hook);
  ~ScopedOpenFileHook();
  ScopedOpenFileHook(const ScopedOpenFileHook&) = delete;
  ScopedOpenFileHook& operator=(const ScopedOpenFileHook&) = delete;

 private:
  OpenFileHook previous_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_FILE_DIALOG_H_
