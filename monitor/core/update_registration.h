// The update page's flows without their widgets: what a chosen or dropped file is
// for, the confirmation, the temporary copy handed to the server, the overwrite
// question, and deleting one update or all updates of a system.
//
// The flows talk to the user and to the server only through UpdateActions, which the
// page implements with its message boxes, its confirmation dialog and the client
// library (and tests with prepared answers). Paths arrive as the file dialog or the
// drop gives them (QString); names and paths sent to the library are CP932.
//
// Thread safety: none; the user-interface thread runs every flow. Failure: each file
// that fails is told in its own message and never stops the others.
#ifndef ORVALLINE_MONITOR_CORE_UPDATE_REGISTRATION_H_
#define ORVALLINE_MONITOR_CORE_UPDATE_REGISTRATION_H_

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/version.h"

namespace orv::monitor {

enum class UpdateMessageIcon { kQuestion, kWarning, kStop };
enum class UpdateMessageButtons { kOk, kOkCancel, kYesNo };
enum class UpdateMessageAnswer { kOk, kCancel, kYes, kNo };

// What the confirmation dialog shows (texts for display).
struct UpdateConfirmation {
  QString path;        // the full path
  QString apsys_name;  // from the update-file-name table
  QString applicable_version;
  QString updated_version;
};

// The page's side of the flows.
class UpdateActions {
 public:
  virtual ~UpdateActions() = default;
  // A message box with the page's caption; answers the button pressed.
  virtual UpdateMessageAnswer ShowMessage(const QString& text, UpdateMessageIcon icon,
                                          UpdateMessageButtons buttons) = 0;
  // The confirmation dialog; true only on OK.
  virtual bool ConfirmUpdate(const UpdateConfirmation& confirmation) = 0;
  // ZUNQ_ServerAppendUpdate and ZUNQ_ServerRemoveUpdate (CP932 texts); 0 = success.
  virtual uint32_t AppendUpdate(const std::string& path, bool overwrite) = 0;
  virtual uint32_t RemoveUpdate(const std::string& apsys_name,
                                const std::string& file_name) = 0;
  // The library's last error message.
  virtual QString LastErrorMessage() = 0;
};

// One registered update and the system it belongs to, as the tree shows them.
struct UpdateItem {
  std::string file_name;  // CP932
  VersionNumber applicable_version;
  VersionNumber updated_version;
  uint8_t notation = kDefaultNotation;
  uint8_t division = kDefaultDivision;
};
struct SystemUpdates {
  std::string name;  // CP932
  std::vector<UpdateItem> updates;
};

// Text of an update's tree item: "Ver.<after update> [for ver.<applicable>]".
QString UpdateItemText(const UpdateItem& update);

// The name and extension of a path (after the last "/").
QString FileNameOf(const QString& path);

// Confirms one file: the not-an-update-file message (answer false) or the
// confirmation dialog (true only on OK).
bool ConfirmUpdateFile(UpdateActions& actions, const QString& path);

// Copies a confirmed file into the temporary folder (machine root aware), hands
// the copy to the server, asks before overwriting an update with the same version
// after update, and deletes the copy in every case. True when the server took it.
bool AddUpdateFile(UpdateActions& actions, const QString& path);

// The file dialog's selection, in order: the folder of the first path becomes
// *last_folder; each existing path is confirmed and added. Answers the number
// added.
int RegisterChosenFiles(UpdateActions& actions, const QStringList& paths,
                        QString* last_folder);

// Files dropped on the tree: each existing path that is not a folder is confirmed
// and added. Answers the number added.
int RegisterDroppedFiles(UpdateActions& actions, const QStringList& paths);

// Button "削除": with `update_index` the one update of `system` after a question,
// without it every update of the system after one question (each failure told, the
// walk goes on). Answers the number removed.
int DeleteUpdates(UpdateActions& actions, const SystemUpdates& system,
                  std::optional<size_t> update_index);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_UPDATE_REGISTRATION_H_
