/*
 * Serves the update-store and download requests. Each handler takes fixed-width fields from the
 * request buffer, works on the context's update store, then rewinds the buffer and writes a reply
 * head and payload over the request. A false return means a field could not be taken or the reply
 * did not fit. List replies cap their record counts at what the buffer holds. Store changes pass a
 * callback that first settles the requester's download sessions.
 */
#include "server/store_requests.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "common/frame.h"
#include "platform/cp932.h"
#include "server/client_registry.h"
#include "server/download_session.h"
#include "server/request_dispatch.h"
#include "server/server_context.h"
#include "server/update_store.h"

namespace orv {
namespace {

// Byte width of the source path field in an AppendUpdate request.
constexpr uint32_t kSourcePathFieldSize = 260;

bool TakeByte(FrameBuffer& buffer, uint8_t* value) { return buffer.Take(value, 1); }

bool TakeVersion(FrameBuffer& buffer, VersionNumber* version) {
  return buffer.TakeU32(&version->versionHigh) && buffer.TakeU32(&version->versionLow);
}

bool ReplyError(FrameBuffer& buffer, ErrorPair error) {
  // Rewinding puts the reply in place of the request, so this also writes the head of successful
  // replies.
  buffer.Rewind();
  return ReplyHead{error.code, error.extended}.AppendTo(&buffer);
}

// How many records of `record_size` fit behind a reply head and a count.
uint32_t RecordsThatFit(const FrameBuffer& buffer, uint32_t head_size,
                        uint32_t record_size) {
  // For example, with a capacity of 1000, a head_size of 8 and a record_size of 64, this gives 992
  // / 64 = 15 records; the remainder is dropped.
  return (buffer.capacity() - head_size) / record_size;
}

SettleDownload SettleFor(RequestCall& call) {
  ServerContext& context = call.context;
  // The client name is copied into the closure, but the context is captured by reference, so the
  // callback is only valid while the context lives.
  const std::string requester = call.head.client_name;
  return [&context, requester] {
    SettleDownloadsFor(&context.download_sessions, context.update_store.get(), requester);
  };
}

}  // namespace

bool HandleCheckUpdate(RequestCall& call) {
  std::string apsys_name;
  VersionNumber installed;
  if (!call.buffer.TakeField(kModuleApsysNameSize, &apsys_name) ||
      !TakeVersion(call.buffer, &installed)) {
    return false;
  }
  // A client that is not registered gets kErrClientNotConnected, and the store is not consulted.
  if (call.context.clients->Find(call.head.client_name) == nullptr) {
    return ReplyError(call.buffer, {kErrClientNotConnected, 0});
  }
  const bool applies = call.context.update_store->HasApplicable(apsys_name, installed);
  // kErrUpdateExists means an applicable update is available; kErrSuccess means there is none.
  return ReplyError(call.buffer, {applies ? kErrUpdateExists : kErrSuccess, 0});
}

bool HandleGetApsysList(RequestCall& call) {
  const std::vector<UpdateApsys>& list = call.context.update_store->apsys_list();
  // Names past the capacity are left out, and the count sent matches the names that follow.
  const uint32_t count = std::min<uint32_t>(
      static_cast<uint32_t>(list.size()),
      RecordsThatFit(call.buffer, ReplyHead::kSize + 4, kModuleApsysNameSize));
  if (!ReplyError(call.buffer, {kErrSuccess, 0}) || !call.buffer.AppendU32(count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!call.buffer.AppendField(list[i].apsys_name, kModuleApsysNameSize)) return false;
  }
  return true;
}

bool HandleGetApsysUpdateList(RequestCall& call) {
  std::string apsys_name;
  if (!call.buffer.TakeField(kModuleApsysNameSize, &apsys_name)) return false;
  const UpdateApsys* apsys = call.context.update_store->FindApsys(apsys_name);
  // An unknown system gets a success head with a count of zero, not an error.
  const uint32_t count =
      apsys == nullptr
          ? 0
          : std::min<uint32_t>(static_cast<uint32_t>(apsys->modules.size()),
                               RecordsThatFit(call.buffer, ReplyHead::kSize + 4,
                                              kUpdateModuleRecordSize));
  if (!ReplyError(call.buffer, {kErrSuccess, 0}) || !call.buffer.AppendU32(count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const UpdateModule& module = apsys->modules[i];
    // Record layout: the file name at offset 0, then target high and low at 260 and 264, after
    // high and low at 268 and 272, notation at 276 and division at 277. The remaining bytes stay
    // zero.
    uint8_t record[kUpdateModuleRecordSize] = {};
    if (!cp932::WriteField(record, kModuleFileNameSize, module.file_name)) return false;
    PutU32(record + 260, module.target.versionHigh);
    PutU32(record + 264, module.target.versionLow);
    PutU32(record + 268, module.after.versionHigh);
    PutU32(record + 272, module.after.versionLow);
    record[276] = module.notation;
    record[277] = module.division;
    if (!call.buffer.Append(record, kUpdateModuleRecordSize)) return false;
  }
  return true;
}

bool HandleAppendUpdate(RequestCall& call) {
  AppendUpdateFields fields;
  // Two bytes between the path field and the overwrite flag are read and discarded so that the
  // flag is taken at its offset.
  uint8_t unused[2];
  uint32_t overwrite = 0;
  if (!call.buffer.TakeField(kModuleApsysNameSize, &fields.apsys_name) ||
      !TakeVersion(call.buffer, &fields.target) ||
      !TakeVersion(call.buffer, &fields.after) ||
      !TakeByte(call.buffer, &fields.notation) ||
      !TakeByte(call.buffer, &fields.division) ||
      !call.buffer.TakeField(kSourcePathFieldSize, &fields.source_path) ||
      !call.buffer.Take(unused, sizeof(unused)) || !call.buffer.TakeU32(&overwrite)) {
    return false;
  }
  // Any nonzero value requests overwriting.
  fields.overwrite = overwrite != 0;
  return ReplyError(call.buffer,
                    call.context.update_store->AppendUpdate(fields, SettleFor(call)));
}

bool HandleRemoveUpdate(RequestCall& call) {
  std::string apsys_name;
  std::string file_name;
  if (!call.buffer.TakeField(kModuleApsysNameSize, &apsys_name) ||
      !call.buffer.TakeField(kModuleFileNameSize, &file_name)) {
    return false;
  }
  return ReplyError(call.buffer, call.context.update_store->RemoveUpdate(
                                     apsys_name, file_name, SettleFor(call)));
}

bool HandleBeginUpdateDownload(RequestCall& call) {
  std::string apsys_name;
  VersionNumber installed;
  if (!call.buffer.TakeField(kModuleApsysNameSize, &apsys_name) ||
      !TakeVersion(call.buffer, &installed)) {
    return false;
  }
  DownloadSession::Options options;
  options.pipe_path = call.context.settings->file_transfer_pipe_name;
  options.pipe_timeout = call.context.settings->pipe_default_timeout;
  options.requester = call.peer;
  options.connect_timeout_ms = ReadTransferTimeoutMs();
  // The stall timeout reuses the connect timeout value.
  options.stall_timeout_ms = options.connect_timeout_ms;
  std::vector<DownloadEntry> chain;
  std::string pipe_name;
  const ErrorPair result = BeginUpdateDownload(
      call.context.update_store.get(), &call.context.download_sessions,
      ReadMaxDownloads(), call.head.client_name, apsys_name, installed, options, &chain,
      &pipe_name);
  // A failed reply keeps the same layout as a successful one: a zeroed pipe-name field and a zero
  // count.
  if (result.code != kErrSuccess) {
    return ReplyError(call.buffer, result) &&
           call.buffer.AppendZeros(kTransferPipeNameFieldSize) &&
           call.buffer.AppendU32(0);
  }
  if (!ReplyError(call.buffer, result) ||
      !call.buffer.AppendField(pipe_name, kTransferPipeNameFieldSize) ||
      !call.buffer.AppendU32(static_cast<uint32_t>(chain.size()))) {
    return false;
  }
  // The records are collected first because, when a signing key exists, the seal's signed message
  // covers these exact bytes.
  std::string records;
  try {
    records.reserve(chain.size() * kDownloadModuleRecordSize);
    for (const DownloadEntry& entry : chain) {
      uint8_t record[kDownloadModuleRecordSize];
      // A record that cannot be encoded abandons the reply with false, after the head and count
      // are already appended.
      if (!EncodeDownloadModuleRecord(entry, record)) return false;
      records.append(reinterpret_cast<const char*>(record), kDownloadModuleRecordSize);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!call.buffer.Append(records.data(), static_cast<uint32_t>(records.size()))) {
    return false;
  }
  if (!ReadChainSealEnabled()) return true;
  // The seal follows the records, where agents that do not know it never read.
  try {
    ChainSeal seal;
    // The digests follow chain order, one for each record sent.
    for (const DownloadEntry& entry : chain) seal.digests.push_back(entry.sha256);
    // Without a signing key the seal carries only the digests and is_signed stays at its default.
    if (call.context.signing_key) {
      seal.is_signed = true;
      seal.public_key = PublicKeyOf(*call.context.signing_key);
      seal.signature =
          SignMessage(ChainSealMessage(apsys_name, installed, records, seal.digests),
                      *call.context.signing_key);
    }
    const std::string bytes = EncodeChainSeal(seal);
    return call.buffer.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace orv
