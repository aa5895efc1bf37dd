#include "server/request_dispatch.h"

#include <array>
#include <string>

#include "common/error_codes.h"
#include "common/event_limiter.h"
#include "common/event_report.h"
#include "common/settings.h"
#include "common/version.h"
#include "platform/cp932.h"
#include "platform/system_error.h"
#include "server/client_registry.h"
#include "server/server_context.h"
#include "server/store_requests.h"

namespace orv {
namespace {

constexpr uint32_t kPipeNameFieldSize = 32;

bool ReplyCode(FrameBuffer& buffer, uint32_t result) {
  buffer.Rewind();
  return ReplyHead{result, 0}.AppendTo(&buffer);
}

bool TerminateServer(RequestCall& call) {
  call.context.RequestStop();
  return ReplyCode(call.buffer, kErrSuccess);
}

bool GetInformation(RequestCall& call) {
  const VersionNumber version = ParseVersionOrZero(VersionText(InstallKey::kServer));
  return ReplyCode(call.buffer, kErrSuccess) &&
         call.buffer.AppendU32(version.versionHigh) &&
         call.buffer.AppendU32(version.versionLow) &&
         call.buffer.AppendZeros(kInformationReplySize - 8);
}

bool ChangePipeNameMode(RequestCall& call) {
  uint32_t mode = 0;
  std::string name_part;
  if (!call.buffer.TakeU32(&mode) ||
      !call.buffer.TakeField(kPipeNameFieldSize, &name_part)) {
    return false;
  }
  // Write failures are not reported to the requester; the values only take effect
  // at the next start anyway.
  SetServerIndicatePipeName(name_part);
  SetServerPipeNameMode(mode);
  return ReplyCode(call.buffer, kErrSuccess);
}

bool ConnectClient(RequestCall& call) {
  return HandleConnectClient(*call.context.clients, call.context.start_stamp, call.head,
                             call.buffer);
}

bool ConnectClientUnique(RequestCall& call) {
  return HandleConnectClientUnique(*call.context.clients, call.context.start_stamp,
                                   call.head, call.buffer);
}

bool DisconnectClient(RequestCall& call) {
  return HandleDisconnectClient(*call.context.clients, call.context.start_stamp,
                                call.head, call.buffer);
}

bool CheckConnection(RequestCall& call) {
  return HandleCheckConnection(call.context.start_stamp, call.head, call.buffer);
}

bool NotifyApsysVer(RequestCall& call) {
  return HandleNotifyApsysVer(*call.context.clients, call.head, call.buffer);
}

bool GetClientList(RequestCall& call) {
  return HandleGetClientList(*call.context.clients, call.buffer);
}

bool GetClientApsysList(RequestCall& call) {
  return HandleGetClientApsysList(*call.context.clients, call.buffer);
}

bool GetClientListPage(RequestCall& call) {
  // Switched off, the server answers like one that does not know the request.
  if (!call.context.settings->list_paging) return false;
  return HandleGetClientListPage(*call.context.clients, call.buffer);
}

// The catalogue: one line per request code. Requests of the update store and the
// file transfer join here.
constexpr RequestRoute kRoutes[] = {
    {kTerminateServer, &TerminateServer},
    {kConnectClient, &ConnectClient},
    {kDisconnectClient, &DisconnectClient},
    {kCheckUpdate, &HandleCheckUpdate},
    {kNotifyApsysVer, &NotifyApsysVer},
    {kCheckConnection, &CheckConnection},
    {kGetInformation, &GetInformation},
    {kGetApsysList, &HandleGetApsysList},
    {kGetApsysUpdateList, &HandleGetApsysUpdateList},
    {kAppendUpdate, &HandleAppendUpdate},
    {kRemoveUpdate, &HandleRemoveUpdate},
    {kBeginUpdateDownload, &HandleBeginUpdateDownload},
    {kGetClientList, &GetClientList},
    {kGetClientApsysList, &GetClientApsysList},
    {kGetClientListPage, &GetClientListPage},
    {kChangePipeNameMode, &ChangePipeNameMode},
    {kConnectClientUnique, &ConnectClientUnique},
};

// Served to local clients only, whichever handler serves them.
constexpr uint32_t kAdministrativeCodes[] = {kTerminateServer, kAppendUpdate,
                                             kRemoveUpdate, kChangePipeNameMode};

void ReportRefusedRemoteRequest(const RequestCall& call) {
  std::string text =
      cp932::FromUtf8("リモートクライアントからの管理要求を拒否しました。");
  text += " (" + std::to_string(call.head.code) + ", " + call.peer.address + ", ";
  text += call.head.client_name + ")";
  // A computer that repeats refused requests writes one event per window and then a
  // count, not one event per request.
  RemoteWarningLimiter().Write(kEventWarning, platform::kErrorAccessDenied,
                               call.peer.address, text);
}

}  // namespace

bool IsAdministrativeRequest(uint32_t code) {
  for (uint32_t administrative : kAdministrativeCodes) {
    if (administrative == code) return true;
  }
  return false;
}

const RequestRoute* FindRequestRoute(uint32_t code) {
  for (const auto& route : kRoutes) {
    if (route.code == code) return &route;
  }
  return nullptr;
}

bool DispatchRequest(RequestCall& call) {
  const RequestRoute* route = FindRequestRoute(call.head.code);
  if (route == nullptr) return false;
  if (call.peer.remote && IsAdministrativeRequest(route->code)) {
    ReportRefusedRemoteRequest(call);
    return false;
  }
  return route->handler(call);
}

}  // namespace orv
