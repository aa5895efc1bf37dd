/*
 * Builds the agent's settings snapshot from the install registry, Settings.ini and the computer
 * name, and keeps the pipe names that derive from the server name in step with it. It also resets
 * the connection state, writes the state dump section, and reads and writes SERVERNAME= directly.
 * Settings are loaded once and later changed only through SetServerName and ResetConnection, so
 * the derived names never lag behind.
 */
#include "local/agent_settings.h"

#include "common/event_report.h"
#include "common/settings.h"
#include "local/jp_text.h"
#include "platform/computer_name.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::local {

// For "SRV" the result is \\SRV\PIPE\ZUNQ_SERVER_SRV, with the name used as both host and suffix.
// An empty name gives an empty string rather than a broken path.
std::string ServerRequestPipeName(std::string_view server_name) {
  if (server_name.empty()) return {};
  std::string name = "\\\\";
  name += server_name;
  name += "\\PIPE\\ZUNQ_SERVER_";
  name += server_name;
  return name;
}

void AgentSettings::SetServerName(std::string_view name) {
  server_name = name;
  // Both derived names are rebuilt on every change, and an empty server name clears them both.
  server_request_pipe_name = ServerRequestPipeName(server_name);
  server_side_pipe_name =
      server_name.empty() ? std::string() : "\\\\.\\PIPE\\ZUNQ_LOCAL_" + server_name;
}

void AgentSettings::ResetConnection() {
  connected = false;
  server_start_stamp.clear();
  // The server may have given this workstation a different name, so this restores the computer
  // name.
  connection_name = computer_name;
}

void AgentSettings::Dump(DumpWriter& dump) const {
  dump.Section(Sjis("クライアント設定情報"));
  dump.Text(Sjis("インストールフォルダ"), install_folder);
  dump.Text(Sjis("データフォルダ"), data_folder);
  dump.Text(Sjis("コンピュータ名"), computer_name);
  dump.Text(Sjis("接続コンピュータ名"), connection_name);
  dump.Text(Sjis("クライアントOrvalline管理名"), own_apsys_name);
  dump.Hex(Sjis("クライアントOrvalline管理バージョン(上位)"), own_version.versionHigh);
  dump.Hex(Sjis("クライアントOrvalline管理バージョン(下位)"), own_version.versionLow);
  dump.Text(Sjis("アプリケーション要求受信パイプパス"), request_pipe_name);
  dump.Text(Sjis("サーバ要求受信パイプパス"), server_side_pipe_name);
  dump.Unsigned(Sjis("要求受信パイプクライアント側のデフォルトタイムアウト時間"),
                request_pipe_timeout);
  dump.Text(Sjis("サーバ要求送信パイプパス"), server_request_pipe_name);
  dump.Text(Sjis("一括アップデートEXEパス"), updater_path);
}

VersionNumber ReadOwnVersion() {
  return ParseVersionOrZero(VersionText(InstallKey::kLocal));
}

std::string ReadServerNameSetting() {
  WorkstationSettings settings;
  if (!settings.IsAvailable()) return {};
  return settings.ServerName();
}

uint32_t WriteServerNameSetting(std::string_view name) {
  WorkstationSettings settings;
  if (!settings.IsAvailable()) {
    // A failure with no system error recorded still returns nonzero, so callers never read it as
    // success.
    uint32_t error = platform::LastSystemError();
    return error != 0 ? error : platform::kErrorAlreadyExists;
  }
  settings.SetServerName(name);
  if (!settings.Write()) {
    uint32_t error = platform::LastSystemError();
    return error != 0 ? error : platform::kErrorWriteFault;
  }
  return 0;
}

AgentSettings LoadAgentSettings() {
  AgentSettings settings;
  settings.install_folder = InstallDir(InstallKey::kLocal);
  settings.data_folder = DataDir(InstallKey::kLocal);
  settings.computer_name = platform::ComputerName();
  settings.connection_name = settings.computer_name;
  // SetServerName is used instead of a plain assignment so the two pipe names are filled too.
  settings.SetServerName(ReadServerNameSetting());
  settings.own_apsys_name = LocalApName();
  settings.own_version = ReadOwnVersion();
  // The path is appended directly with no separator added, and stays empty when the install folder
  // is unknown.
  settings.updater_path = settings.install_folder.empty()
                              ? std::string()
                              : settings.install_folder + "bin/OrvallineUpdater";
  // A missing debug value counts as off, and so does zero.
  std::optional<uint32_t> debug = DebugMode(InstallKey::kLocal);
  settings.debug = debug.has_value() && *debug != 0;
  return settings;
}

}  // namespace orv::local
