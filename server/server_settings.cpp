/*
 * Builds the server settings from the install and data folders, the computer name and registry
 * values, and writes them to a dump section. Read derives the update paths from the data folder,
 * and RequestPipeName returns an empty name for an empty name part, so a missing computer name
 * leaves no request pipe.
 */
#include "server/server_settings.h"

#include "common/event_report.h"
#include "common/settings.h"
#include "platform/computer_name.h"
#include "platform/cp932.h"

namespace orv {

ServerSettings ServerSettings::Read() {
  ServerSettings settings;
  settings.install_folder = InstallDir(InstallKey::kServer);
  settings.data_folder = DataDir(InstallKey::kServer);
  // With no data folder, the update folder and info path stay empty, so they never become a bare
  // relative "Update/".
  if (!settings.data_folder.empty()) {
    settings.update_folder = settings.data_folder + "Update/";
    settings.update_info_path = settings.update_folder + "UpdateInfo.ini";
  }
  settings.request_pipe_name = RequestPipeName(platform::ComputerName());
  settings.file_transfer_pipe_name = kFileTransferPipeName;
  settings.debug_mode = DebugMode(InstallKey::kServer).value_or(0);
  settings.pipe_name_mode = ServerPipeNameMode().value_or(0);
  settings.indicate_pipe_name = ServerIndicatePipeName();
  // A missing value counts as 1, so paging stays on unless the stored value is 0.
  settings.list_paging = ServerListPaging().value_or(1) != 0;
  return settings;
}

void ServerSettings::Dump(const DumpWriter& writer) const {
  using cp932::FromUtf8;
  DumpWriter dump = writer;
  dump.Section(FromUtf8("サーバ設定情報"));
  dump.Text(FromUtf8("インストールフォルダ"), install_folder);
  dump.Text(FromUtf8("データフォルダ"), data_folder);
  dump.Text(FromUtf8("アップデート定義ファイルパス"), update_info_path);
  dump.Text(FromUtf8("要求受信パイプパス"), request_pipe_name);
  dump.Text(FromUtf8("ファイル転送パイプパス"), file_transfer_pipe_name);
  // Read never sets this field, so it keeps kPipeWaitForever.
  dump.Unsigned(FromUtf8("パイプデフォルトタイムアウト時間"), pipe_default_timeout);
}

std::string RequestPipeName(std::string_view name_part) {
  if (name_part.empty()) return {};
  return std::string(kRequestPipePrefix) + std::string(name_part);
}

std::string FormatStartStamp(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  // The output "YYYY/MM/DD hh:mm:ss" has 19 characters, which fit the 32 bytes with the
  // terminator.
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace orv
