/*
 * Builds the agent's three windows once, filled with fixed sample texts, and saves a PNG picture
 * of each; it also holds the entry point of the tool that does this. The constructor creates the
 * windows and lists them, with their picture names, in windows_. SaveScreenshots walks that list
 * in order, showing, grabbing and hiding each window. The tool first checks every window's texts,
 * then saves the pictures, and turns both kinds of problem into its exit code.
 */
#include "local/qt/agent_dialog_gallery.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <cstdio>

#include "common/qt/japanese_ui.h"
#include "common/qt/window_text_check.h"
#include "local/jp_text.h"
#include "local/qt/connect_error_dialog.h"
#include "local/qt/update_progress_dialog.h"
#include "local/qt/widget_prompter.h"
#include "local/running_apps.h"
#include "local/update_progress.h"

namespace orv::local {
namespace {

constexpr char kAgentName[] = "OrvallineLocal";
constexpr char kApplication[] = "PALVEX";
constexpr char kServer[] = "SRV1";
// Chooses which failure message the connection dialog shows; the tests expect 53 to give the
// "computer not found" text.
constexpr uint32_t kComputerNotFound = 53;

// The chooser and the stores are never used: nobody clicks the windows.
ConnectErrorDialogHooks InertHooks() { return {}; }

}  // namespace

AgentDialogGallery::AgentDialogGallery()
    : connect_error_model_(kAgentName, kServer, kComputerNotFound,
                           [](std::string_view) { return 0u; }) {
  question_.reset(
      MakeQuestionBox(UpdateRegisteredQuestion(kAgentName, kApplication), nullptr));
  connect_error_ =
      std::make_unique<ServerConnectErrorDialog>(connect_error_model_, InertHooks());
  progress_ = std::make_unique<UpdateProgressDialog>();
  UpdateProgressModel progress(kApplication);
  progress.SetReceiving(0, 2, "PALVEX_3.2.0.0_3.3.0.0.sh", 3 * 1048576, 5 * 1048576);
  progress_->SetTexts(progress.texts());

  // These pointers do not own their widgets and are valid only while the gallery lives; the list
  // order is the order in which pictures are taken.
  windows_ = {{"update-question", question_.get()},
              {"server-connect-error", connect_error_.get()},
              {"update-progress", progress_.get()}};
}

AgentDialogGallery::~AgentDialogGallery() = default;

QStringList AgentDialogGallery::SaveScreenshots(const QString& folder, QString* error) {
  QStringList written;
  for (const Window& window : windows_) {
    window.widget->show();
    // Showing first lets the layout compute its size hints, so adjustSize fits the window to its
    // content before the grab.
    window.widget->adjustSize();
    // Lets pending layout and paint events run, so grab() captures the finished window.
    QApplication::processEvents();
    const QString path = QDir(folder).filePath(window.name + ".png");
    const bool saved = window.widget->grab().save(path, "PNG");
    // Hidden even when saving failed, so no window stays shown after the early return.
    window.widget->hide();
    if (!saved) {
      if (error != nullptr) *error = QString("cannot write %1").arg(path);
      // Stops at the first failure; pictures already written stay on disk and their paths are
      // returned.
      return written;
    }
    written << path;
  }
  return written;
}

int RunAgentScreenshotTool(int argc, char** argv) {
  // For example, "tool -h" or two folder arguments give exit code 2; a folder name starting with
  // '-' is refused too.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: %s [FOLDER]\n", argc > 0 ? argv[0] : "screenshots");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString folder = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString(".");
  int app_argc = 1;
  // With app_argc at 1, Qt sees only the program name and never reads the folder argument.
  QApplication app(app_argc, argv);
  qt::InstallJapaneseUi(app);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "cannot create the folder %s\n", qPrintable(folder));
    return 1;
  }
  AgentDialogGallery gallery;
  QStringList problems;
  // Text checks run before any picture is taken, and their problems do not stop the pictures.
  for (const AgentDialogGallery::Window& window : gallery.windows())
    problems += qt::WindowTextProblems(*window.widget);
  QString error;
  const QStringList written = gallery.SaveScreenshots(folder, &error);
  for (const QString& path : written) std::printf("%s\n", qPrintable(path));
  if (!error.isEmpty()) problems << error;
  for (const QString& problem : problems)
    std::fprintf(stderr, "%s\n", qPrintable(problem));
  return problems.isEmpty() ? 0 : 1;
}

}  // namespace orv::local
