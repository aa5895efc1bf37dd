/*
 * Shows the update store as a tree and turns the two buttons and file drops into calls of the
 * shared flows RegisterChosenFiles, RegisterDroppedFiles and DeleteUpdates. The page itself serves
 * those flows as their UpdateActions, sending messages, confirmation and library calls on to the
 * shell. The tree is rebuilt from the shell's data on construction and on each refresh. Its items
 * hold indexes into apsys_updates, not names. Whenever a flow reports at least one success, the
 * page posts PostRefresh(-1) to the shell.
 */
#include "monitor/server_update_page.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include "common/qt/qt_text.h"
#include "monitor/core/command_line.h"
#include "monitor/core/text.h"
#include "monitor/file_dialog.h"
#include "monitor/message_box.h"
#include "monitor/update_confirm_dialog.h"

namespace orv::monitor {
namespace {

// Item data of the tree: which system (and which of its updates, -1 for the system).
constexpr int kSystemIndexRole = Qt::UserRole;
// A system item stores its index and -1 here; an update item stores both indexes. OnDelete tells
// the two apart by whether the item has a parent, not by the -1.
constexpr int kUpdateIndexRole = Qt::UserRole + 1;

// Rows as high as the font plus 6 pixels.
class RowHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The height follows option.font. Example: a 13-pixel line height gives 19-pixel rows.
    size.setHeight(QFontMetrics(option.font).height() + 6);
    return size;
  }
};

// Keeps only URLs that name local files, so an empty result means the drag has nothing to
// register. Folders pass this filter.
QStringList LocalFiles(const QMimeData* mime) {
  QStringList paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile());
  }
  return paths;
}

// kStop, and any value the switch does not list, maps to the error icon.
platform::PromptIcon ToPromptIcon(UpdateMessageIcon icon) {
  switch (icon) {
    case UpdateMessageIcon::kQuestion:
      return platform::PromptIcon::kQuestion;
    case UpdateMessageIcon::kWarning:
      return platform::PromptIcon::kWarning;
    case UpdateMessageIcon::kStop:
      break;
  }
  return platform::PromptIcon::kError;
}

// Copies the fields and keeps the updates in the shell's order, so an update index taken from the
// tree names the same update in the copy.
SystemUpdates ToSystemUpdates(const MonitorApsysUpdates& entry) {
  SystemUpdates system{entry.name, {}};
  system.updates.reserve(entry.updates.size());
  for (const MonitorUpdate& update : entry.updates) {
    system.updates.push_back({update.file_name, update.applicable_version,
                              update.updated_version, update.notation, update.division});
  }
  return system;
}

}  // namespace

CDropTreeCtrl::CDropTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Drops need both acceptDrops and DropOnly. The tree never starts a drag itself.
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  setItemDelegate(new RowHeightDelegate(this));
}

void CDropTreeCtrl::dragEnterEvent(QDragEnterEvent* event) {
  // The proposed action must be accepted on enter and on every move for a drop to arrive. A drag
  // without local files is ignored, so no dropEvent follows for it.
  if (!LocalFiles(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CDropTreeCtrl::dragMoveEvent(QDragMoveEvent* event) {
  if (!LocalFiles(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CDropTreeCtrl::dropEvent(QDropEvent* event) {
  const QStringList paths = LocalFiles(event->mimeData());
  if (paths.isEmpty()) {
    event->ignore();
    return;
  }
  // The signal carries every local file of the drop, and the page's registration flow decides
  // which of them it takes.
  event->acceptProposedAction();
  emit FilesDropped(paths);
}

CServerUpdatePage::CServerUpdatePage(MonitorShell* shell, QWidget* parent)
    : CBasePage(kUpdatePageId, shell, parent),
      tree_(new CDropTreeCtrl),
      register_(new QPushButton(QStringLiteral("アップデート登録"))),
      delete_(new QPushButton(QStringLiteral("削除"))) {
  tree_->setObjectName("updateTree");
  register_->setObjectName("registerUpdate");
  delete_->setObjectName("deleteUpdate");
  register_->setAutoDefault(false);
  delete_->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(register_);
  buttons->addWidget(delete_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tree_, 1);
  layout->addLayout(buttons);

  const QString desktop =
      QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  // The first file dialog opens on the desktop, or on "/" when no desktop folder is known. The
  // path ends with a slash, the same form last_folder_ has after a registration.
  last_folder_ = desktop.isEmpty() ? QStringLiteral("/") : desktop + QLatin1Char('/');

  connect(register_, &QPushButton::clicked, this, [this] { OnRegister(); });
  connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(tree_, &CDropTreeCtrl::FilesDropped, this,
          [this](const QStringList& paths) { OnFilesDropped(paths); });
  // Built once here, so the page shows the store before any refresh arrives.
  BuildTree();
}

void CServerUpdatePage::RefreshPage() { BuildTree(); }

void CServerUpdatePage::BuildTree() {
  // Painting is switched off while the tree is cleared and refilled, so no half-built tree is
  // drawn.
  tree_->setUpdatesEnabled(false);
  tree_->clear();
  const std::vector<MonitorApsysUpdates>& systems = shell()->Data().apsys_updates;
  for (size_t s = 0; s < systems.size(); ++s) {
    auto* root = new QTreeWidgetItem(tree_, {ToQString(systems[s].name)});
    // Indexes refer to apsys_updates as read now. OnDelete checks the system index again against
    // the data current at that time.
    root->setData(0, kSystemIndexRole, static_cast<qulonglong>(s));
    root->setData(0, kUpdateIndexRole, -1);
    for (size_t u = 0; u < systems[s].updates.size(); ++u) {
      const MonitorUpdate& update = systems[s].updates[u];
      auto* child = new QTreeWidgetItem(
          root,
          {UpdateItemText({update.file_name, update.applicable_version,
                           update.updated_version, update.notation, update.division})});
      child->setData(0, kSystemIndexRole, static_cast<qulonglong>(s));
      child->setData(0, kUpdateIndexRole, static_cast<qlonglong>(u));
    }
    // Every system is expanded, so its updates are visible without a click.
    root->setExpanded(true);
  }
  tree_->setUpdatesEnabled(true);
}

void CServerUpdatePage::OnRegister() {
  OpenFileRequest request;
  request.title = QStringLiteral("アップデートアプリケーションを選択してください。");
  request.folder = last_folder_;
  // Linux programs carry no extension: all files are offered beside the programs.
  request.filter = QStringLiteral("アプリケーション(*.exe);;すべてのファイル (*)");
  request.multiple = true;
  const QStringList paths = GetOpenFileNames(shell()->Window(), request);
  // No file chosen: nothing is registered and no refresh is posted.
  if (paths.isEmpty()) return;
  // RegisterChosenFiles may move last_folder_, so the next dialog opens where the last files were
  // chosen. Only a count above zero posts the refresh.
  if (RegisterChosenFiles(*this, paths, &last_folder_) > 0) shell()->PostRefresh(-1);
}

void CServerUpdatePage::OnFilesDropped(const QStringList& paths) {
  // The monitor's window is raised and activated before registering, so the registration's
  // questions come up in front of it.
  if (QWidget* top = window()) {
    top->raise();
    top->activateWindow();
  }
  if (RegisterDroppedFiles(*this, paths) > 0) shell()->PostRefresh(-1);
}

void CServerUpdatePage::OnDelete() {
  const QTreeWidgetItem* item = tree_->currentItem();
  // A current item alone is not enough: after clearSelection the current item stays, but nothing
  // is deleted.
  if (item == nullptr || !item->isSelected()) return;
  const std::vector<MonitorApsysUpdates>& systems = shell()->Data().apsys_updates;
  const auto system_index = item->data(0, kSystemIndexRole).toULongLong();
  // An index outside the present data ends the click without a question.
  if (system_index >= systems.size()) return;
  const SystemUpdates system = ToSystemUpdates(systems[system_index]);
  std::optional<size_t> update_index;
  // A child names one update. A root leaves update_index empty, which DeleteUpdates receives as
  // the whole system.
  if (item->parent() != nullptr) {
    update_index = static_cast<size_t>(item->data(0, kUpdateIndexRole).toLongLong());
  }
  if (DeleteUpdates(*this, system, update_index) > 0) shell()->PostRefresh(-1);
}

UpdateMessageAnswer CServerUpdatePage::ShowMessage(const QString& text,
                                                   UpdateMessageIcon icon,
                                                   UpdateMessageButtons buttons) {
  std::vector<platform::PromptAnswer> offered;
  switch (buttons) {
    case UpdateMessageButtons::kOk:
      break;
    case UpdateMessageButtons::kOkCancel:
      offered = {platform::kAnswerOk, platform::kAnswerCancel};
      break;
    case UpdateMessageButtons::kYesNo:
      offered = {platform::kAnswerYes, platform::kAnswerNo};
      break;
  }
  // Text that FromQString cannot convert is shown as an empty string instead of ending the flow.
  const std::string cp932_text = FromQString(text).value_or(std::string());
  switch (AskQuestion(shell()->Window(), cp932_text, offered, ToPromptIcon(icon))) {
    case platform::kAnswerOk:
      return UpdateMessageAnswer::kOk;
    case platform::kAnswerYes:
      return UpdateMessageAnswer::kYes;
    case platform::kAnswerNo:
      return UpdateMessageAnswer::kNo;
    // Any answer other than OK, Yes or No is reported to the flow as kCancel.
    default:
      return UpdateMessageAnswer::kCancel;
  }
}

bool CServerUpdatePage::ConfirmUpdate(const UpdateConfirmation& confirmation) {
  return ConfirmUpdateWithDialog(shell()->Window(), confirmation);
}

// The shell's return code reaches the registration flow unchanged; RemoveUpdate and
// LastErrorMessage are also passed straight to the shell.
uint32_t CServerUpdatePage::AppendUpdate(const std::string& path, bool overwrite) {
  return shell()->AppendUpdate(path, overwrite);
}

uint32_t CServerUpdatePage::RemoveUpdate(const std::string& apsys_name,
                                         const std::string& file_name) {
  return shell()->RemoveUpdate(apsys_name, file_name);
}

QString CServerUpdatePage::LastErrorMessage() {
  return ToQString(shell()->LastErrorMessage());
}

}  // namespace orv::monitor
