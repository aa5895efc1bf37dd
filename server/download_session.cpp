#include "server/download_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "common/event_report.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv {
namespace {

// Writes all n bytes or fails.
bool WriteWhole(PipeChannel& channel, const void* data, uint32_t n) {
  uint32_t written = 0;
  return channel.Write(data, n, &written) && written == n;
}

void ReportRefusedTransferClient(const platform::PipePeer& peer,
                                 std::string_view client_name) {
  std::string text = cp932::FromUtf8(
      "ダウンロードを要求したコンピュータ以外からのファイル転送接続を拒否しました。");
  text += " (";
  text += peer.remote ? peer.address : std::string("local");
  text += ", ";
  text += client_name;
  text += ")";
  WriteEventText(kEventWarning, platform::kErrorAccessDenied, text);
}

}  // namespace

uint32_t ReadTransferTimeoutMs() {
  uint32_t seconds =
      platform::RegistryGetDword(kServerRegistryKey, kTransferTimeoutValue).value_or(0);
  if (seconds == 0) seconds = kDefaultTransferTimeoutSeconds;
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
  return static_cast<uint32_t>(
      std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max() - 1));
}

bool EncodeDownloadModuleRecord(const DownloadEntry& entry,
                                uint8_t out[kDownloadModuleRecordSize]) {
  std::memset(out, 0, kDownloadModuleRecordSize);
  PutU32(out + 0, entry.target.versionHigh);
  PutU32(out + 4, entry.target.versionLow);
  PutU32(out + 8, entry.after.versionHigh);
  PutU32(out + 12, entry.after.versionLow);
  uint8_t status[kFileStatusRecordSize];
  if (!entry.status.Encode(status)) return false;
  // The record carries the status without its last two (zero) bytes.
  std::memcpy(out + 16, status, kFileStatusRecordSize - 2);
  return true;
}

std::vector<DownloadEntry> BuildDownloadChain(const UpdateApsys& apsys,
                                              VersionNumber installed) {
  std::vector<DownloadEntry> chain;
  while (chain.size() < kMaxChainLength) {
    const UpdateModule* module = apsys.FindApplicable(installed);
    if (module == nullptr) break;
    chain.push_back({module->target, module->after, module->file_status});
    installed = module->after;  // after > installed, so the walk always moves on
  }
  return chain;
}

bool SendModuleFile(PipeChannel& channel, std::string_view path,
                    std::vector<uint8_t>& piece) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
  FileStatusRecord status;
  uint64_t size = 0;
  if (!ReadFileStatus(path, &status) || !file.Size(&size)) return false;
  if (size > kMaxModuleFileSize) {
    platform::SetLastSystemError(kErrorFileTooLarge);
    return false;
  }
  // The open file is what is sent; its size is the one announced.
  status.size = static_cast<int32_t>(size);

  uint8_t head[kFrameHeaderSize + kFileStatusRecordSize];
  FrameHeader header;
  header.payload_length = kFileStatusRecordSize + static_cast<uint32_t>(size);
  header.check = kFrameCheck;
  header.Encode(head);
  if (!status.Encode(head + kFrameHeaderSize)) return false;
  if (!WriteWhole(channel, head, kFrameHeaderSize) ||
      !WriteWhole(channel, head + kFrameHeaderSize, kFileStatusRecordSize)) {
    return false;
  }

  piece.resize(kTransferPieceSize);
  uint64_t remaining = size;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, piece.size()));
    size_t got = 0;
    if (!file.Read(piece.data(), want, &got)) return false;
    if (got == 0) {  // the file became shorter than announced
      platform::SetLastSystemError(platform::kErrorHandleEof);
      return false;
    }
    if (!WriteWhole(channel, piece.data(), static_cast<uint32_t>(got)) ||
        !channel.Flush()) {
      return false;
    }
    remaining -= got;
  }
  // Never more than announced: a file that grew meanwhile ends the stream here.
  size_t extra = 0;
  if (!file.Read(piece.data(), 1, &extra)) return false;
  if (extra != 0) {
    platform::SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  return true;
}

DownloadSession::DownloadSession(std::string client_name, std::string apsys_name,
                                 std::vector<DownloadEntry> entries, Options options)
    : client_name_(std::move(client_name)),
      apsys_name_(std::move(apsys_name)),
      entries_(std::move(entries)),
      options_(std::move(options)) {}

std::unique_ptr<DownloadSession> DownloadSession::Start(
    std::string client_name, std::string apsys_name, std::vector<DownloadEntry> entries,
    Options options) {
  std::unique_ptr<DownloadSession> session(
      new DownloadSession(std::move(client_name), std::move(apsys_name),
                          std::move(entries), std::move(options)));
  const Options& opts = session->options_;
  if (!CreateServerPipe(opts.pipe_path, opts.pipe_timeout, &session->channel_)) {
    return nullptr;
  }
  // The thread never reads; a client that stops reading is cut off.
  session->channel_->SetTimeouts(0, opts.stall_timeout_ms);
  try {
    session->thread_ = std::thread(&DownloadSession::Run, session.get());
  } catch (const std::system_error&) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return nullptr;  // the destructor closes the pipe
  }
  return session;
}

DownloadSession::~DownloadSession() {
  Stop();
  channel_.reset();
}

void DownloadSession::Stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stopping_ = true;
  }
  wait_changed_.notify_all();
  // Wakes a wait for the client and fails a write in progress, so the thread ends
  // whether it is still waiting or already writing to a client that does not read.
  if (channel_ != nullptr) channel_->Stop();
  if (thread_.joinable()) thread_.join();
}

bool DownloadSession::IsRequester(const platform::PipePeer& peer) const {
  if (options_.requester.remote) {
    return peer.remote && peer.address == options_.requester.address;
  }
  return !peer.remote;
}

bool DownloadSession::WaitForRequester() {
  std::thread watchdog;
  if (options_.connect_timeout_ms != 0) {
    try {
      watchdog = std::thread([this] {
        std::unique_lock<std::mutex> lock(wait_mutex_);
        const bool settled = wait_changed_.wait_for(
            lock, std::chrono::milliseconds(options_.connect_timeout_ms),
            [this] { return client_accepted_ || stopping_; });
        if (!settled) {
          timed_out_ = true;
          channel_->Stop();
        }
      });
    } catch (const std::system_error&) {
      return false;  // without its time-out the wait could last for ever
    }
  }

  bool accepted = false;
  while (channel_->Connect()) {
    const platform::PipePeer* peer = channel_->Peer();
    if (peer != nullptr && IsRequester(*peer)) {
      accepted = true;
      break;
    }
    if (peer != nullptr) ReportRefusedTransferClient(*peer, client_name_);
    channel_->Disconnect();
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    if (timed_out_ || stopping_) accepted = false;
    client_accepted_ = accepted;
  }
  wait_changed_.notify_all();
  if (watchdog.joinable()) watchdog.join();
  return accepted;
}

void DownloadSession::Run() {
  Outcome outcome = Outcome::kFailed;
  if (WaitForRequester()) {
    std::vector<uint8_t> piece;
    bool sent = true;
    for (const DownloadEntry& entry : entries_) {
      if (!SendModuleFile(*channel_, entry.status.full_path, piece)) {
        sent = false;
        break;
      }
    }
    outcome = sent ? Outcome::kSent : Outcome::kFailed;
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    if (outcome != Outcome::kSent) {
      if (timed_out_) {
        outcome = Outcome::kTimedOut;
      } else if (stopping_) {
        outcome = Outcome::kStopped;
      }
    }
  }
  channel_->Disconnect();
  channel_->Close();
  outcome_ = outcome;
  finished_ = true;
}

void DiscardDownload(std::unique_ptr<DownloadSession>* slot, UpdateStore* store) {
  if (slot == nullptr || *slot == nullptr) return;
  DownloadSession& session = **slot;
  session.Stop();
  if (store != nullptr) {
    for (const DownloadEntry& entry : session.entries()) {
      store->SetLocked(session.apsys_name(), entry.after, false);
    }
  }
  slot->reset();
}

void SettleDownloadFor(std::unique_ptr<DownloadSession>* slot, UpdateStore* store,
                       std::string_view requester) {
  if (slot == nullptr || *slot == nullptr) return;
  if ((*slot)->Ended() || cp932::EqualsNoCase((*slot)->client_name(), requester)) {
    DiscardDownload(slot, store);
  }
}

ErrorPair BeginUpdateDownload(UpdateStore* store, std::unique_ptr<DownloadSession>* slot,
                              std::string_view requester, std::string_view apsys_name,
                              VersionNumber installed,
                              const DownloadSession::Options& options,
                              std::vector<DownloadEntry>* chain) {
  chain->clear();
  if (*slot != nullptr) {
    if (!(*slot)->Ended() && !cp932::EqualsNoCase((*slot)->client_name(), requester)) {
      return {kErrOtherClientUpdating, 0};
    }
    DiscardDownload(slot, store);
  }
  std::string stored_name;
  try {
    const UpdateApsys* apsys = store->FindApsys(apsys_name);
    if (apsys == nullptr) return {kErrUpdateNotRegistered, 0};
    *chain = BuildDownloadChain(*apsys, installed);
    stored_name = apsys->apsys_name;
  } catch (const std::bad_alloc&) {
    chain->clear();
    return {kErrNoMemory, 0};
  }
  if (chain->empty()) return {kErrUpdateNotRegistered, 0};

  for (const DownloadEntry& entry : *chain)
    store->SetLocked(stored_name, entry.after, true);
  uint32_t error = 0;
  try {
    *slot = DownloadSession::Start(std::string(requester), stored_name, *chain, options);
    if (*slot == nullptr) error = platform::LastSystemError();
  } catch (const std::bad_alloc&) {
    slot->reset();
  }
  if (*slot == nullptr) {
    for (const DownloadEntry& entry : *chain) {
      store->SetLocked(stored_name, entry.after, false);
    }
    chain->clear();
    return {kErrNoMemory, error};
  }
  return {kErrSuccess, 0};
}

}  // namespace orv
