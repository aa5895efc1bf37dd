#include "monitor/monitor_app.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <memory>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/qt/japanese_ui.h"
#include "common/settings.h"
#include "monitor/core/command_line.h"
#include "monitor/core/profile.h"
#include "monitor/core/server_actions.h"
#include "monitor/core/text.h"
#include "monitor/core/utl_library.h"
#include "monitor/main_window.h"
#include "monitor/message_box.h"
#include "platform/close_request.h"
#include "platform/event_log.h"
#include "platform/named_mutex.h"
#include "platform/prompt.h"
#include "platform/system_error.h"

namespace orv::monitor {
namespace {

constexpr char kInstanceMutexName[] = "OrvallineMonitorMultiRunCheck";

void ShowStartupError(const std::string& text) {
  ShowMessage(nullptr, text, platform::PromptIcon::kError);
}

}  // namespace

void InstallMonitorTranslations(QApplication& application) {
  orv::qt::InstallJapaneseUi(application);
}

int RunMonitor(int argc, char** argv) {
  // The command line as given; Qt takes its own options out of argv.
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // Without a display Qt's default platform cannot start at all; the monitor then
  // runs on the offscreen platform, its messages going to the debug output.
  if (!platform::HasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  application.setApplicationName(QString::fromUtf8("Orvalline管理ツール"));
  application.setOrganizationName(QStringLiteral("Tarsel-Brouck"));
  application.setQuitOnLastWindowClosed(false);
  InstallMonitorTranslations(application);

  // Close requests end whatever runs: the main window closes like "閉じる"; before it
  // runs, start-up ends after its current step.
  QPointer<COrvallineMonitorDlg> window;
  std::atomic<bool> close_requested{false};
  std::unique_ptr<platform::CloseRequestWatcher> close_watcher =
      platform::CloseRequestWatcher::Start([&](int) {
        close_requested = true;
        QMetaObject::invokeMethod(
            &application,
            [&window] {
              if (window) window->reject();
            },
            Qt::QueuedConnection);
      });

  // 1. Mode.
  const MonitorMode mode = ParseMonitorMode(arguments);
  if (mode == MonitorMode::kNone) {
    ShowStartupError(Sjis("Orvalline管理ツールの起動に失敗しました。（1）"));
    return kMonitorExitStartFailed;
  }

  // 2. Single instance, held for the life of the process.
  platform::NamedMutex instance;
  if (!instance.Create(kInstanceMutexName)) {
    const uint32_t error = platform::LastSystemError();
    ShowStartupError(error == platform::kErrorAlreadyExists
                         ? GetErrorText(kErrMonitorAlreadyRunning)
                         : ComposeErrorMessage(kErrMultiRunCheck, error));
    return kMonitorExitStartFailed;
  }

  // 3. The client library.
  CUtlLibrary library;
  if (!library.Bind()) {
    platform::DebugOutput("OrvallineMonitor: " + library.BindError());
    ShowStartupError(GetErrorText(kErrLoadModule));
    return kMonitorExitStartFailed;
  }

  MonitorProfile profile;
  auto dialog = std::make_unique<COrvallineMonitorDlg>(mode, &library, &profile);
  window = dialog.get();

  if (mode == MonitorMode::kServer) {
    // 4. The server.
    if (library.ZUNQ_ServerIsRunning() == 0) {
      const uint32_t code = RunServiceController(InstallDir(InstallKey::kServer));
      if (code != 0) {
        const std::string message = ServerStartFailureMessage(code);
        if (!message.empty()) ShowStartupError(message);
        return kMonitorExitStartFailed;
      }
    }
  } else {
    // 5. The agent.
    if (library.ZUNQ_LocalIsRunning() != 0) {
      library.ZUNQ_LocalNotifyApsysVerToServer();
    } else {
      const uint32_t code = library.ZUNQ_LocalRun();
      if (code == kErrLocalSelfUpdateStarted) return kMonitorExitOk;
      if (code != 0) {
        ShowStartupError(
            FormatText(Sjis("Orvallineクライアントの起動に失敗しました。\n\n%s"),
                       library.LastErrorMessage()));
        return kMonitorExitStartFailed;
      }
    }
    // 6. Registration; a failure is told and start-up goes on.
    dialog->RegisterAsApplication();
  }

  // 7. The main window.
  int exit_code = kMonitorExitOk;
  if (!close_requested) {
    dialog->Initialize();
    if (!close_requested) {
      platform::DebugOutput("OrvallineMonitor: main window open");
      dialog->exec();
    }
  }
  platform::DebugOutput("OrvallineMonitor: main window closed");
  dialog->UnregisterAsApplication();
  dialog.reset();
  library.Release();
  close_watcher.reset();
  return exit_code;
}

}  // namespace orv::monitor
