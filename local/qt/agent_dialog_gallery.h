// The agent's three windows filled with typical texts, as a user meets them: the
// question before an update, the server-connection failure (CServerConnectErrorDlg)
// and the download progress (CUpdateProgressDlg). Tests check what they show;
// orvalline-agent-screenshots saves pictures of them.
//
// Needs a QApplication; use on its thread. The gallery owns its windows.
#ifndef ORVALLINE_LOCAL_QT_AGENT_DIALOG_GALLERY_H_
#define ORVALLINE_LOCAL_QT_AGENT_DIALOG_GALLERY_H_

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "local/server_connect_error.h"

class QMessageBox;
class QWidget;

namespace orv::local {

class ServerConnectErrorDialog;
class UpdateProgressDialog;

class AgentDialogGallery {
 public:
  struct Window {
    QString name;  // file stem of its picture: "update-question", ...
    QWidget* widget;
  };

  AgentDialogGallery();
  ~AgentDialogGallery();
  AgentDialogGallery(const AgentDialogGallery&) = delete;
  AgentDialogGallery& operator=(const AgentDialogGallery&) = delete;

  const std::vector<Window>& windows() const { return windows_; }

  // Shows each window in turn and writes its picture as `folder`/NAME.png (the
  // folder must exist). Returns the paths written; on a failure, stops and sets
  // `error` to a line naming the path.
  QStringList SaveScreenshots(const QString& folder, QString* error);

 private:
  ServerConnectErrorModel connect_error_model_;
  std::unique_ptr<QMessageBox> question_;
  std::unique_ptr<ServerConnectErrorDialog> connect_error_;
  std::unique_ptr<UpdateProgressDialog> progress_;
  std::vector<Window> windows_;
};

// orvalline-agent-screenshots [FOLDER]: saves the pictures into FOLDER (default: the
// current folder, created when missing) on the offscreen platform unless
// QT_QPA_PLATFORM names another, after checking that every text can be drawn and
// every standard button reads in Japanese. Exit code 0 when the pictures are written
// and the windows read right, 1 otherwise (the problems on standard error), 2 for bad
// arguments.
int RunAgentScreenshotTool(int argc, char** argv);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_QT_AGENT_DIALOG_GALLERY_H_
