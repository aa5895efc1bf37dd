#include "server/client_registry.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/error_codes.h"
#include "common/event_report.h"
#include "common/frame.h"
#include "platform/cp932.h"

namespace orv {
namespace {

// Index key of a name: ASCII letters of single-byte characters upper-cased, which is
// exactly the folding of the case-insensitive comparison.
std::string IndexKey(std::string_view name) { return cp932::ToUpperAscii(name); }

bool AppendReplyHead(FrameBuffer& buffer, uint32_t result) {
  buffer.Rewind();
  return ReplyHead{result, 0}.AppendTo(&buffer);
}

bool AppendApsysRecord(FrameBuffer& buffer, const ApsysVersionEntry& entry) {
  uint8_t record[kApsysVersionRecordSize] = {};
  if (!cp932::WriteField(record, kApsysNameFieldSize, entry.name)) return false;
  PutU32(record + 64, entry.version_high);
  PutU32(record + 68, entry.version_low);
  record[72] = entry.notation;
  record[73] = entry.division;
  return buffer.Append(record, sizeof record);
}

}  // namespace

ApsysVersionEntry& ClientEntry::AddApsys(const ApsysVersionEntry& entry) {
  for (auto& existing : apsys) {
    if (cp932::EqualsNoCase(existing.name, entry.name)) return existing;
  }
  apsys.push_back(entry);
  return apsys.back();
}

ClientEntry* ClientRegistry::Find(std::string_view name) {
  auto found = index_.find(IndexKey(name));
  return found == index_.end() ? nullptr : &*found->second;
}

const ClientEntry* ClientRegistry::Find(std::string_view name) const {
  auto found = index_.find(IndexKey(name));
  return found == index_.end() ? nullptr : &*found->second;
}

ClientEntry& ClientRegistry::AddOrGet(std::string_view name) {
  std::string key = IndexKey(name);
  if (auto found = index_.find(key); found != index_.end()) return *found->second;
  entries_.push_back(ClientEntry{std::string(name), {}});
  auto position = std::prev(entries_.end());
  try {
    index_.emplace(std::move(key), position);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
  return *position;
}

void ClientRegistry::Remove(std::string_view name) {
  auto found = index_.find(IndexKey(name));
  if (found == index_.end()) return;
  entries_.erase(found->second);
  index_.erase(found);
}

std::string ClientRegistry::ChooseUniqueName(std::string_view computer_name) const {
  if (computer_name.empty()) return {};
  if (Find(computer_name) == nullptr) return std::string(computer_name);
  for (int n = 2; n <= kMaxNameSuffix; ++n) {
    std::string candidate(computer_name);
    candidate += ' ';
    candidate += std::to_string(n);
    // A name that does not fit the client name field is refused, never cut: a cut
    // name could collide with another workstation's.
    if (candidate.size() >= kClientNameFieldSize) return {};
    if (Find(candidate) == nullptr) return candidate;
  }
  return {};
}

void ClientRegistry::Dump(const DumpWriter& writer) const {
  using cp932::FromUtf8;
  DumpWriter dump = writer;
  dump.Section(FromUtf8("クライアント管理情報"));
  dump.Int(FromUtf8("クライアント数"), static_cast<int>(entries_.size()));
  DumpWriter client_dump = dump.Nested();
  for (const auto& client : entries_) {
    client_dump.Section(FromUtf8("クライアント情報"));
    client_dump.Text(FromUtf8("クライアント名"), client.name);
    client_dump.Int(FromUtf8("アプリケーションシステム数"),
                    static_cast<int>(client.apsys.size()));
    DumpWriter apsys_dump = client_dump.Nested();
    for (const auto& apsys : client.apsys) {
      apsys_dump.Section(FromUtf8("アプリケーションシステム情報"));
      apsys_dump.Text(FromUtf8("アプリケーションシステム名"), apsys.name);
      apsys_dump.Hex(FromUtf8("バージョン番号(上位)"), apsys.version_high);
      apsys_dump.Hex(FromUtf8("バージョン番号(下位)"), apsys.version_low);
      apsys_dump.Int(FromUtf8("バージョン表記方法"), apsys.notation);
      apsys_dump.Int(FromUtf8("バージョン表記階層"), apsys.division);
    }
  }
}

bool StampMatchesRun(std::string_view stamp, std::string_view start_stamp) {
  const size_t placeholder = std::strlen(kAnyRunStamp);
  if (stamp.size() >= placeholder && stamp.substr(0, placeholder) == kAnyRunStamp) {
    return true;
  }
  return cp932::EqualsNoCase(stamp, start_stamp);
}

bool HandleConnectClient(ClientRegistry& registry, std::string_view start_stamp,
                         const RequestHead& head, FrameBuffer& buffer) {
  try {
    registry.AddOrGet(head.client_name);
  } catch (const std::bad_alloc&) {
    return AppendReplyHead(buffer, kErrNoMemory) && buffer.AppendZeros(kStampFieldSize);
  }
  return AppendReplyHead(buffer, kErrSuccess) &&
         buffer.AppendField(start_stamp, kStampFieldSize);
}

bool HandleConnectClientUnique(ClientRegistry& registry, std::string_view start_stamp,
                               const RequestHead& head, FrameBuffer& buffer) {
  std::string name = registry.ChooseUniqueName(head.client_name);
  uint32_t result = kErrSuccess;
  if (name.empty()) {
    result = kErrConnectionLimit;
  } else {
    try {
      registry.AddOrGet(name);
    } catch (const std::bad_alloc&) {
      result = kErrNoMemory;
    }
  }
  if (result != kErrSuccess) {
    return AppendReplyHead(buffer, result) &&
           buffer.AppendZeros(kStampFieldSize + kClientNameFieldSize);
  }
  return AppendReplyHead(buffer, kErrSuccess) &&
         buffer.AppendField(start_stamp, kStampFieldSize) &&
         buffer.AppendField(name, kClientNameFieldSize);
}

bool HandleDisconnectClient(ClientRegistry& registry, std::string_view start_stamp,
                            const RequestHead& head, FrameBuffer& buffer) {
  if (StampMatchesRun(head.server_stamp, start_stamp)) {
    registry.Remove(head.client_name);
  }
  return AppendReplyHead(buffer, kErrSuccess);
}

bool HandleCheckConnection(std::string_view start_stamp, const RequestHead& head,
                           FrameBuffer& buffer) {
  return AppendReplyHead(buffer, StampMatchesRun(head.server_stamp, start_stamp)
                                     ? kErrSuccess
                                     : kErrReconnectRequired);
}

bool HandleNotifyApsysVer(ClientRegistry& registry, const RequestHead& head,
                          FrameBuffer& buffer) {
  uint32_t count = 0;
  if (!buffer.TakeU32(&count)) return false;
  ClientEntry* client = registry.Find(head.client_name);
  if (client == nullptr) return AppendReplyHead(buffer, kErrClientNotConnected);
  try {
    // A fresh list of exactly the records the frame can hold: no slack is kept.
    std::vector<ApsysVersionEntry> fresh;
    fresh.reserve(
        std::min<uint32_t>(count, buffer.remaining() / kApsysVersionRecordSize));
    client->apsys.swap(fresh);
  } catch (const std::bad_alloc&) {
    client->apsys.clear();
    return AppendReplyHead(buffer, kErrNoMemory);
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t record[kApsysVersionRecordSize];
    // A list cut short keeps the records taken so far and gets no reply.
    if (!buffer.Take(record, sizeof record)) return false;
    auto name = cp932::ReadField(record, kApsysNameFieldSize);
    if (!name) return false;
    ApsysVersionEntry entry;
    entry.name = std::move(*name);
    entry.version_high = GetU32(record + 64);
    entry.version_low = GetU32(record + 68);
    entry.notation = record[72];
    entry.division = record[73];
    try {
      client->AddApsys(entry);
    } catch (const std::bad_alloc&) {
      return AppendReplyHead(buffer, kErrNoMemory);
    }
  }
  return AppendReplyHead(buffer, kErrSuccess);
}

bool HandleGetClientList(const ClientRegistry& registry, FrameBuffer& buffer) {
  // The reply must fit one frame: a longer list is cut to the names that fit, with
  // the count telling how many follow.
  const uint32_t room = (buffer.capacity() - ReplyHead::kSize - 4) / kClientNameFieldSize;
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(registry.Count(), room));
  if (!AppendReplyHead(buffer, kErrSuccess) || !buffer.AppendU32(count)) return false;
  uint32_t written = 0;
  for (const auto& client : registry.Entries()) {
    if (written == count) break;
    if (!buffer.AppendField(client.name, kClientNameFieldSize)) return false;
    ++written;
  }
  return true;
}

bool HandleGetClientApsysList(const ClientRegistry& registry, FrameBuffer& buffer) {
  std::string name;
  if (!buffer.TakeField(kClientNameFieldSize, &name)) return false;
  const ClientEntry* client = registry.Find(name);
  const uint32_t room =
      (buffer.capacity() - ReplyHead::kSize - 4) / kApsysVersionRecordSize;
  const uint32_t count =
      client == nullptr
          ? 0
          : static_cast<uint32_t>(std::min<size_t>(client->apsys.size(), room));
  if (!AppendReplyHead(buffer, kErrSuccess) || !buffer.AppendU32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!AppendApsysRecord(buffer, client->apsys[i])) return false;
  }
  return true;
}

}  // namespace orv
