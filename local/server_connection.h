// The agent's logical connection to the server: connect (2124, falling back to
// 2002), disconnect (2003), reconnect, the two retry variants every server request
// goes through, the version report (2010), the connection check (2011) and the change
// of server with its probe (2101).
//
// The connection state lives in AgentSettings (connected flag, ConnectionName,
// ServerStartStamp, server name). A ServerConnection borrows the settings, the
// application-system list and the prompter from AgentContext; it is used by the
// worker thread under AgentLock only.
//
// When the server cannot be reached (2006 with 53 or 2) the user is asked through
// CServerConnectErrorDlg whether to retry, give up or pick another server.
#ifndef ORVALLINE_LOCAL_SERVER_CONNECTION_H_
#define ORVALLINE_LOCAL_SERVER_CONNECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_codes.h"
#include "local/server_channel.h"

namespace orv::local {

struct AgentSettings;
class AgentApsysList;
class AgentPrompter;

// Sizes of the fixed replies the agent reads.
inline constexpr uint32_t kConnectUniqueReplySize = 64;
inline constexpr uint32_t kConnectReplySize = 32;
inline constexpr uint32_t kServerInformationReplySize = 96;
inline constexpr uint32_t kApsysVersionRecordSize = 76;

// Reconnects nested inside one another (a connect whose version report is refused
// with 6001/6002 reconnects, whose report may be refused again, ...) stop at this
// depth; the innermost report then simply fails.
inline constexpr int kMaxNestedConnects = 2;

class ServerConnection {
 public:
  ServerConnection(AgentSettings& settings, AgentApsysList& apsys_list,
                   AgentPrompter& prompter);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Connects and reports the versions; asks the user when the server cannot be found.
  ErrorPair Connect();
  // 6001 without a connection (nothing sent); 2003 otherwise. A failed disconnect
  // leaves the state as it was.
  ErrorPair Disconnect();
  // Disconnect (outcome ignored), then Connect.
  ErrorPair Reconnect();

  // Ensuring variant (update checks): connects first when needed, asks the user on
  // 53/2, reconnects once on 6001/6002 and sends the request again.
  ErrorPair SendEnsuring(const ServerRequest& request, std::string* reply_bytes);
  // Reporting variant (2010, 2011): without a connection, Connect is the answer (it
  // carries the version report); on 6001/6002 the answer is that of a reconnect.
  ErrorPair SendReporting(const ServerRequest& request, std::string* reply_bytes);

  // 2010 with the installed versions of every non-monitor application system whose
  // version can be determined now.
  ErrorPair ReportVersions();
  // 2011 through the reporting variant.
  ErrorPair Sync();
  // Probes `server_name` with 2101 (9004/9005/9006 on failure), disconnects, stores
  // the name, connects (outcome ignored). {1014, system error} when the name cannot
  // be stored.
  ErrorPair ChangeServer(std::string_view server_name);

  // Stores `server_name` as SERVERNAME= and re-reads it into the settings (without a
  // probe). Returns 0 or the system error of the failing write.
  uint32_t StoreServerName(std::string_view server_name);

  // The body of 2010 for the current list (determines the installed versions).
  std::string BuildVersionReport();

 private:
  ErrorPair Send(const ServerRequest& request, std::string* reply_bytes);
  // Shows CServerConnectErrorDlg; true when the user wants the request repeated.
  bool AskRetry(uint32_t extended_code);

  AgentSettings& settings_;
  AgentApsysList& apsys_list_;
  AgentPrompter& prompter_;
  int connect_depth_ = 0;
};

// True for the failures that mean "the server computer or its pipe is not there".
inline bool IsServerMissing(const ErrorPair& error) {
  return error.code == kErrServerUnreachable &&
         (error.extended == 53 || error.extended == 2);
}

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_SERVER_CONNECTION_H_
