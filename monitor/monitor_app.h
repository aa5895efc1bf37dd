// COrvallineMonitorApp: the monitor's start-up and run.
//
// Start-up in order, each failure ending the run after its message (stop icon) with
// nothing written: the mode from the command line ("（1）" when none), the single-
// instance mutex "OrvallineMonitorMultiRunCheck" (2004 when another monitor holds it,
// 2001 with the system error when it cannot be made), the client library binding
// ("モジュールのロードに失敗しました。"), then in server mode the server (started through
// the service controller when it is not running) and in local mode the agent (asked
// to report versions when running, else started; 8004 ends silently) and the
// monitor's registration as a running application. Then the main window runs until
// it is closed ("閉じる", Esc, or SIGTERM/SIGINT/SIGHUP); the registration ends with it.
//
// Thread safety: the main thread; one run per process.
#ifndef ORVALLINE_MONITOR_MONITOR_APP_H_
#define ORVALLINE_MONITOR_MONITOR_APP_H_

#include <string>
#include <vector>

class QApplication;

namespace orv::monitor {

// Exit codes of the program.
inline constexpr int kMonitorExitOk = 0;           // closed, or ended silently (8004)
inline constexpr int kMonitorExitStartFailed = 1;  // a start-up step failed

// Runs the monitor; `argc`/`argv` as main received them.
int RunMonitor(int argc, char** argv);

// The Japanese face of Qt's own texts and standard buttons (common/qt/japanese_ui.h).
void InstallMonitorTranslations(QApplication& application);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_MONITOR_APP_H_
