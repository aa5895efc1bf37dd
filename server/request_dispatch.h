// The request catalogue of the server pipes and its dispatch.
//
// Each request code maps to one handler; adding a request is one line in the route
// table of request_dispatch.cpp. A handler reads its own fixed fields from the
// buffer (cursor after the head), does its work and leaves its reply in the buffer;
// it returns false to close the connection without a reply.
//
// Administrative requests (terminate, register or remove an update, change of the
// pipe-name mode) are served to local clients only: a remote client gets no reply and
// a warning event is written.
//
// Thread safety: called on a request thread with the request lock held.
#ifndef ORVALLINE_SERVER_REQUEST_DISPATCH_H_
#define ORVALLINE_SERVER_REQUEST_DISPATCH_H_

#include <cstdint>

#include "common/frame.h"
#include "platform/pipe.h"

namespace orv {

class ServerContext;
struct RequestListener;

enum RequestCode : uint32_t {
  kTerminateServer = 2001,
  kConnectClient = 2002,
  kDisconnectClient = 2003,
  kCheckUpdate = 2004,
  kNotifyApsysVer = 2010,
  kCheckConnection = 2011,
  kGetInformation = 2101,
  kGetApsysList = 2112,
  kGetApsysUpdateList = 2113,
  kAppendUpdate = 2114,
  kRemoveUpdate = 2115,
  kBeginUpdateDownload = 2116,
  kGetClientList = 2117,
  kGetClientApsysList = 2118,
  // Not in the original catalogue (an original server leaves it unanswered); the
  // layout is told at HandleGetClientListPage. Unanswered here too when the server's
  // ListPaging value is 0.
  kGetClientListPage = 2119,
  kChangePipeNameMode = 2122,
  kConnectClientUnique = 2124,
};

// Everything a handler may use for one request.
struct RequestCall {
  ServerContext& context;
  RequestListener& listener;
  const RequestHead& head;
  FrameBuffer& buffer;
  const platform::PipePeer& peer;
};

using RequestFunction = bool (*)(RequestCall& call);

struct RequestRoute {
  uint32_t code;
  RequestFunction handler;
};

// Terminate, register or remove an update, change of the pipe-name mode.
bool IsAdministrativeRequest(uint32_t code);

// The route of `code`, or nullptr for a code outside the catalogue.
const RequestRoute* FindRequestRoute(uint32_t code);

// Runs the handler of call.head.code. True when a reply is left in the buffer to be
// sent; false for unknown codes, refused remote clients and handlers that gave up.
bool DispatchRequest(RequestCall& call);

// The 88 reply bytes after the head of GetInformation carry the version of the
// "Version" registry value, read anew for every request.
inline constexpr uint32_t kInformationReplySize = 88;

}  // namespace orv

#endif  // ORVALLINE_SERVER_REQUEST_DISPATCH_H_
