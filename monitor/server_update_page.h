// CServerUpdatePage: the page "アップデート情報" (template 132, server mode only).
//
// A tree of the update store's systems (roots) and their updates (children,
// "Ver.<after> [for ver.<applicable>]"); button "アップデート登録" chooses update
// programs in a file dialog, and files dropped on the tree are registered the same way
// (folders ignored); button "削除" removes the selected update, or every update of the
// selected system. Every registration is confirmed first; each failing file gets its
// own message. A refresh of the whole monitor follows any success.
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_SERVER_UPDATE_PAGE_H_
#define ORVALLINE_MONITOR_SERVER_UPDATE_PAGE_H_

#include <QTreeWidget>

#include "monitor/base_page.h"
#include "monitor/core/update_registration.h"

class QPushButton;

namespace orv::monitor {

// CDropTreeCtrl: the tree, accepting local files dropped on it.
class CDropTreeCtrl : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CDropTreeCtrl(QWidget* parent = nullptr);

 signals:
  void FilesDropped(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

class CServerUpdatePage : public CBasePage, private UpdateActions {
  Q_OBJECT

 public:
  CServerUpdatePage(MonitorShell* shell, QWidget* parent);

  void RefreshPage() override;

  CDropTreeCtrl* tree() const { return tree_; }               // 5002
  QPushButton* register_button() const { return register_; }  // 5000
  QPushButton* delete_button() const { return delete_; }      // 5001
  const QString& last_folder() const { return last_folder_; }

  // The flows behind the buttons and the drop; public for tests.
  void OnRegister();
  void OnFilesDropped(const QStringList& paths);
  void OnDelete();

 private:
  // UpdateActions
  UpdateMessageAnswer ShowMessage(const QString& text, UpdateMessageIcon icon,
                                  UpdateMessageButtons buttons) override;
  bool ConfirmUpdate(const UpdateConfirmation& confirmation) override;
  uint32_t AppendUpdate(const std::string& path, bool overwrite) override;
  uint32_t RemoveUpdate(const std::string& apsys_name,
                        const std::string& file_name) override;
  QString LastErrorMessage() override;

  void BuildTree();

  CDropTreeCtrl* tree_;
  QPushButton* register_;
  QPushButton* delete_;
  QString last_folder_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_SERVER_UPDATE_PAGE_H_
