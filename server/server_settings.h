// The server's settings, read once at start from its registry key and the computer
// name, and the start stamp that identifies one run to the agents.
//
// Thread safety: a ServerSettings object is built before the request threads start
// and only read afterwards.
#ifndef ORVALLINE_SERVER_SERVER_SETTINGS_H_
#define ORVALLINE_SERVER_SERVER_SETTINGS_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace orv {

class DumpWriter;

inline constexpr char kServerServiceName[] = "OrvallineServerService";
inline constexpr char kServerServiceDisplayName[] =
    "Tarsel Brouck Orvalline Server Service";
inline constexpr char kRequestPipePrefix[] = "\\\\.\\PIPE\\ZUNQ_SERVER_";
inline constexpr char kFileTransferPipeName[] = "\\\\.\\PIPE\\ZUNQ_FILETRANS";
inline constexpr uint32_t kPipeWaitForever = 0xFFFFFFFF;

struct ServerSettings {
  std::string install_folder;           // InstallDir, with a trailing "/"
  std::string data_folder;              // DataDir, with a trailing "/"
  std::string update_folder;            // data folder + "Update/", or empty
  std::string update_info_path;         // update folder + "UpdateInfo.ini", or empty
  std::string request_pipe_name;        // prefix + computer name, or empty
  std::string file_transfer_pipe_name;  // kFileTransferPipeName
  uint32_t pipe_default_timeout = kPipeWaitForever;
  uint32_t debug_mode = 0;
  uint32_t pipe_name_mode = 0;     // bit 0: serve the secondary pipe
  std::string indicate_pipe_name;  // name part of the secondary pipe
  // ListPaging (default 1): 0 leaves GetClientListPage unanswered, as a server of the
  // original catalogue does.
  bool list_paging = true;

  // Reads the registry and the computer name.
  static ServerSettings Read();

  // "サーバ設定情報" section of the state dump.
  void Dump(const DumpWriter& writer) const;
};

// "\\.\PIPE\ZUNQ_SERVER_" + name part; empty for an empty name part.
std::string RequestPipeName(std::string_view name_part);

// Local time formatted "%Y/%m/%d %H:%M:%S".
std::string FormatStartStamp(std::time_t time);

}  // namespace orv

#endif  // ORVALLINE_SERVER_SERVER_SETTINGS_H_
