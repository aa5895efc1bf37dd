// The agent's side of one update download: BeginUpdateDownload (2116), waiting while
// another workstation downloads (7007), and the reception of the module files over
// the file-transfer pipe into the update folder.
//
// Runs on a download thread without AgentLock: it works on a copy of the agent's
// settings taken when the download started, and on its own pipes and files. Texts are
// CP932; folders end with "/".
#ifndef ORVALLINE_LOCAL_UPDATE_TRANSFER_H_
#define ORVALLINE_LOCAL_UPDATE_TRANSFER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_codes.h"
#include "common/version.h"

namespace orv::platform {
class EndEvent;
}

namespace orv::local {

struct AgentSettings;
class UpdateProgressView;

inline constexpr uint32_t kBeginDownloadBodySize = 72;
inline constexpr uint32_t kBeginDownloadReplyHeadSize = 44;
inline constexpr uint32_t kDownloadModuleRecordSize = 296;
inline constexpr uint32_t kFileStatusRecordSize = 280;
inline constexpr uint32_t kTransferPipeNameSize = 32;
// The full path of the server's file inside a DownloadModuleRecord.
inline constexpr uint32_t kRecordPathOffset = 34;
inline constexpr uint32_t kRecordPathSize = 260;

// Extended code of a download refused because what arrived cannot be trusted: a
// module whose bytes do not match the digest the server sent, a signature that does
// not verify, a server key other than the pinned one, or a pinned server that sent no
// signature (the system error ERROR_INVALID_IMAGE_HASH).
inline constexpr uint32_t kErrorUntrustedUpdate = 577;

// One received module file, in chain order.
struct DownloadedModule {
  std::string path;  // update folder + "/" + plain file name
  VersionNumber target;
  VersionNumber after;
};

// Pauses and limits of a download.
struct DownloadTimings {
  uint32_t busy_pause_ms = 100;        // between two 2116 answered 7007, and busy opens
  uint32_t stream_timeout_ms = 60000;  // for each read of the transfer stream
};

// The local path of a module: `update_folder` + "/" + the name and extension of
// `server_path` (both "/" and "\" separate). nullopt when that name is empty, "." or
// "..": such a record is refused.
std::optional<std::string> LocalModulePath(std::string_view update_folder,
                                           std::string_view server_path);

// "\\SERVER\PIPE\NAME".
std::string TransferPipePath(std::string_view server_name, std::string_view pipe_name);

// Downloads the update of `name` based on the installed `version` into
// `update_folder`, showing the progress in `view` (created, shown, and left for the
// caller to destroy). `connection` is the download's copy of the agent settings
// (server pipe, ConnectionName, ServerStartStamp); the transfer pipe uses the server
// name that Settings.ini holds when the transfer starts (the copy's when the file
// cannot be read).
//
// Returns {0, 0} with the modules in chain order, or a failure with `modules`
// emptied: {1, 0} cancelled, {2006, system error} a pipe did not open, {1009, ...}
// send, {1008, ...} receive or malformed reply or stream, or the server's refusal
// (7004, 6001, ...). A file that fails is deleted; files received before it stay.
//
// When the reply carries the chain's seal, every file is checked against its digest
// as it arrives and the signature against the key pinned for the server name (the
// first signed download pins it). {1008, kErrorUntrustedUpdate} when that fails,
// with an error event saying what failed; then every file of the download is
// deleted. A reply without a seal from a server with no pinned key downloads
// unchecked, with a warning line in the debug output.
//
// The 2116 reply is awaited as long as the server keeps the connection (preparing a
// large update may take long); the user's cancel in `view` ends the wait at once.
// While the reply is awaited, and while the server answers 7007, the download also
// gives up, as cancelled, once `stop` (may be null) is signalled: an agent that shuts
// down does not wait for the server or for another workstation's download. Once the
// transfer runs, `stop` is not looked at.
ErrorPair DownloadUpdate(const AgentSettings& connection, std::string_view name,
                         const VersionNumber& version, std::string_view update_folder,
                         UpdateProgressView& view, std::vector<DownloadedModule>* modules,
                         const DownloadTimings& timings = {},
                         const platform::EndEvent* stop = nullptr);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_UPDATE_TRANSFER_H_
