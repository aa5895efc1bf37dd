// The catalogue of local requests ("\\.\PIPE\ZUNQ_LOCAL") and their dispatch.
//
// A request payload is the 12-byte LocalRequestHead followed by a fixed body; every
// reply is a ReplyHead, for GetInformation followed by 40 more bytes. A handler takes
// and checks its own body: when the body cannot be taken or a text field is not
// terminated (double-byte aware), it gives no reply and changes nothing.
//
// The dispatcher is owned by AgentContext and used by the worker thread under
// AgentLock. Codes without a handler get no reply.
#ifndef ORVALLINE_LOCAL_LOCAL_REQUESTS_H_
#define ORVALLINE_LOCAL_LOCAL_REQUESTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/frame.h"

namespace orv::local {

enum LocalRequestCode : uint32_t {
  kLocalTerminate = 1001,
  kLocalStartAp = 1002,
  kLocalEndAp = 1003,
  kLocalChangeServer = 1109,
  kLocalPutApsysRegistryKey = 1110,
  kLocalDisconnectFromServer = 1112,
  kLocalNotifyApsysVerToServer = 1113,
  kLocalExecApplication = 1114,
  kLocalEndUpdate = 1115,
  kLocalSyncToServer = 1116,
  kLocalGetInformation = 1120,
};

// Body sizes and field widths.
inline constexpr uint32_t kApsysNameSize = 64;
inline constexpr uint32_t kServerNameSize = 32;
inline constexpr uint32_t kPutApsysBodySize = 1112;
inline constexpr uint32_t kExecApplicationBodySize = 1300;
inline constexpr uint32_t kPathFieldSize = 260;
inline constexpr uint32_t kParametersFieldSize = 780;
inline constexpr uint32_t kInformationReplySize = 48;  // ReplyHead included

// The reply a handler leaves: result, extended code and the fields after ReplyHead.
struct LocalReply {
  uint32_t result = 0;
  uint32_t extended = 0;
  std::string fields;
};

// Takes the body from `buffer` (cursor just after the head). nullopt: no reply.
using LocalHandler = std::function<std::optional<LocalReply>(
    FrameBuffer& buffer, const LocalRequestHead& head)>;

class LocalDispatcher {
 public:
  // Installs (or replaces) the handler of `code`.
  void Register(uint32_t code, LocalHandler handler);
  bool Handles(uint32_t code) const { return handlers_.count(code) != 0; }
  // Calls the handler of head.code; nullopt when there is none or it gave no reply.
  std::optional<LocalReply> Dispatch(FrameBuffer& buffer,
                                     const LocalRequestHead& head) const;

 private:
  std::map<uint32_t, LocalHandler> handlers_;
};

// Reads one fixed text field of `size` bytes; nullopt when the bytes cannot be taken
// or the text has no terminator inside the field (double-byte aware).
std::optional<std::string> TakeText(FrameBuffer& buffer, uint32_t size);

// The ExecApplication body.
struct ExecApplicationRequest {
  std::string program;
  std::string working_folder;
  std::string parameters;
};
std::optional<ExecApplicationRequest> TakeExecApplication(FrameBuffer& buffer);

// Handles one received request frame (cursor at the payload start): takes and checks
// the head (head version 1), dispatches, and on a reply rewinds the buffer and leaves
// the reply frame in it. Returns false when nothing is to be sent.
bool HandleLocalFrame(const LocalDispatcher& dispatcher, FrameBuffer& buffer);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_LOCAL_REQUESTS_H_
