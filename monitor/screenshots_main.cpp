// orvalline-monitor-screenshots MODE OUTPUT.png [PAGE_INDEX]
//
// Renders the monitor's main window offscreen against the machine root named by
// ORVALLINE_ROOT (MODE "/S" or "/L", as the monitor takes it) and saves it as PNG.
// It starts nothing: the server (or agent) of the root must already run. Message
// boxes are answered without a display.
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/core/command_line.h"
#include "monitor/core/profile.h"
#include "monitor/core/utl_library.h"
#include "monitor/main_window.h"
#include "monitor/monitor_app.h"
#include "monitor/selector_list_box.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s /S|/L OUTPUT.png [PAGE_INDEX]\n", argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  orv::monitor::InstallMonitorTranslations(application);
  const orv::monitor::MonitorMode mode = orv::monitor::ParseMonitorMode({argv[1]});
  if (mode == orv::monitor::MonitorMode::kNone) {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  orv::monitor::CUtlLibrary library;
  if (!library.Bind()) {
    std::fprintf(stderr, "cannot bind the client library: %s\n",
                 library.BindError().c_str());
    return 1;
  }
  orv::monitor::MonitorProfile profile;
  orv::monitor::COrvallineMonitorDlg window(mode, &library, &profile);
  window.Initialize();
  if (argc > 3) window.selector()->setCurrentRow(std::atoi(argv[3]));
  window.show();
  QApplication::processEvents();
  if (!window.grab().save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
