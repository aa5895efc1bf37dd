/*
 * Finds the chain of update modules that takes an installed version to the newest one, checks each
 * module file against its registered digest, and streams the chain to one agent over a
 * file-transfer pipe on a thread per session. BeginUpdateDownload is the entry point: it clears
 * ended or replaced sessions from the download slots, picks a slot, builds and checks the chain,
 * locks its modules in the store and calls DownloadSession::Start. Start creates the pipe and runs
 * Run, which may start a Watch thread for the connect and stall time-outs, waits in
 * WaitForRequester for a client from the asking computer, then sends each entry with
 * SendModuleFile. Run, Watch and Stop share the phase flags under wait_mutex_, while progress_
 * moves without the lock after every piece. DiscardDownload stops a session and unlocks only the
 * modules no other slot still holds.
 */
#include "server/download_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "common/digest.h"
#include "common/error_messages.h"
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
  // A write that reports success but a short count also fails, because the agent would read the
  // next frame out of step.
  return channel.Write(data, n, &written) && written == n;
}

// The text names the refused peer by address, or "local" for a client on this machine, and the
// workstation the session serves.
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

using Clock = std::chrono::steady_clock;

// A digest mismatch passes 0 here, so the system error text is added only when the file could not
// be read.
void ReportAlteredModule(std::string_view path, uint32_t system_error) {
  std::string text = cp932::FromUtf8(
      "アップデートモジュールの内容が登録時と一致しないため、ダウンロードから除外しました"
      "。");
  if (system_error != 0) {
    text += " ";
    text += ComposeErrorMessage(kErrOpenFile, system_error);
  }
  text += " (";
  text += path;
  text += ")";
  WriteEventText(kEventError, kErrOpenFile, text);
}

// Deadline and Watch turn this count back into a steady_clock time_point, so progress_ must always
// be written with this same clock.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Example: 90 in the registry gives 90000 ms; missing or 0 gives 60 s, so 60000 ms; 5000000 s
// would be 5000000000 ms and is cut to 4294967294, one below the largest 32-bit value.
uint32_t ReadTransferTimeoutMs() {
  uint32_t seconds =
      platform::RegistryGetDword(kServerRegistryKey, kTransferTimeoutValue).value_or(0);
  if (seconds == 0) seconds = kDefaultTransferTimeoutSeconds;
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
  return static_cast<uint32_t>(
      std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max() - 1));
}

bool ReadChainSealEnabled() {
  // The default of 1 means the seal is sent unless the value is present and exactly 0.
  return platform::RegistryGetDword(kServerRegistryKey, kChainSealValue).value_or(1) != 0;
}

bool EncodeDownloadModuleRecord(const DownloadEntry& entry,
                                uint8_t out[kDownloadModuleRecordSize]) {
  // Layout: the four 32-bit halves of target and after at offsets 0 to 15, then 278 status bytes
  // from offset 16, so bytes 294 and 295 stay zero from this memset.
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

void DropAlteredModules(std::vector<DownloadEntry>* chain) {
  for (size_t i = 0; i < chain->size(); ++i) {
    DownloadEntry& entry = (*chain)[i];
    // The stamp is only trusted when valid and equal to the one stored at the last matching check;
    // anything else forces a full read.
    const ModuleFileStamp stamp = ReadModuleFileStamp(entry.status.full_path);
    if (stamp.valid && stamp == entry.checked) continue;
    Sha256Digest digest{};
    const bool read = Sha256File(entry.status.full_path, &digest);
    if (read && digest == entry.sha256) {
      // Storing the new stamp lets the next download skip hashing; BeginUpdateDownload copies it
      // back into the store.
      entry.checked = stamp;
      continue;
    }
    // The error is taken before ReportAlteredModule runs, as an argument, so building the event
    // text cannot overwrite it.
    ReportAlteredModule(entry.status.full_path, read ? 0 : platform::LastSystemError());
    // Example: in a chain of 4, a mismatch at index 2 leaves entries 0 and 1; a mismatch at index
    // 0 empties the chain, which BeginUpdateDownload answers with kErrUpdateNotRegistered.
    chain->resize(i);
    return;
  }
}

std::vector<DownloadEntry> BuildDownloadChain(const UpdateApsys& apsys,
                                              VersionNumber installed) {
  std::vector<DownloadEntry> chain;
  while (chain.size() < kMaxChainLength) {
    // The walk ends when no module applies to the current version or the length cap is reached.
    const UpdateModule* module = apsys.FindApplicable(installed);
    if (module == nullptr) break;
    chain.push_back({module->target, module->after, module->file_status, module->sha256,
                     module->checked});
    installed = module->after;  // after > installed, so the walk always moves on
  }
  return chain;
}

bool SendModuleFile(PipeChannel& channel, std::string_view path,
                    std::vector<uint8_t>& piece, std::atomic<int64_t>* progress) {
  platform::File file;
  // The file is opened before its status is read, so the size sent comes from the handle whose
  // bytes are streamed.
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
  FileStatusRecord status;
  uint64_t size = 0;
  if (!ReadFileStatus(path, &status) || !file.Size(&size)) return false;
  // An oversized file is refused before anything is written, so the agent sees no partial frame
  // for it.
  if (size > kMaxModuleFileSize) {
    platform::SetLastSystemError(kErrorFileTooLarge);
    return false;
  }
  // The open file is what is sent; its size is the one announced.
  status.size = static_cast<int32_t>(size);

  uint8_t head[kFrameHeaderSize + kFileStatusRecordSize];
  FrameHeader header;
  // Example: a 100000-byte file gives a payload length of 280 + 100000 = 100280.
  header.payload_length = kFileStatusRecordSize + static_cast<uint32_t>(size);
  header.check = kFrameCheck;
  header.Encode(head);
  if (!status.Encode(head + kFrameHeaderSize)) return false;
  if (!WriteWhole(channel, head, kFrameHeaderSize) ||
      !WriteWhole(channel, head + kFrameHeaderSize, kFileStatusRecordSize)) {
    return false;
  }

  // The content in pieces of kTransferPieceSize, each written straight from the file
  // (no copy through this process on a socket) and counted as progress once it is
  // out. A file that became shorter than announced fails the piece with 38.
  piece.resize(kTransferPieceSize);
  uint64_t offset = 0;
  // Example: 70000 bytes go out as 32768, 32768 and 4464, with progress stamped three times; an
  // empty file skips the loop and sends only header and status.
  while (offset < size) {
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(size - offset, piece.size()));
    uint32_t written = 0;
    if (!channel.WriteFileRange(file, offset, want, &written) || written != want) {
      return false;
    }
    offset += want;
    // A relaxed store is enough: Watch only rereads the value to move its deadline and never
    // orders other data on it.
    if (progress != nullptr) progress->store(NowNs(), std::memory_order_relaxed);
  }
  // Never more than announced: a file that grew meanwhile ends the stream here.
  size_t extra = 0;
  // Reading one byte at the announced end finds 0 bytes for an unchanged file and 1 for one that
  // grew.
  if (!file.Seek(size) || !file.Read(piece.data(), 1, &extra)) return false;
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
  // An inherited deadline wins over connect_timeout_ms; it is set before the thread starts, so
  // Watch reads a settled value.
  session->connect_deadline_ = opts.connect_deadline.value_or(
      Clock::now() + std::chrono::milliseconds(opts.connect_timeout_ms));
  // On failure the half-built session is destroyed here; with no thread running, its Stop only
  // sets flags.
  if (!CreateServerPipe(opts.pipe_path, opts.pipe_timeout, &session->channel_)) {
    return nullptr;
  }
  // Writes block: the watch, not a per-write time-out, cuts off a stalled client, so
  // a running transfer costs no extra system call per piece.
  session->channel_->SetTimeouts(0, 0);
  try {
    // The thread holds a raw pointer to the session; the destructor's Stop joins it before any
    // member goes away.
    session->thread_ = std::thread(&DownloadSession::Run, session.get());
  } catch (const std::system_error&) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return nullptr;  // the destructor closes the pipe
  }
  return session;
}

DownloadSession::~DownloadSession() {
  Stop();
  // The channel is released only after Stop has joined the thread, because Run uses channel_ up to
  // its last line.
  channel_.reset();
}

void DownloadSession::Stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    // Setting the flag under the lock keeps Watch and WaitForRequester from missing it between
    // their check and their wait.
    stopping_ = true;
  }
  wait_changed_.notify_all();
  // Wakes a wait for the client and fails a write in progress, so the thread ends
  // whether it is still waiting or already writing to a client that does not read.
  if (channel_ != nullptr) channel_->Stop();
  // After a first call the thread is no longer joinable, so a later Stop, such as the destructor's
  // after DiscardDownload, returns at once.
  if (thread_.joinable()) thread_.join();
}

// A remote requester matches only a remote peer with the same address; a local requester matches
// any local peer and no remote one.
bool DownloadSession::IsRequester(const platform::PipePeer& peer) const {
  if (options_.requester.remote) {
    return peer.remote && peer.address == options_.requester.address;
  }
  return !peer.remote;
}

// Reads under the lock because the request thread calls it while Run may switch sending_.
std::optional<std::chrono::steady_clock::time_point> DownloadSession::Deadline() {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  if (sending_) {
    if (options_.stall_timeout_ms == 0) return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(progress_.load())) +
           std::chrono::milliseconds(options_.stall_timeout_ms);
  }
  if (options_.connect_timeout_ms == 0 && !options_.connect_deadline) {
    return std::nullopt;
  }
  return connect_deadline_;
}

void DownloadSession::Watch() {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // The connect deadline is copied once; only the stall deadline moves, with each piece.
  const Clock::time_point connect_deadline = connect_deadline_;
  for (;;) {
    if (stopping_ || done_) return;
    const bool limited = sending_ ? options_.stall_timeout_ms != 0
                                  : options_.connect_timeout_ms != 0 ||
                                        options_.connect_deadline.has_value();
    const uint32_t limit_ms = sending_ ? options_.stall_timeout_ms : 0;
    if (!limited) {
      // With no time-out for the current phase, only a notify wakes this, when sending_, done_ or
      // stopping_ change.
      wait_changed_.wait(lock);
      continue;
    }
    // Progress moves without a notify, so the wait wakes at the old deadline and recomputes.
    // Example: stall 60000 ms, last piece at 10 s gives 70 s; if a piece came at 50 s, the wake at
    // 70 s finds 110 s and waits again.
    const Clock::time_point deadline =
        sending_ ? Clock::time_point(std::chrono::nanoseconds(progress_.load())) +
                       std::chrono::milliseconds(limit_ms)
                 : connect_deadline;
    if (Clock::now() >= deadline) {
      // timed_out_ is set before the channel stops, so Run's failing write is classified as
      // kTimedOut rather than kFailed.
      timed_out_ = true;
      channel_->Stop();
      return;
    }
    wait_changed_.wait_until(lock, deadline);
  }
}

bool DownloadSession::WaitForRequester() {
  bool accepted = false;
  // Connect fails once the channel is stopped by Watch or Stop, which ends the loop.
  while (channel_->Connect()) {
    const platform::PipePeer* peer = channel_->Peer();
    if (peer != nullptr && IsRequester(*peer)) {
      accepted = true;
      break;
    }
    if (peer != nullptr) ReportRefusedTransferClient(*peer, client_name_);
    channel_->Disconnect();
  }
  std::lock_guard<std::mutex> lock(wait_mutex_);
  // A stop or time-out that came meanwhile has shut the connection down already.
  if (timed_out_ || stopping_) return false;
  if (accepted) {
    // Without this the stall deadline would count from 0, the clock's epoch, and the watch would
    // cut the client off at once.
    progress_ = NowNs();
    sending_ = true;
    wait_changed_.notify_all();
  }
  return accepted;
}

void DownloadSession::Run() {
  std::thread watch;
  bool watched = true;
  if (options_.connect_timeout_ms != 0 || options_.stall_timeout_ms != 0 ||
      options_.connect_deadline) {
    try {
      watch = std::thread(&DownloadSession::Watch, this);
    } catch (const std::system_error&) {
      // A failed watch thread makes the session end without waiting or sending, rather than run
      // with no time-outs.
      watched = false;  // without its time-outs the transfer could last for ever
    }
  }

  Outcome outcome = Outcome::kFailed;
  if (watched && WaitForRequester()) {
    // One buffer serves every module of the chain; SendModuleFile only resizes it.
    std::vector<uint8_t> piece;
    bool sent = true;
    for (const DownloadEntry& entry : entries_) {
      if (!SendModuleFile(*channel_, entry.status.full_path, piece, &progress_)) {
        sent = false;
        break;
      }
    }
    outcome = sent ? Outcome::kSent : Outcome::kFailed;
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    done_ = true;
    // A complete send stays kSent even if a stop or time-out came at the end; only failures are
    // reclassified.
    if (outcome != Outcome::kSent) {
      if (timed_out_) {
        outcome = Outcome::kTimedOut;
      } else if (stopping_) {
        outcome = Outcome::kStopped;
      }
    }
  }
  wait_changed_.notify_all();
  // The watch is joined before Disconnect and Close because it may still call channel_->Stop.
  if (watch.joinable()) watch.join();
  channel_->Disconnect();
  channel_->Close();
  // outcome_ is stored before finished_, so a thread that sees Ended() true also reads the final
  // outcome.
  outcome_ = outcome;
  finished_ = true;
}

namespace {

// Whether a session of `slots` other than the one in slot `except` holds module
// `after` of `apsys_name`.
bool HeldElsewhere(const DownloadSlots& slots, size_t except, std::string_view apsys_name,
                   const VersionNumber& after) {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i == except || slots[i] == nullptr) continue;
    const DownloadSession& other = *slots[i];
    // Modules are told apart by application system, with SameName's comparison, and by after
    // version.
    if (!cp932::SameName(other.apsys_name(), apsys_name)) continue;
    for (const DownloadEntry& entry : other.entries()) {
      if (entry.after == after) return true;
    }
  }
  return false;
}

// Clears the locks of `chain` that no session of `slots` but the one in slot
// `except` holds.
void UnlockChain(const DownloadSlots& slots, size_t except, UpdateStore* store,
                 std::string_view apsys_name, const std::vector<DownloadEntry>& chain) {
  // Example: when two sessions of one system both hold module X, discarding one leaves X locked
  // until the other goes too.
  if (store == nullptr) return;
  for (const DownloadEntry& entry : chain) {
    if (!HeldElsewhere(slots, except, apsys_name, entry.after)) {
      store->SetLocked(apsys_name, entry.after, false);
    }
  }
}

const char* OutcomeText(DownloadSession::Outcome outcome) {
  switch (outcome) {
    case DownloadSession::Outcome::kRunning:
      // Labels for the state dump; an unknown value yields an empty string.
      return "実行中";
    case DownloadSession::Outcome::kSent:
      return "送信完了";
    case DownloadSession::Outcome::kFailed:
      return "失敗";
    case DownloadSession::Outcome::kTimedOut:
      return "タイムアウト";
    case DownloadSession::Outcome::kStopped:
      return "停止";
  }
  return "";
}

}  // namespace

uint32_t ReadMaxDownloads() {
  // Example: missing gives 1, 0 is raised to 1, 100 is cut to 64.
  const uint32_t value =
      platform::RegistryGetDword(kServerRegistryKey, kMaxDownloadsValue).value_or(1);
  return std::clamp<uint32_t>(value, 1, kMaxDownloadsLimit);
}

namespace {

// What the pipe of download slot `index` adds to the name of the first one.
std::string SlotPipeSuffix(size_t index) {
  // Example: slot 3 gives "_3"; slot 0 keeps the bare name.
  return index == 0 ? std::string() : "_" + std::to_string(index);
}

}  // namespace

std::string TransferPipeShortName(size_t index) {
  return kFileTransferPipeShortName + SlotPipeSuffix(index);
}

void DiscardDownload(DownloadSlots* slots, size_t index, UpdateStore* store) {
  if (slots == nullptr || index >= slots->size() || (*slots)[index] == nullptr) return;
  DownloadSession& session = *(*slots)[index];
  // Stop comes first, so modules are unlocked only once no thread streams them; the session is
  // reset last because UnlockChain reads its entries.
  session.Stop();
  UnlockChain(*slots, index, store, session.apsys_name(), session.entries());
  (*slots)[index].reset();
}

void SettleDownloadsFor(DownloadSlots* slots, UpdateStore* store,
                        std::string_view requester) {
  if (slots == nullptr) return;
  for (size_t i = 0; i < slots->size(); ++i) {
    const DownloadSession* session = (*slots)[i].get();
    if (session == nullptr) continue;
    if (session->Ended() || cp932::SameName(session->client_name(), requester)) {
      // DiscardDownload empties the slot without erasing it, so the indices of later slots stay
      // valid during this loop.
      DiscardDownload(slots, i, store);
    }
  }
}

void DumpDownloads(const DumpWriter& writer, const DownloadSlots& slots,
                   uint32_t max_downloads) {
  using cp932::FromUtf8;
  // A copy is taken because the writer is passed as const and Section and the other calls are made
  // on it.
  DumpWriter dump = writer;
  dump.Section(FromUtf8("ダウンロード管理情報"));
  dump.Unsigned(FromUtf8("最大同時ダウンロード数"), max_downloads);
  const auto count = std::count_if(slots.begin(), slots.end(),
                                   [](const auto& slot) { return slot != nullptr; });
  dump.Int(FromUtf8("ダウンロード数"), static_cast<int>(count));
  DumpWriter session_dump = dump.Nested();
  for (const auto& slot : slots) {
    if (slot == nullptr) continue;
    session_dump.Section(FromUtf8("ダウンロード情報"));
    session_dump.Text(FromUtf8("クライアント名"), slot->client_name());
    session_dump.Text(FromUtf8("アプリケーションシステム名"), slot->apsys_name());
    session_dump.Text(FromUtf8("ファイル転送パイプパス"), slot->pipe_path());
    session_dump.Int(FromUtf8("アップデートモジュール数"),
                     static_cast<int>(slot->entries().size()));
    session_dump.Text(FromUtf8("状態"), FromUtf8(OutcomeText(slot->outcome())));
  }
}

ErrorPair BeginUpdateDownload(UpdateStore* store, DownloadSlots* slots,
                              uint32_t max_downloads, std::string_view requester,
                              std::string_view apsys_name, VersionNumber installed,
                              const DownloadSession::Options& options,
                              std::vector<DownloadEntry>* chain, std::string* pipe_name) {
  // Outputs are cleared first so every early return leaves them empty.
  chain->clear();
  pipe_name->clear();
  max_downloads = std::clamp<uint32_t>(max_downloads, 1, kMaxDownloadsLimit);
  DownloadSession::Options session_options = options;
  bool contended = false;
  constexpr size_t kNone = static_cast<size_t>(-1);
  // The slot the new session takes: the requester's own one when it replaces a
  // running download there.
  size_t index = kNone;
  for (size_t i = 0; i < slots->size(); ++i) {
    if ((*slots)[i] == nullptr ||
        !cp932::SameName((*slots)[i]->client_name(), requester)) {
      continue;
    }
    DownloadSession& own = *(*slots)[i];
    // A workstation whose download ran out of time while another one waited, and
    // which asks again, waits its turn: the slot goes to the one that waited.
    if (own.Ended() && own.contended() &&
        own.outcome() == DownloadSession::Outcome::kTimedOut) {
      DiscardDownload(slots, i, store);
      return {kErrOtherClientUpdating, 0};
    }
    if (!own.Ended()) {
      // One download per workstation: another application system of it waits too.
      if (!cp932::SameName(own.apsys_name(), apsys_name)) {
        return {kErrOtherClientUpdating, 0};
      }
      // The workstation asks again for the same system (an agent that started
      // anew): its running download is replaced. While another workstation waits,
      // the replacement keeps the deadline of the download it replaces.
      if (own.contended()) {
        // Example: a session started at 0 s with 60 s to connect is asked for again at 40 s; the
        // new one must connect by 60 s, not 100 s. Asked again at 70 s, the deadline has passed
        // and the slot is freed with kErrOtherClientUpdating.
        const auto deadline = own.Deadline();
        if (deadline && *deadline <= std::chrono::steady_clock::now()) {
          DiscardDownload(slots, i, store);
          return {kErrOtherClientUpdating, 0};
        }
        session_options.connect_deadline = deadline;
        contended = true;
      }
      index = i;
    }
    // An ended own session is discarded too, but leaves index at kNone, so a slot is chosen as for
    // any new request.
    DiscardDownload(slots, i, store);
    break;
  }
  // Ended downloads of other workstations leave their slots.
  size_t running = 0;
  for (size_t i = 0; i < slots->size(); ++i) {
    if ((*slots)[i] == nullptr) continue;
    if ((*slots)[i]->Ended()) {
      DiscardDownload(slots, i, store);
    } else {
      ++running;
    }
  }
  if (index == kNone) {
    // The limit may have been lowered while more ran: those count, wherever they are.
    if (running < max_downloads) {
      for (size_t i = 0; i < max_downloads; ++i) {
        // A slot past the vector's end counts as free; the vector grows to it below.
        if (i >= slots->size() || (*slots)[i] == nullptr) {
          index = i;
          break;
        }
      }
    }
    if (index == kNone) {
      // Every running session is marked, so its later repeat keeps its deadline and its timed-out
      // repeat yields the slot.
      for (auto& slot : *slots) {
        if (slot != nullptr) slot->MarkContended();
      }
      return {kErrOtherClientUpdating, 0};
    }
  }

  std::string stored_name;
  try {
    const UpdateApsys* apsys = store->FindApsys(apsys_name);
    if (apsys == nullptr) return {kErrUpdateNotRegistered, 0};
    *chain = BuildDownloadChain(*apsys, installed);
    DropAlteredModules(chain);
    // The store's own spelling of the name is used for the locks and the session, not the
    // request's.
    stored_name = apsys->apsys_name;
    // Checked files need no reading at the next download until they are written.
    UpdateApsys* stored = store->FindApsys(apsys_name);
    for (const DownloadEntry& entry : *chain) {
      if (UpdateModule* module = stored->FindByAfter(entry.after)) {
        module->checked = entry.checked;
      }
    }
    if (slots->size() <= index) slots->resize(index + 1);
    session_options.pipe_path += SlotPipeSuffix(index);
    *pipe_name = TransferPipeShortName(index);
  } catch (const std::bad_alloc&) {
    chain->clear();
    pipe_name->clear();
    return {kErrNoMemory, 0};
  }
  // Empty when no module applies or when the first module's file did not match.
  if (chain->empty()) {
    pipe_name->clear();
    return {kErrUpdateNotRegistered, 0};
  }

  // Locks are set before Start so they cover the whole life of the session; a failed start takes
  // them back below.
  for (const DownloadEntry& entry : *chain)
    store->SetLocked(stored_name, entry.after, true);
  std::unique_ptr<DownloadSession>& slot = (*slots)[index];
  uint32_t error = 0;
  try {
    slot = DownloadSession::Start(std::string(requester), stored_name, *chain,
                                  session_options);
    if (slot == nullptr) {
      error = platform::LastSystemError();
    } else if (contended) {
      slot->MarkContended();
    }
  } catch (const std::bad_alloc&) {
    slot.reset();
  }
  if (slot == nullptr) {
    // The slot is already empty here, so only other sessions' holds keep a module locked.
    UnlockChain(*slots, index, store, stored_name, *chain);
    chain->clear();
    pipe_name->clear();
    // A bad_alloc leaves error at 0; a failed pipe or thread passes its system error.
    return {kErrNoMemory, error};
  }
  return {kErrSuccess, 0};
}

ErrorPair BeginUpdateDownload(UpdateStore* store, std::unique_ptr<DownloadSession>* slot,
                              std::string_view requester, std::string_view apsys_name,
                              VersionNumber installed,
                              const DownloadSession::Options& options,
                              std::vector<DownloadEntry>* chain) {
  DownloadSlots slots;
  // One slot with a limit of 1 always means slot 0, which adds no suffix, so the pipe is
  // options.pipe_path unchanged.
  slots.push_back(std::move(*slot));
  std::string pipe_name;
  const ErrorPair result = BeginUpdateDownload(store, &slots, 1, requester, apsys_name,
                                               installed, options, chain, &pipe_name);
  *slot = std::move(slots[0]);
  return result;
}

}  // namespace orv
