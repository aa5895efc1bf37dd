#include "local/update_transfer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/chain_seal.h"
#include "common/digest.h"
#include "common/event_report.h"
#include "common/file_utils.h"
#include "common/frame.h"
#include "common/pinned_keys.h"
#include "local/agent_settings.h"
#include "local/local_requests.h"
#include "local/server_channel.h"
#include "local/update_progress.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// The 2116 attempts between two steps of the waiting animation.
constexpr int kAttemptsPerDot = 10;

void Pause(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int32_t GetI32(const uint8_t* in) { return static_cast<int32_t>(GetU32(in)); }

// The reply head and records of 2116, checked.
struct BeginDownloadReply {
  ErrorPair result;
  std::string transfer_pipe;
  std::vector<DownloadedModule> modules;
  std::string records;  // the module records as sent (what the signature covers)
  SealRead seal_read = SealRead::kAbsent;
  ChainSeal seal;
};

// Writes the error event of a refused download; returns its result.
ErrorPair RefuseUntrusted(std::string_view name, std::string_view server_name,
                          std::string_view reason) {
  std::string text = cp932::FromUtf8(
      "受信したアップデートの正当性を確認できないため、ダウンロードを中止しました。");
  text += " ";
  text += reason;
  text += " (";
  text += name;
  text += ", ";
  text += server_name;
  text += ")";
  WriteEventText(kEventError, kErrReceive, text);
  return {kErrReceive, kErrorUntrustedUpdate};
}

// Checks the seal of `reply` before anything is received: the signature, and the
// key against the one pinned for `server_name` (pinned here on the first signed
// download). On success *digests points at the digests to check the files against,
// or is null for a server that sends none.
ErrorPair CheckSeal(const BeginDownloadReply& reply, std::string_view name,
                    const VersionNumber& version, std::string_view server_name,
                    const std::vector<Sha256Digest>** digests) {
  *digests = nullptr;
  const std::optional<PublicKey> pinned = ReadPinnedKey(server_name);
  switch (reply.seal_read) {
    case SealRead::kMalformed:
      return RefuseUntrusted(name, server_name, "malformed seal");
    case SealRead::kAbsent:
      // A server that never sent a seal is trusted as before; once its key is
      // pinned, a reply without one is what a stranger in its place would send.
      if (pinned) return RefuseUntrusted(name, server_name, "no signature");
      platform::DebugOutput(
          "OrvallineLocal: warning: the server " + std::string(server_name) +
          " sent no digests; the update of " + std::string(name) + " is not checked");
      return {};
    case SealRead::kPresent:
      break;
  }
  if (!reply.seal.is_signed) {
    if (pinned) return RefuseUntrusted(name, server_name, "no signature");
  } else {
    if (!VerifySignature(
            ChainSealMessage(name, version, reply.records, reply.seal.digests),
            reply.seal.signature, reply.seal.public_key)) {
      return RefuseUntrusted(name, server_name, "bad signature");
    }
    if (pinned && *pinned != reply.seal.public_key) {
      return RefuseUntrusted(name, server_name, "server key differs from the pinned key");
    }
    if (!pinned && !WritePinnedKey(server_name, reply.seal.public_key)) {
      platform::DebugOutput("OrvallineLocal: the key of the server " +
                            std::string(server_name) + " could not be pinned (" +
                            std::to_string(platform::LastSystemError()) + ")");
    }
  }
  *digests = &reply.seal.digests;
  return {};
}

// Sends 2116 once on `request` and reads the reply, waiting for it as long as the
// server keeps the connection or until `cancelled` says so. The pipe stays open on
// success (the files arrive while it is). A failure is returned as the code of the
// download; result codes of the server come back in reply->result.
ErrorPair ExchangeBeginDownload(const AgentSettings& connection, std::string_view name,
                                const VersionNumber& version,
                                std::string_view update_folder, ServerChannel* request,
                                const CancelCheck& cancelled, BeginDownloadReply* reply) {
  ServerRequest begin;
  begin.code = kServerBeginUpdateDownload;
  begin.body.assign(kApsysNameSize, '\0');
  if (!cp932::WriteField(begin.body.data(), kApsysNameSize, name)) return {kErrSend, 0};
  AppendU32(&begin.body, version.versionHigh);
  AppendU32(&begin.body, version.versionLow);
  begin.reply_size = kBeginDownloadReplyHeadSize;
  begin.reply_texts = {{8, kTransferPipeNameSize}};
  begin.keep_reply_tail = true;
  begin.keep_open = true;
  ChannelOutcome outcome = request->Exchange(
      MakeAgentRequestHead(kServerBeginUpdateDownload, connection), begin, cancelled);
  if (outcome.stage != ChannelStage::kDone) return RequestOutcomeCode(outcome);

  const auto* fixed = reinterpret_cast<const uint8_t*>(outcome.reply_bytes.data());
  reply->result = outcome.reply;
  reply->transfer_pipe = *cp932::ReadField(fixed + 8, kTransferPipeNameSize);
  reply->modules.clear();
  if (reply->result.code != 0) return {};
  const uint32_t count = GetU32(fixed + 40);
  std::string_view records(outcome.reply_bytes);
  records.remove_prefix(kBeginDownloadReplyHeadSize);
  if (records.size() / kDownloadModuleRecordSize < count) return {kErrReceive, 0};
  for (uint32_t i = 0; i < count; ++i) {
    const auto* record = reinterpret_cast<const uint8_t*>(records.data()) +
                         static_cast<size_t>(i) * kDownloadModuleRecordSize;
    std::optional<std::string> server_path =
        cp932::ReadField(record + kRecordPathOffset, kRecordPathSize);
    std::optional<std::string> local_path =
        server_path ? LocalModulePath(update_folder, *server_path) : std::nullopt;
    if (!local_path) {
      reply->modules.clear();
      return {kErrReceive, 0};
    }
    reply->modules.push_back({std::move(*local_path),
                              {GetU32(record), GetU32(record + 4)},
                              {GetU32(record + 8), GetU32(record + 12)}});
  }
  const size_t records_size = static_cast<size_t>(count) * kDownloadModuleRecordSize;
  reply->records = std::string(records.substr(0, records_size));
  reply->seal_read = DecodeChainSeal(records.substr(records_size), count, &reply->seal);
  return {};
}

// Receives the file `index` of `count` into `path`. `progress` is called before the
// first chunk and after each; it returns false to stop. On failure the error to
// report is left in *error (the pipe's, or the file's).
template <typename Progress>
bool ReceiveFile(PipeChannel* transfer, const std::string& path, uint32_t index,
                 uint32_t count, Progress progress, bool* cancelled, uint32_t* error,
                 ParallelSha256* hasher) {
  auto pipe_failed = [&] {
    *error =
        transfer->LastError() != 0 ? transfer->LastError() : platform::kErrorInvalidData;
    return false;
  };
  uint8_t header_bytes[FrameHeader::kSize];
  uint32_t got = 0;
  if (!transfer->Read(header_bytes, sizeof header_bytes, &got)) return pipe_failed();
  FrameHeader header = FrameHeader::Decode(header_bytes);
  uint8_t status[kFileStatusRecordSize];
  if (!header.IsValid() || header.payload_length < kFileStatusRecordSize) {
    transfer->Fail(platform::kErrorInvalidData);
    return pipe_failed();
  }
  if (!transfer->Read(status, sizeof status, &got)) return pipe_failed();
  int32_t size = GetI32(status + 12);
  if (size < 0 ||
      header.payload_length - kFileStatusRecordSize != static_cast<uint32_t>(size)) {
    transfer->Fail(platform::kErrorInvalidData);
    return pipe_failed();
  }

  platform::File file;
  if (!CreateFolderOfFile(path) || !file.Open(path, platform::File::Mode::kWrite)) {
    *error = platform::LastSystemError();
    return false;
  }
  auto fail_and_delete = [&](uint32_t code) {
    *error = code;
    file.Close();
    DeleteFileRetry(path);
    return false;
  };
  uint64_t received = 0;
  if (!progress(index, count, received, static_cast<uint64_t>(size))) {
    *cancelled = true;
    return fail_and_delete(0);
  }
  // Unchecked, each piece goes through one buffer; checked, it is read straight into
  // the hasher's block, which is hashed on the hasher's thread meanwhile.
  auto chunk = std::make_unique<uint8_t[]>(kFrameChunkSize);
  while (received < static_cast<uint64_t>(size)) {
    uint32_t piece = static_cast<uint32_t>(
        std::min<uint64_t>(kFrameChunkSize, static_cast<uint64_t>(size) - received));
    uint8_t* buffer = chunk.get();
    if (hasher != nullptr) {
      buffer = hasher->Reserve(piece);
      if (buffer == nullptr) return fail_and_delete(platform::kErrorNotEnoughMemory);
    }
    if (!transfer->Read(buffer, piece, &got)) {
      pipe_failed();
      return fail_and_delete(*error);
    }
    if (hasher != nullptr) hasher->Commit(piece);
    if (!file.Write(std::string_view(reinterpret_cast<const char*>(buffer), piece)))
      return fail_and_delete(platform::LastSystemError());
    received += piece;
    if (!progress(index, count, received, static_cast<uint64_t>(size))) {
      *cancelled = true;
      return fail_and_delete(0);
    }
  }
  if (!file.Close()) return fail_and_delete(platform::LastSystemError());
  return true;
}

// Deletes the files of modules [0, end) of `reply`.
void DeleteReceived(const BeginDownloadReply& reply, size_t end) {
  for (size_t i = 0; i < end && i < reply.modules.size(); ++i) {
    DeleteFileRetry(reply.modules[i].path);
  }
}

ErrorPair ReceiveFiles(std::string_view server_name, std::string_view name,
                       const BeginDownloadReply& reply,
                       const std::vector<Sha256Digest>* digests, UpdateProgressView& view,
                       UpdateProgressModel& model, const DownloadTimings& timings) {
  PipeChannel transfer;
  transfer.SetTimeouts(timings.stream_timeout_ms, timings.stream_timeout_ms);
  const std::string pipe_path = TransferPipePath(server_name, reply.transfer_pipe);
  while (!OpenPipe(pipe_path, &transfer)) {
    if (transfer.LastError() != platform::kErrorPipeBusy)
      return {kErrServerUnreachable, transfer.LastError()};
    Pause(timings.busy_pause_ms);
    view.Show(model.texts());
    if (view.Cancelled()) return {kErrCancelled, 0};
  }

  const uint32_t count = static_cast<uint32_t>(reply.modules.size());
  // One hasher for the download: its thread serves every file in turn.
  std::optional<ParallelSha256> hasher;
  if (digests != nullptr) hasher.emplace();
  for (uint32_t index = 0; index < count; ++index) {
    const std::string& path = reply.modules[index].path;
    std::string file_name = cp932::PlainFileName(path).value_or(std::string());
    auto progress = [&](uint32_t i, uint32_t n, uint64_t received, uint64_t size) {
      model.SetReceiving(i, n, file_name, received, size);
      view.Show(model.texts());
      return !view.Cancelled();
    };
    bool cancelled = false;
    uint32_t error = 0;
    if (!ReceiveFile(&transfer, path, index, count, progress, &cancelled, &error,
                     hasher ? &*hasher : nullptr)) {
      if (cancelled) return {kErrCancelled, 0};
      return {kErrReceive, error};
    }
    if (hasher && hasher->Finish() != (*digests)[index]) {
      // Nothing of this download may run: what came before built on it.
      DeleteReceived(reply, index + 1);
      return RefuseUntrusted(name, server_name, "digest mismatch: " + file_name);
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> LocalModulePath(std::string_view update_folder,
                                           std::string_view server_path) {
  std::optional<std::string> name = cp932::PlainFileName(server_path);
  if (!name) return std::nullopt;
  return std::string(update_folder) + "/" + *name;
}

std::string TransferPipePath(std::string_view server_name, std::string_view pipe_name) {
  return "\\\\" + std::string(server_name) + "\\PIPE\\" + std::string(pipe_name);
}

ErrorPair DownloadUpdate(const AgentSettings& connection, std::string_view name,
                         const VersionNumber& version, std::string_view update_folder,
                         UpdateProgressView& view, std::vector<DownloadedModule>* modules,
                         const DownloadTimings& timings, const platform::EndEvent* stop) {
  modules->clear();
  UpdateProgressModel model(name);
  view.Show(model.texts());

  // The user's cancel, and the agent's shutdown, end the wait for the server.
  auto cancelled = [&] { return view.Cancelled() || (stop != nullptr && stop->IsSet()); };
  BeginDownloadReply reply;
  ServerChannel request(connection.server_request_pipe_name);
  int attempts = 0;
  int dots = 0;
  for (;;) {
    if (++attempts == kAttemptsPerDot) {
      attempts = 0;
      ++dots;
      model.SetWaiting(dots % 3);
      view.Show(model.texts());
    }
    if (view.Cancelled()) return {kErrCancelled, 0};
    ErrorPair exchanged = ExchangeBeginDownload(connection, name, version, update_folder,
                                                &request, cancelled, &reply);
    if (exchanged.code != 0) return exchanged;
    if (reply.result.code == kErrOtherClientUpdating) {
      request.Close();
      if (stop != nullptr && stop->IsSet()) return {kErrCancelled, 0};
      Pause(timings.busy_pause_ms);
      view.Show(model.texts());
      continue;
    }
    if (reply.result.code != 0) return reply.result;
    break;
  }
  std::string server_name = ReadServerNameSetting();
  if (server_name.empty()) server_name = connection.server_name;
  const std::vector<Sha256Digest>* digests = nullptr;
  ErrorPair trusted = CheckSeal(reply, name, version, server_name, &digests);
  if (trusted.code != 0) return trusted;
  // The request pipe stays open while the files arrive.
  ErrorPair received =
      ReceiveFiles(server_name, name, reply, digests, view, model, timings);
  request.Close();
  if (received.code != 0) return received;
  *modules = std::move(reply.modules);
  return {};
}

}  // namespace orv::local
