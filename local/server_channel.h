// ServerChannel: one request from the agent to the server. Every request opens the
// server's request pipe, sends one frame (the agent's RequestHead and a body), reads
// one reply of a fixed size and closes the pipe.
//
// A channel is created per request and used by one thread. Failures are reported by
// stage, so that callers can give them their own codes (2006/1009/1008 for the
// requests of the connection, 9004/9005/9006 for the probe of a new server).
#ifndef ORVALLINE_LOCAL_SERVER_CHANNEL_H_
#define ORVALLINE_LOCAL_SERVER_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_codes.h"
#include "common/frame.h"

namespace orv::local {

struct AgentSettings;

// Request codes the agent sends to the server.
enum ServerRequestCode : uint32_t {
  kServerConnectClient = 2002,
  kServerDisconnectClient = 2003,
  kServerCheckUpdate = 2004,
  kServerNotifyApsysVer = 2010,
  kServerCheckConnection = 2011,
  kServerGetInformation = 2101,
  kServerBeginUpdateDownload = 2116,
  kServerConnectClientUnique = 2124,
};

// A text field of a reply: offset from the start of the reply (ReplyHead included)
// and size.
struct ReplyTextField {
  uint32_t offset;
  uint32_t size;
};

// One request: the head's code and names, the body after the head, and the reply's
// fixed size (ReplyHead included) with its text fields.
struct ServerRequest {
  uint32_t code = 0;
  std::string body;
  uint32_t reply_size = 8;
  std::vector<ReplyTextField> reply_texts;
};

// Where a request failed.
enum class ChannelStage {
  kDone,       // a well-formed reply arrived (its result may still be a failure)
  kNoPipe,     // no server name, so no pipe name
  kOpen,       // the pipe could not be opened
  kBuild,      // the request did not fit the frame
  kSend,       // the frame could not be sent
  kReceive,    // the reply frame could not be received
  kMalformed,  // the reply is shorter than its fixed size or a text is unterminated
};

struct ChannelOutcome {
  ChannelStage stage = ChannelStage::kDone;
  uint32_t system_error = 0;  // of the failing pipe call; 0 for kNoPipe/kBuild/kMalformed
  ErrorPair reply;            // result and extended code of the reply (kDone only)
  std::string reply_bytes;    // the reply's fixed part (kDone only)
};

// The RequestHead the agent sends: the computer name and an empty stamp for the
// connect requests (2124, 2002) and the probe (2101), ConnectionName and
// ServerStartStamp for every other request; the time is taken now.
RequestHead MakeAgentRequestHead(uint32_t code, const AgentSettings& settings);

class ServerChannel {
 public:
  explicit ServerChannel(std::string pipe_name);
  ServerChannel(const ServerChannel&) = delete;
  ServerChannel& operator=(const ServerChannel&) = delete;

  // Opens the pipe, sends head + body, receives and checks the reply, closes.
  ChannelOutcome Exchange(const RequestHead& head, const ServerRequest& request);

 private:
  std::string pipe_name_;
  std::unique_ptr<PipeChannel> channel_;
  std::unique_ptr<FrameBuffer> buffer_;
};

// The agent's code for a failed exchange of an ordinary request: 2006 (open or no
// pipe), 1009 (build or send), 1008 (receive or malformed reply), or the reply's
// result and extended code.
ErrorPair RequestOutcomeCode(const ChannelOutcome& outcome);

// Sends `request` to the server named in `settings` with the agent's head.
ChannelOutcome SendServerRequest(const AgentSettings& settings,
                                 const ServerRequest& request);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_SERVER_CHANNEL_H_
