/*
 * Registers and deletes application-system updates for the monitor's pages, reaching the user and
 * the server only through an UpdateActions object. A chosen or dropped file is checked by its name
 * and confirmed by the user. It is then copied into the temporary folder under its own name and
 * appended from that copy, with one overwrite question when an update with the same resulting
 * version exists. Deletion asks once, then removes one update or each update of a system and
 * reports every failure. Paths cross between QString and CP932.
 */
#include "monitor/core/update_registration.h"

#include <QFileInfo>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/file_utils.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "utl/update_file_name.h"

namespace orv::monitor {
namespace {

// ERROR_FILENAME_EXCED_RANGE: the temporary folder's path is too long for a copy.
constexpr uint32_t kErrorPathTooLong = 206;
// A temporary folder path longer than this is refused with kErrorPathTooLong before any copy is
// tried.
constexpr size_t kMaxTempFolderLength = 258;

QString FromCp932(std::string_view text) {
  return QString::fromStdString(cp932::ToUtf8(text));
}

QString Version(const VersionNumber& version, uint8_t notation, uint8_t division) {
  return QString::fromStdString(FormatVersion(version, notation, division));
}

// A path of the file dialog or of a drop as a CP932 path; false when it has
// characters the code page lacks.
bool ToCp932Path(const QString& path, std::string* cp932_path) {
  // Converts through UTF-8; a false return from FromUtf8 is what reports characters that have no
  // CP932 form.
  return cp932::FromUtf8(path.toStdString(), cp932_path);
}

}  // namespace

QString UpdateItemText(const UpdateItem& update) {
  // Both versions are formatted with the update's own notation and division.
  return QStringLiteral("Ver.%1 [for ver.%2]")
      .arg(Version(update.updated_version, update.notation, update.division),
           Version(update.applicable_version, update.notation, update.division));
}

QString FileNameOf(const QString& path) {
  // Only '/' is searched, so paths are expected in Qt's separator form; a path with no slash is
  // taken whole as the name.
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash + 1);
}

bool ConfirmUpdateFile(UpdateActions& actions, const QString& path) {
  std::string cp932_name;
  std::optional<utl::UpdateFileInfo> info;
  // A name with no CP932 form leaves info empty and is reported as not an update file, the same as
  // a name that does not parse.
  if (ToCp932Path(FileNameOf(path), &cp932_name)) {
    info = utl::ParseUpdateFileName(cp932_name);
  }
  if (!info) {
    actions.ShowMessage(
        QStringLiteral("%1\n\nファイル：%2")
            .arg(FromCp932(GetErrorText(kErrNotUpdateFile)), FileNameOf(path)),
        UpdateMessageIcon::kStop, UpdateMessageButtons::kOk);
    return false;
  }
  UpdateConfirmation confirmation;
  confirmation.path = path;
  confirmation.apsys_name = FromCp932(info->display_name);
  confirmation.applicable_version =
      Version(info->applicable_version, info->notation, info->division);
  confirmation.updated_version =
      Version(info->updated_version, info->notation, info->division);
  // The user's answer decides whether AddUpdateFile runs; nothing has been copied before this
  // point.
  return actions.ConfirmUpdate(confirmation);
}

bool AddUpdateFile(UpdateActions& actions, const QString& path) {
  const QString file_name = FileNameOf(path);
  std::string source;
  std::string name;
  std::string work_path;
  bool copied = false;
  uint32_t copy_error = 0;
  const std::string temp_folder = platform::TempFolder();
  // Each failure branch sets copy_error, so the message below always carries a code.
  if (!ToCp932Path(path, &source) || !ToCp932Path(file_name, &name)) {
    copy_error = platform::kErrorNoUnicodeTranslation;
  } else if (temp_folder.empty() || temp_folder.size() > kMaxTempFolderLength) {
    // An unusable temporary folder: the copy cannot be made (never a copy into the
    // current folder under the bare file name).
    copy_error = temp_folder.empty() ? platform::LastSystemError() : kErrorPathTooLong;
  } else {
    work_path = temp_folder + name;
    // A leftover file of that name is deleted before the copy, and a failed delete skips the copy.
    copied = DeleteFileRetry(work_path) && CopyFileRetry(source, work_path, false);
    if (!copied) copy_error = platform::LastSystemError();
  }
  if (!copied) {
    // work_path is set only in the copy branch, so conversion and folder errors leave nothing to
    // delete.
    if (!work_path.empty()) DeleteFileRetry(work_path);  // a partial copy
    actions.ShowMessage(
        QStringLiteral("ファイルのコピーに失敗しました。[%1]").arg(copy_error),
        UpdateMessageIcon::kStop, UpdateMessageButtons::kOk);
    return false;
  }

  // The first call passes false; kErrUpdateExists means an update with the same resulting version
  // is already registered, and only the user's OK retries with true.
  uint32_t result = actions.AppendUpdate(work_path, false);
  if (result == kErrUpdateExists) {
    const UpdateMessageAnswer answer = actions.ShowMessage(
        QStringLiteral(
            "アップデート後のバージョンが同一のアップデートが既に登録されています。\n"
            "上書きしてもよろしいですか？\n\nファイル：%1")
            .arg(file_name),
        UpdateMessageIcon::kQuestion, UpdateMessageButtons::kOkCancel);
    if (answer != UpdateMessageAnswer::kOk) {
      DeleteFileRetry(work_path);
      return false;
    }
    result = actions.AppendUpdate(work_path, true);
  }
  // Once the copy exists, every path out of this function deletes it, including success.
  if (result == 0) {
    DeleteFileRetry(work_path);
    return true;
  }
  // The error text is taken before ShowMessage, directly after the failing AppendUpdate.
  const QString message = actions.LastErrorMessage();
  actions.ShowMessage(QStringLiteral("アップデートの登録に失敗しました。「%1」\n\n%2")
                          .arg(file_name, message),
                      UpdateMessageIcon::kStop, UpdateMessageButtons::kOk);
  DeleteFileRetry(work_path);
  return false;
}

int RegisterChosenFiles(UpdateActions& actions, const QStringList& paths,
                        QString* last_folder) {
  int added = 0;
  for (qsizetype i = 0; i < paths.size(); ++i) {
    const QString& path = paths[i];
    // Only the first path sets the remembered folder, including its trailing slash, and it does so
    // even if that file no longer exists; e.g. "/home/u/up/a.exe" gives "/home/u/up/".
    if (i == 0 && last_folder != nullptr) {
      const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
      if (slash >= 0) *last_folder = path.left(slash + 1);
    }
    // A missing file is skipped without a message.
    if (!QFileInfo::exists(path)) continue;
    // && stops at a refused confirmation, so nothing is copied, and the count covers only files
    // actually registered.
    if (ConfirmUpdateFile(actions, path) && AddUpdateFile(actions, path)) ++added;
  }
  return added;
}

int RegisterDroppedFiles(UpdateActions& actions, const QStringList& paths) {
  int added = 0;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    // Drops skip folders as well as missing paths.
    if (!info.exists() || info.isDir()) continue;
    if (ConfirmUpdateFile(actions, path) && AddUpdateFile(actions, path)) ++added;
  }
  return added;
}

int DeleteUpdates(UpdateActions& actions, const SystemUpdates& system,
                  std::optional<size_t> update_index) {
  const QString system_name = FromCp932(system.name);
  if (update_index) {
    // An index past the list deletes nothing and asks nothing.
    if (*update_index >= system.updates.size()) return 0;
    const UpdateItem& update = system.updates[*update_index];
    const QString question =
        QStringLiteral(
            "「%1」のアップデート「%2」を削除します。\n"
            "削除したアップデートは復帰することはできません。\n\n"
            "アップデートを削除してもよろしいですか？")
            .arg(system_name,
                 QStringLiteral("Ver.") +
                     Version(update.updated_version, update.notation, update.division));
    if (actions.ShowMessage(question, UpdateMessageIcon::kWarning,
                            UpdateMessageButtons::kYesNo) != UpdateMessageAnswer::kYes) {
      return 0;
    }
    // RemoveUpdate returns 0 on success; the update is identified by its stored CP932 file name.
    if (actions.RemoveUpdate(system.name, update.file_name) == 0) return 1;
    actions.ShowMessage(QStringLiteral("アップデートの削除に失敗しました。\n\n%1")
                            .arg(actions.LastErrorMessage()),
                        UpdateMessageIcon::kStop, UpdateMessageButtons::kOk);
    return 0;
  }
  const QString question = QStringLiteral(
                               "「%1」の全てのアップデートを削除します。\n"
                               "削除したアップデートは復帰することはできません。\n\n"
                               "アップデートを削除してもよろしいですか？")
                               .arg(system_name);
  if (actions.ShowMessage(question, UpdateMessageIcon::kWarning,
                          UpdateMessageButtons::kYesNo) != UpdateMessageAnswer::kYes) {
    return 0;
  }
  int removed = 0;
  // A failure is reported and the loop goes on with the remaining updates, so the return counts
  // only successes, e.g. 2 when one of three fails.
  for (const UpdateItem& update : system.updates) {
    if (actions.RemoveUpdate(system.name, update.file_name) == 0) {
      ++removed;
      continue;
    }
    actions.ShowMessage(QStringLiteral("アップデートの削除に失敗しました。「%1」\n\n%2")
                            .arg(FromCp932(update.file_name), actions.LastErrorMessage()),
                        UpdateMessageIcon::kStop, UpdateMessageButtons::kOk);
  }
  return removed;
}

}  // namespace orv::monitor
