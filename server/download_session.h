// The file transfer of update modules: the chain of modules that brings an installed
// version to the newest one, and the download sessions of the server that stream the
// chain over the file-transfer pipes (one session by default, up to MaxDownloads).
//
// Stream, per module, as the agent reads it: a FrameHeader whose payload length is
// 280 + n, the module's FileStatusRecord as it is at sending time (size n), then its
// n bytes in pieces of up to 32768 bytes. The first failure ends the stream.
//
// The session's thread serves one connection: it waits for a client from the
// computer that asked for the download (clients from elsewhere are turned away and
// the wait goes on), sends the chain and ends. It gives up waiting after the
// connect time-out, and cuts off a client that stops reading for the stall
// time-out, so an agent that never comes cannot hold the download slot for ever.
//
// Ownership: the server context owns the sessions (its download slots). Thread safety:
// the session object is used on the request threads under the request lock; its thread
// uses only its own copies of the entries, its own pipe and the module files.
// Failure: a failed transfer is recorded nowhere on the server (a turned-away client
// gives a warning event); the agent sees its reads fail or fall short.
#ifndef ORVALLINE_SERVER_DOWNLOAD_SESSION_H_
#define ORVALLINE_SERVER_DOWNLOAD_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/chain_seal.h"
#include "common/error_codes.h"
#include "common/event_report.h"
#include "common/version.h"
#include "platform/pipe.h"
#include "server/update_store.h"

namespace orv {

class PipeChannel;

// DownloadModuleRecord on the wire, and the reply of BeginUpdateDownload.
inline constexpr uint32_t kDownloadModuleRecordSize = 296;
inline constexpr uint32_t kTransferPipeNameFieldSize = 32;
inline constexpr uint32_t kDownloadReplyHeadSize = 44;
// Name of the file-transfer pipe without its machine part, as the reply names it.
inline constexpr char kFileTransferPipeShortName[] = "ZUNQ_FILETRANS";

// Registry value of the server key: how many downloads may run at once (32-bit
// number). Missing, 0 or 1: one, on the pipe "ZUNQ_FILETRANS" alone. Larger values
// are cut to kMaxDownloadsLimit.
inline constexpr char kMaxDownloadsValue[] = "MaxDownloads";
inline constexpr uint32_t kMaxDownloadsLimit = 64;

// The number of downloads that may run at once, read anew from the registry:
// 1 ... kMaxDownloadsLimit.
uint32_t ReadMaxDownloads();

// The file-transfer pipe of download slot `index` without its machine part: slot 0
// has "ZUNQ_FILETRANS", slot k > 0 "ZUNQ_FILETRANS_k". Every name fits the 32-byte
// field of the reply with its terminator.
std::string TransferPipeShortName(size_t index);
// Pieces of a module file on the wire.
inline constexpr uint32_t kTransferPieceSize = 32768;
// The longest chain whose records and seal fit one reply frame; a longer chain is
// cut here (the agent gets the rest with its next update).
inline constexpr size_t kMaxChainLength =
    (65536 - kDownloadReplyHeadSize - kChainSealFixedSize) /
    (kDownloadModuleRecordSize + kSha256Size);

// Registry value of the server key: 0 leaves the seal (digests and signature) out of
// the BeginUpdateDownload reply, as servers before it did. Missing or other: sent.
inline constexpr char kChainSealValue[] = "ChainSeal";
// Whether the seal is sent, read anew from the registry.
bool ReadChainSealEnabled();

// Registry value of the server key: the transfer time-out in seconds (32-bit
// number). Missing or 0 gives the default.
inline constexpr char kTransferTimeoutValue[] = "TransferTimeout";
inline constexpr uint32_t kDefaultTransferTimeoutSeconds = 60;

// The transfer time-out in milliseconds, read anew from the registry.
uint32_t ReadTransferTimeoutMs();

// One module of a download: copies of its versions and stored file status.
struct DownloadEntry {
  VersionNumber target;
  VersionNumber after;
  FileStatusRecord status;
  Sha256Digest sha256{};      // the module's registered digest
  ModuleFileStamp checked{};  // the file when the digest last matched it
};

// Writes the 296-byte DownloadModuleRecord. Fails (87) when the path does not fit.
bool EncodeDownloadModuleRecord(const DownloadEntry& entry,
                                uint8_t out[kDownloadModuleRecordSize]);

// The chain from `installed`: repeatedly the first module with target <= v < after,
// then v := its after version. Each step raises v, so the chain ends; it is cut at
// kMaxChainLength modules.
std::vector<DownloadEntry> BuildDownloadChain(const UpdateApsys& apsys,
                                              VersionNumber installed);

// Cuts the chain before the first module whose file no longer matches its registered
// digest (or cannot be read): later modules build on it, so they cannot be offered
// either. Each such file gets an error event; its bytes are never streamed. A file
// whose stamp is still the one of its last check has not been written since and is
// not read again; any other is read whole, and on a match its entry takes the new
// stamp.
void DropAlteredModules(std::vector<DownloadEntry>* chain);

// Sends one module file to `channel`: header, current status, bytes. `piece` is the
// sender's buffer (resized to kTransferPieceSize). After every piece written,
// `progress` (when given) is set to the steady-clock time in nanoseconds. False on
// the first failure (file cannot be opened or read, size changed, a write failed);
// the stream is then not usable any more.
bool SendModuleFile(PipeChannel& channel, std::string_view path,
                    std::vector<uint8_t>& piece,
                    std::atomic<int64_t>* progress = nullptr);

class DownloadSession {
 public:
  struct Options {
    std::string pipe_path;  // the file-transfer pipe, "\\.\PIPE\ZUNQ_FILETRANS"
    uint32_t pipe_timeout = 0xFFFFFFFF;
    platform::PipePeer requester;  // the connection that asked for the download
    uint32_t connect_timeout_ms = kDefaultTransferTimeoutSeconds * 1000;  // 0: none
    uint32_t stall_timeout_ms = kDefaultTransferTimeoutSeconds * 1000;    // 0: none
    // When set, the wait for the client ends at this moment rather than
    // connect_timeout_ms from the start (a replaced session's deadline kept).
    std::optional<std::chrono::steady_clock::time_point> connect_deadline;
  };

  // How the thread ended (kRunning while it runs). kTimedOut: the client never came,
  // or stopped reading, for the time-out.
  enum class Outcome { kRunning, kSent, kFailed, kTimedOut, kStopped };

  // Creates the pipe instance and starts the thread. nullptr with the thread's last
  // system error when the pipe or the thread cannot be created.
  static std::unique_ptr<DownloadSession> Start(std::string client_name,
                                                std::string apsys_name,
                                                std::vector<DownloadEntry> entries,
                                                Options options);
  // Stops the thread if it still runs and closes the pipe.
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // The thread has finished.
  bool Ended() const { return finished_.load(); }
  // Stops a running thread: a wait for the client ends at once and a write in
  // progress fails, then the thread is joined. Returns when the thread has ended.
  void Stop();
  Outcome outcome() const { return outcome_.load(); }

  // The moment at which the watch cuts the session off unless the client reads
  // meanwhile: the end of the wait for the client, or the last piece taken plus the
  // stall time-out. Empty without a time-out.
  std::optional<std::chrono::steady_clock::time_point> Deadline();

  // Another workstation was told to wait (7007) while this session, or one it
  // replaced, ran. Request threads only, under the request lock.
  bool contended() const { return contended_; }
  void MarkContended() { contended_ = true; }

  const std::string& client_name() const { return client_name_; }
  const std::string& apsys_name() const { return apsys_name_; }
  const std::vector<DownloadEntry>& entries() const { return entries_; }
  const std::string& pipe_path() const { return options_.pipe_path; }

 private:
  DownloadSession(std::string client_name, std::string apsys_name,
                  std::vector<DownloadEntry> entries, Options options);
  void Run();
  // The time-outs: ends the wait for the client, and cuts off a client that has not
  // taken a piece for the stall time-out, by stopping the channel.
  void Watch();
  bool WaitForRequester();
  bool IsRequester(const platform::PipePeer& peer) const;

  const std::string client_name_;
  const std::string apsys_name_;
  const std::vector<DownloadEntry> entries_;
  const Options options_;
  std::unique_ptr<PipeChannel> channel_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<Outcome> outcome_{Outcome::kRunning};
  // Steady-clock nanoseconds of the last piece the client took.
  std::atomic<int64_t> progress_{0};
  std::chrono::steady_clock::time_point connect_deadline_;
  bool contended_ = false;

  // Guards the phase of the thread against the watch and Stop.
  std::mutex wait_mutex_;
  std::condition_variable wait_changed_;
  bool sending_ = false;    // the requester is connected
  bool done_ = false;       // the thread no longer needs watching
  bool stopping_ = false;   // Stop was called
  bool timed_out_ = false;  // the watch stopped the channel
};

// The download slots of a server: slot i holds the session on the pipe
// TransferPipeShortName(i), or nothing. A module is locked in the store while any
// session in the slots, running or ended but not yet discarded, holds it.
using DownloadSlots = std::vector<std::unique_ptr<DownloadSession>>;

// Discards the session in slot `index`: stops it, then clears the locked flags of
// those of its modules that no other session of `slots` holds. Nothing happens for
// an empty or missing slot.
void DiscardDownload(DownloadSlots* slots, size_t index, UpdateStore* store);

// Discards every session that has ended or belongs to `requester` (running
// downloads of other workstations are left alone).
void SettleDownloadsFor(DownloadSlots* slots, UpdateStore* store,
                        std::string_view requester);

// "ダウンロード管理情報" section of the state dump: the limit, the number of
// sessions and one section per session (workstation, system, pipe, modules, state).
void DumpDownloads(const DumpWriter& writer, const DownloadSlots& slots,
                   uint32_t max_downloads);

// BeginUpdateDownload: builds the chain of `apsys_name` from `installed`, replaces
// an ended session or the requester's own running one of the same application
// system, locks the chained modules and starts the session with `options`. A
// replaced session that another workstation waits for hands its deadline on, so
// repeating the request never holds the slot longer than the time-out without
// reading; once that deadline has passed the repeat gets 7007 and the slot is free.
// Modules whose files no longer match their digests are left out
// (DropAlteredModules). Results: 0 (chain in *chain), 7007 (another workstation's
// download runs, this workstation's download of another system runs, or the repeat's time
// is up), 7004 (no system or no applicable module), 1001 + system error (pipe or thread
// cannot be created).
//
// With several slots (`max_downloads` > 1) the same holds per session: the
// requester's own session (a workstation has one at most) is replaced in its slot,
// ended sessions of others are discarded, and 7007 comes only when `max_downloads`
// sessions run (each of them is then marked contended). A new session takes the
// lowest free slot below `max_downloads`; options.pipe_path is the pipe of slot 0
// and gets the slot's suffix. *pipe_name receives the pipe's name for the reply.
ErrorPair BeginUpdateDownload(UpdateStore* store, DownloadSlots* slots,
                              uint32_t max_downloads, std::string_view requester,
                              std::string_view apsys_name, VersionNumber installed,
                              const DownloadSession::Options& options,
                              std::vector<DownloadEntry>* chain, std::string* pipe_name);
// The one-slot form: the pipe is options.pipe_path as given.
ErrorPair BeginUpdateDownload(UpdateStore* store, std::unique_ptr<DownloadSession>* slot,
                              std::string_view requester, std::string_view apsys_name,
                              VersionNumber installed,
                              const DownloadSession::Options& options,
                              std::vector<DownloadEntry>* chain);

}  // namespace orv

#endif  // ORVALLINE_SERVER_DOWNLOAD_SESSION_H_
