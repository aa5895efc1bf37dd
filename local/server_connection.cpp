/*
 * Keeps the agent's logical connection in AgentSettings and runs every server request through
 * retry rules. Send is the single path to the channel. Connect tries 2124, then 2002, and reports
 * versions. SendEnsuring and SendReporting ask the user about a missing server and reconnect on a
 * stale connection. connect_depth_, raised by DepthScope during each Connect, caps how deep
 * Connect, ReportVersions, Reconnect and Connect can nest. ChangeServer probes a name on its own
 * channel before it disconnects, stores the name and connects.
 */
#include "local/server_connection.h"

#include "common/frame.h"
#include "local/agent_apsys.h"
#include "local/agent_prompter.h"
#include "local/agent_settings.h"
#include "platform/cp932.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// Raises the nesting depth of Connect for its lifetime.
class DepthScope {
 public:
  explicit DepthScope(int* depth) : depth_(depth) { ++*depth_; }
  // The destructor lowers the depth again on every return path out of Connect.
  ~DepthScope() { --*depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int* depth_;
};

bool NeedsReconnect(const ErrorPair& error) {
  return error.code == kErrClientNotConnected || error.code == kErrReconnectRequired;
}

std::string FieldText(const std::string& reply, uint32_t offset, uint32_t size) {
  // A field that ReadField cannot read yields an empty string.
  return cp932::ReadField(reply.data() + offset, size).value_or(std::string());
}

}  // namespace

ServerConnection::ServerConnection(AgentSettings& settings, AgentApsysList& apsys_list,
                                   AgentPrompter& prompter)
    : settings_(settings), apsys_list_(apsys_list), prompter_(prompter) {}

ErrorPair ServerConnection::Send(const ServerRequest& request, std::string* reply_bytes) {
  ChannelOutcome outcome = SendServerRequest(settings_, request);
  // Copied whatever the stage; only a kDone outcome carries bytes, so failures leave the string
  // empty.
  if (reply_bytes != nullptr) *reply_bytes = outcome.reply_bytes;
  return RequestOutcomeCode(outcome);
}

bool ServerConnection::AskRetry(uint32_t extended_code) {
  ServerConnectErrorModel model(
      settings_.own_apsys_name, settings_.server_name, extended_code,
      [this](std::string_view name) { return StoreServerName(name); });
  // Any other result, including kConnectErrorNo, gives up. A server picked in the chooser is
  // already stored through the callback, so the retry uses its pipe name.
  return prompter_.ShowServerConnectError(model) == kConnectErrorRetry;
}

ErrorPair ServerConnection::Connect() {
  DepthScope depth(&connect_depth_);
  // Starts disconnected; connected becomes true only on success below, so a failed Connect leaves
  // the agent disconnected.
  settings_.ResetConnection();
  for (;;) {
    std::string reply;
    ErrorPair error = Send(
        {kServerConnectClientUnique, {}, kConnectUniqueReplySize, {{8, 24}, {32, 32}}},
        &reply);
    std::string stamp;
    std::string assigned_name = settings_.computer_name;
    bool connected = false;
    if (error.code == 0) {
      stamp = FieldText(reply, 8, 24);
      std::string name = FieldText(reply, 32, 32);
      // Without an assigned name the computer name stays the connection name.
      if (!name.empty()) assigned_name = name;
      connected = true;
    } else if (!IsServerMissing(error)) {
      // A server that does not know 2124 answers the older connect.
      error = Send({kServerConnectClient, {}, kConnectReplySize, {{8, 24}}}, &reply);
      if (error.code == 0) {
        stamp = FieldText(reply, 8, 24);
        connected = true;
      }
    }
    if (connected) {
      // The state is set before ReportVersions, so the report carries the new name and stamp and
      // SendReporting sees a connection.
      settings_.connected = true;
      settings_.server_start_stamp = stamp;
      settings_.connection_name = assigned_name;
      ReportVersions();  // its outcome does not decide the connection
      return {};
    }
    // Only a missing server asks the user; a retry repeats the whole connect.
    if (IsServerMissing(error) && AskRetry(error.extended)) continue;
    return error;
  }
}

ErrorPair ServerConnection::Disconnect() {
  // Nothing is sent without a connection.
  if (!settings_.connected) return {kErrClientNotConnected, 0};
  ErrorPair error = Send({kServerDisconnectClient, {}, ReplyHead::kSize, {}}, nullptr);
  if (error.code != 0) return error;
  settings_.ResetConnection();
  return {};
}

ErrorPair ServerConnection::Reconnect() {
  // The outcome is ignored so that a dead connection can still be replaced.
  Disconnect();
  return Connect();
}

ErrorPair ServerConnection::SendEnsuring(const ServerRequest& request,
                                         std::string* reply_bytes) {
  if (!settings_.connected) {
    ErrorPair error = Connect();
    if (error.code != 0) return error;
  }
  bool reconnected = false;
  for (;;) {
    ErrorPair error = Send(request, reply_bytes);
    if (error.code == 0) return error;
    if (IsServerMissing(error)) {
      if (AskRetry(error.extended)) continue;
      return error;
    }
    // reconnected allows one reconnect per call. The depth check stops nesting: Connect (depth 1)
    // has its report refused, reconnects, and Connect (depth 2) has its report refused; 2 is not
    // below 2, so that refusal is returned.
    if (NeedsReconnect(error) && !reconnected && connect_depth_ < kMaxNestedConnects) {
      reconnected = true;
      ErrorPair reconnect = Reconnect();
      if (reconnect.code != 0) return reconnect;
      continue;
    }
    return error;
  }
}

ErrorPair ServerConnection::SendReporting(const ServerRequest& request,
                                          std::string* reply_bytes) {
  // Connect sends the version report itself, so the request is not sent.
  if (!settings_.connected) return Connect();
  for (;;) {
    ErrorPair error = Send(request, reply_bytes);
    if (error.code == 0) return error;
    if (IsServerMissing(error)) {
      if (AskRetry(error.extended)) continue;
      return error;
    }
    // No loop: the reconnect's outcome is the answer and the request is not repeated.
    if (NeedsReconnect(error) && connect_depth_ < kMaxNestedConnects) return Reconnect();
    return error;
  }
}

std::string ServerConnection::BuildVersionReport() {
  std::string records;
  uint32_t count = 0;
  for (AgentApsys& apsys : apsys_list_.items()) {
    // Monitor systems, systems whose version cannot be determined, and names that do not fit 64
    // bytes are left out.
    if (apsys.monitor_flag != 0) continue;
    if (!DetermineInstalledVersion(apsys)) continue;
    // The record is zero-filled: name in 64 bytes, version high at 64, low at 68, notation at 72,
    // division at 73, and the last two bytes stay 0.
    char record[kApsysVersionRecordSize] = {};
    if (!cp932::WriteField(record, 64, apsys.name)) continue;
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    PutU32(bytes + 64, apsys.installed_version.versionHigh);
    PutU32(bytes + 68, apsys.installed_version.versionLow);
    bytes[72] = apsys.notation;
    bytes[73] = apsys.division;
    records.append(record, sizeof record);
    ++count;
  }
  std::string body;
  // The count comes first, then the records; with none, the body is just a count of 0.
  AppendU32(&body, count);
  body += records;
  return body;
}

ErrorPair ServerConnection::ReportVersions() {
  return SendReporting(
      {kServerNotifyApsysVer, BuildVersionReport(), ReplyHead::kSize, {}}, nullptr);
}

ErrorPair ServerConnection::Sync() {
  return SendReporting({kServerCheckConnection, {}, ReplyHead::kSize, {}}, nullptr);
}

uint32_t ServerConnection::StoreServerName(std::string_view server_name) {
  uint32_t error = WriteServerNameSetting(server_name);
  if (error != 0) return error;
  // The settings take the name as read back after the write.
  settings_.SetServerName(ReadServerNameSetting());
  return 0;
}

ErrorPair ServerConnection::ChangeServer(std::string_view server_name) {
  // The probe runs on its own channel to the new name's pipe, so the current connection is
  // untouched until a server answers.
  ServerChannel probe(ServerRequestPipeName(server_name));
  ChannelOutcome outcome =
      probe.Exchange(MakeAgentRequestHead(kServerGetInformation, settings_),
                     {kServerGetInformation,
                      {},
                      kServerInformationReplySize,
                      {{16, 5}, {21, 42}, {63, 32}}});
  switch (outcome.stage) {
    case ChannelStage::kDone:
      break;  // any well-formed reply shows that a server answers
    case ChannelStage::kNoPipe:
      // An empty name gives no pipe name and is reported with the invalid-name error.
      return {kErrServerConnect, platform::kErrorInvalidName};
    case ChannelStage::kOpen:
      return {kErrServerConnect, outcome.system_error};
    case ChannelStage::kBuild:
    case ChannelStage::kSend:
      return {kErrServerSend, outcome.system_error};
    case ChannelStage::kReceive:
    case ChannelStage::kMalformed:
    case ChannelStage::kCancelled:  // not asked for: the probe has no cancel
      return {kErrServerReceive, outcome.system_error};
  }
  // Disconnecting before the store sends 2003 to the old server; its outcome is ignored.
  Disconnect();
  uint32_t error = StoreServerName(server_name);
  if (error != 0) return {kErrWriteFile, error};
  Connect();  // a failure here may have asked the user; the change itself is done
  return {};
}

}  // namespace orv::local
