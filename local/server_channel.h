// ServerChannel: one request from the agent to the server. Every request opens the
// server's request pipe, sends one frame (the agent's RequestHead and a body), reads
// one reply with a fixed part (and, for BeginUpdateDownload, the records behind it)
// and closes the pipe (BeginUpdateDownload keeps it open while the files arrive).
//
// A channel is created per request and used by one thread. Failures are reported by
// stage, so that callers can give them their own codes (2006/1009/1008 for the
// requests of the connection and the download, 9004/9005/9006 for the probe of a new
// server).
#ifndef ORVALLINE_LOCAL_SERVER_CHANNEL_H_
#define ORVALLINE_LOCAL_SERVER_CHANNEL_H_

#include <cstdint>
#include <functional>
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
  // The reply's bytes after its fixed part are kept too (records of varying count).
  bool keep_reply_tail = false;
  // The pipe stays open after the reply until the channel is closed or destroyed.
  bool keep_open = false;
};

// Appends `value` little-endian to a request body.
void AppendU32(std::string* out, uint32_t value);

// Where a request failed.
enum class ChannelStage {
  kDone,       // a well-formed reply arrived (its result may still be a failure)
  kNoPipe,     // no server name, so no pipe name
  kOpen,       // the pipe could not be opened
  kBuild,      // the request did not fit the frame
  kSend,       // the frame could not be sent
  kReceive,    // the reply frame could not be received
  kMalformed,  // the reply is shorter than its fixed size or a text is unterminated
  kCancelled,  // the wait for the reply was given up
};

struct ChannelOutcome {
  ChannelStage stage = ChannelStage::kDone;
  uint32_t system_error = 0;  // of the failing pipe call; 0 for kNoPipe/kBuild/kMalformed
  ErrorPair reply;            // result and extended code of the reply (kDone only)
  std::string reply_bytes;    // the reply's fixed part, and its tail when kept (kDone)
};

// Asked while the reply is awaited; true gives the wait up. Called on the thread of
// the exchange, at least every kCancelCheckMs.
using CancelCheck = std::function<bool()>;
inline constexpr uint32_t kCancelCheckMs = 50;

// The RequestHead the agent sends: the computer name and an empty stamp for the
// connect requests (2124, 2002) and the probe (2101), ConnectionName and
// ServerStartStamp for every other request; the time is taken now.
RequestHead MakeAgentRequestHead(uint32_t code, const AgentSettings& settings);

class ServerChannel {
 public:
  explicit ServerChannel(std::string pipe_name);
  ServerChannel(const ServerChannel&) = delete;
  ServerChannel& operator=(const ServerChannel&) = delete;

  // Opens the pipe, sends head + body, receives and checks the reply, closes (unless
  // the request keeps the pipe open). The reply is awaited as long as the server
  // keeps the connection; with `cancelled` given, also until it returns true.
  ChannelOutcome Exchange(const RequestHead& head, const ServerRequest& request,
                          const CancelCheck& cancelled = {});
  // Closes a pipe kept open. No-op otherwise.
  void Close();

 private:
  std::string pipe_name_;
  std::unique_ptr<PipeChannel> channel_;
  std::unique_ptr<FrameBuffer> buffer_;
};

// The agent's code for a failed exchange of an ordinary request: 2006 (open or no
// pipe), 1009 (build or send), 1008 (receive or malformed reply), 1 (cancelled), or
// the reply's result and extended code.
ErrorPair RequestOutcomeCode(const ChannelOutcome& outcome);

// Sends `request` to the server named in `settings` with the agent's head.
ChannelOutcome SendServerRequest(const AgentSettings& settings,
                                 const ServerRequest& request);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_SERVER_CHANNEL_H_
