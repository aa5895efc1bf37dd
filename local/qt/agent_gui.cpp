/*
 * Runs the agent with a Qt event loop on the main thread while a worker thread does the work and
 * asks its questions through a prompter bound to a hidden window. A 500 ms timer ends the loop
 * once the worker has ended, and the worker is then joined for the exit code.
 */
#include "local/qt/agent_gui.h"

#include <QApplication>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "common/error_codes.h"
#include "common/event_report.h"
#include "common/qt/japanese_ui.h"
#include "common/qt/qt_text.h"
#include "common/settings.h"
#include "local/agent_program.h"
#include "local/qt/widget_prompter.h"
#include "platform/close_request.h"
#include "platform/prompt.h"

namespace orv::local {
namespace {

constexpr int kTimerPeriodMs = 500;

}  // namespace

uint32_t RunAgent(int argc, char** argv) {
  if (!platform::HasDisplay()) return RunAgentWithoutDisplay(argc, argv);
  return RunAgentWithDisplay(argc, argv);
}

uint32_t RunAgentWithDisplay(int argc, char** argv) {
  SetProcessEventSource(kLocalEventSource);
  ParseAgentCommandLine(argc, argv);
  QApplication app(argc, argv);
  // Closing a question window must not end the loop; only the timer ends it.
  app.setQuitOnLastWindowClosed(false);
  qt::InstallJapaneseUi(app);

  // The hidden main window: it owns nothing the user sees; it gives the program its
  // title and icon and receives the questions of the other threads.
  QWidget main_window;
  main_window.setWindowTitle(ToQString(LocalApName()));
  main_window.setWindowIcon(app.style()->standardIcon(QStyle::SP_ComputerIcon));
  main_window.setGeometry(0, 0, 0, 0);

  WidgetPrompter prompter(&main_window);
  AgentWorkerThread worker(prompter);
  std::unique_ptr<platform::CloseRequestWatcher> watcher =
      platform::CloseRequestWatcher::Start([&worker](int) { CloseAgent(worker); });
  const bool started = worker.Start();

  QTimer timer;
  timer.setInterval(kTimerPeriodMs);
  QObject::connect(&timer, &QTimer::timeout, &app, [&worker, &app] {
    if (worker.HasEnded()) app.quit();
  });
  timer.start();
  app.exec();
  timer.stop();

  // If the thread never started there is nothing to join, so the exit code is kErrCreateThread.
  uint32_t result = started ? worker.Join() : kErrCreateThread;
  // The watcher lives until after the join, so a close request that arrives while waiting still
  // reaches CloseAgent.
  watcher.reset();
  return result;
}

}  // namespace orv::local
