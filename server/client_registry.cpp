/*
 * Keeps the server's list of workstations in three structures that AddOrGet and Remove change
 * together: entries_ holds each entry under a key that only grows, index_ maps a name (compared by
 * cp932 rules) to that entry's iterator, and suffixes_ maps a stem to the ranges of suffixes in
 * use. ChooseUniqueName reads suffixes_ through FirstFreeSuffix to skip taken suffixes a whole
 * range at a time. Each request handler takes every request field it needs from the frame buffer
 * before AppendReplyHead rewinds that buffer and writes the reply into it.
 */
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

// The smallest suffix in [low, high] that `ranges` does not hold, or 0.
uint32_t FirstFreeSuffix(const std::map<uint32_t, uint32_t>* ranges, uint32_t low,
                         uint32_t high) {
  if (ranges != nullptr) {
    // The last range starting at or before `low` is the only one that can hold it; e.g. ranges
    // {2->4, 6->6} with low 2 give 5, then low 6 gives 7.
    auto after = ranges->upper_bound(low);
    if (after != ranges->begin()) {
      auto holding = std::prev(after);
      // Ranges never touch, so the number after a range is free.
      if (holding->second >= low) low = holding->second + 1;
    }
  }
  // 0 can mean "none" because no valid suffix is below 2.
  return low <= high ? low : 0;
}

bool AppendReplyHead(FrameBuffer& buffer, uint32_t result) {
  buffer.Rewind();
  return ReplyHead{result, 0}.AppendTo(&buffer);
}

// The name goes through cp932::WriteField into bytes 0..63; bytes 74 and 75 stay zero from the
// initializer, and the call fails when WriteField fails.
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

// Compares names one by one with SameName, so a list that repeats a name keeps only its first
// record.
ApsysVersionEntry& ClientEntry::AddApsys(const ApsysVersionEntry& entry) {
  for (auto& existing : apsys) {
    if (cp932::SameName(existing.name, entry.name)) return existing;
  }
  apsys.push_back(entry);
  return apsys.back();
}

bool SplitSuffixedName(std::string_view name, std::string_view* stem, uint32_t* suffix) {
  const size_t blank = cp932::FindLastChar(name, ' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view digits = name.substr(blank + 1);
  // Refusing a leading zero and more than five digits means only the "%d" spelling of 2..99999
  // counts; e.g. "pc 03" and "pc 1" are refused, while "pc 3 2" gives stem "pc 3" and suffix 2.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 2) return false;
  *stem = name.substr(0, blank);
  *suffix = value;
  return true;
}

// Steps one character at a time, two bytes for a lead byte with a byte after it; e.g. 28 'k', a
// double-byte character, then "z" with max 29 stops at 28, since 28 + 2 exceeds 29.
std::string_view ShortenName(std::string_view name, size_t max_bytes) {
  size_t end = 0;
  while (end < name.size()) {
    const size_t length =
        cp932::IsLeadByte(static_cast<unsigned char>(name[end])) && end + 1 < name.size()
            ? 2
            : 1;
    if (end + length > max_bytes) break;
    end += length;
  }
  return name.substr(0, end);
}

ClientEntry* ClientRegistry::Find(std::string_view name) {
  auto found = index_.find(name);
  // The index value is an iterator into entries_; a std::map iterator stays valid until its own
  // element is erased.
  return found == index_.end() ? nullptr : &found->second->second;
}

const ClientEntry* ClientRegistry::Find(std::string_view name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &found->second->second;
}

ClientEntry& ClientRegistry::AddOrGet(std::string_view name) {
  if (auto found = index_.find(name); found != index_.end()) return found->second->second;
  // next_key_ grows only after every step has succeeded, so keys stay strictly increasing and the
  // hint at end() fits.
  const uint64_t key = next_key_;
  auto position =
      entries_.emplace_hint(entries_.end(), key, ClientEntry{std::string(name), {}});
  try {
    // The index key copies the stored spelling, so the first spelling registered is the one later
    // found and unindexed.
    index_.emplace(position->second.name, position);
    IndexSuffix(name);
  } catch (...) {
    index_.erase(position->second.name);
    entries_.erase(position);
    throw;
  }
  ++next_key_;
  return position->second;
}

void ClientRegistry::Remove(std::string_view name) {
  auto found = index_.find(name);
  if (found == index_.end()) return;
  const auto position = found->second;
  // The index entry goes first and entries_ last, because UnindexSuffix still reads the stored
  // name.
  index_.erase(found);
  UnindexSuffix(position->second.name);  // the stored spelling, which the index holds
  entries_.erase(position);
}

// Adds suffix n to its stem's ranges and merges neighbours so ranges never touch; e.g. {2->3,
// 5->6} with n 4 becomes {2->6}, and {2->3} with n 4 becomes {2->4}.
void ClientRegistry::IndexSuffix(std::string_view name) {
  std::string_view stem;
  uint32_t n = 0;
  if (!SplitSuffixedName(name, &stem, &n)) return;
  auto found = suffixes_.find(stem);
  if (found == suffixes_.end())
    found = suffixes_.emplace(std::string(stem), SuffixRanges{}).first;
  SuffixRanges& ranges = found->second;
  auto next = ranges.upper_bound(n);
  auto previous = next == ranges.begin() ? ranges.end() : std::prev(next);
  const bool joins_previous = previous != ranges.end() && previous->second + 1 >= n;
  // n already lies inside the previous range; nothing changes.
  if (joins_previous && previous->second >= n) return;  // held already
  const bool joins_next = next != ranges.end() && next->first == n + 1;
  if (joins_previous && joins_next) {
    previous->second = next->second;
    ranges.erase(next);
  } else if (joins_previous) {
    previous->second = n;
  } else if (joins_next) {
    const uint32_t last = next->second;
    ranges.erase(next);
    ranges.emplace(n, last);
  } else {
    ranges.emplace(n, n);
  }
}

// Cuts suffix n out of the range holding it, leaving up to two pieces; e.g. 2->6 without 4 becomes
// 2->3 and 5->6.
void ClientRegistry::UnindexSuffix(std::string_view name) {
  std::string_view stem;
  uint32_t n = 0;
  if (!SplitSuffixedName(name, &stem, &n)) return;
  auto found = suffixes_.find(stem);
  if (found == suffixes_.end()) return;
  SuffixRanges& ranges = found->second;
  auto after = ranges.upper_bound(n);
  if (after == ranges.begin()) return;
  auto holding = std::prev(after);
  if (holding->second < n) return;
  const uint32_t first = holding->first;
  const uint32_t last = holding->second;
  ranges.erase(holding);
  if (first < n) ranges.emplace(first, n - 1);
  if (n < last) ranges.emplace(n + 1, last);
  // A stem with no suffixes left is dropped, so suffixes_ holds only stems in use.
  if (ranges.empty()) suffixes_.erase(found);
}

std::string ClientRegistry::ChooseUniqueName(std::string_view computer_name) const {
  if (computer_name.empty()) return {};
  if (Find(computer_name) == nullptr) return std::string(computer_name);
  // Suffixes of one length share one stem: the name, shortened so that the blank
  // and the digits fit the 31 usable bytes of a name field.
  uint32_t low = 2;
  // One round per suffix length: 2..9, 10..99 and so on up to 10000..99999; after that low is
  // 100000 and the loop ends.
  for (uint32_t digits = 1, high = 9; low <= static_cast<uint32_t>(kMaxNameSuffix);
       ++digits, low = high + 1, high = high * 10 + 9) {
    // 32 bytes less the terminator, the blank and the digits; e.g. a 30-byte name gets a 29-byte
    // stem for " 2" but a 28-byte stem for " 10".
    const std::string_view stem =
        ShortenName(computer_name, kClientNameFieldSize - 1 - 1 - digits);
    if (stem.empty()) continue;
    auto found = suffixes_.find(stem);
    const SuffixRanges* ranges = found == suffixes_.end() ? nullptr : &found->second;
    // Each call jumps past a taken range, so each round costs lookups per candidate tried rather
    // than per suffix taken.
    for (uint32_t n = FirstFreeSuffix(ranges, low, high); n != 0;
         n = FirstFreeSuffix(ranges, n + 1, high)) {
      std::string candidate(stem);
      candidate += ' ';
      candidate += std::to_string(n);
      // The index holds every registered name of this form; the check guards against
      // spellings it cannot tell apart (a stem ending in half a character).
      if (Find(candidate) == nullptr) return candidate;
    }
  }
  return {};
}

void ClientRegistry::Dump(const DumpWriter& writer) const {
  using cp932::FromUtf8;
  // Each level of nesting is its own writer; entries come out by key, in the order they were
  // added.
  DumpWriter dump = writer;
  dump.Section(FromUtf8("クライアント管理情報"));
  dump.Int(FromUtf8("クライアント数"), static_cast<int>(entries_.size()));
  DumpWriter client_dump = dump.Nested();
  for (const auto& keyed : entries_) {
    const ClientEntry& client = keyed.second;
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
  // kAnyRunStamp is 15 bytes; only that prefix is compared, whatever follows it.
  if (stamp.size() >= placeholder && stamp.substr(0, placeholder) == kAnyRunStamp) {
    return true;
  }
  return cp932::SameName(stamp, start_stamp);
}

bool HandleConnectClient(ClientRegistry& registry, std::string_view start_stamp,
                         const RequestHead& head, FrameBuffer& buffer) {
  try {
    // A name already registered is not an error: the existing entry and its list stay as they are.
    registry.AddOrGet(head.client_name);
  } catch (const std::bad_alloc&) {
    // Zeros take the stamp's place so the reply keeps its fixed length.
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
    // An empty name also covers an empty computer name, which gets the same result.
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
  // A stamp from another server run removes nothing, but the reply still reports success.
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
  // No count means no reply; an unknown client then gets an error reply with its records left
  // unread.
  if (!buffer.TakeU32(&count)) return false;
  ClientEntry* client = registry.Find(head.client_name);
  if (client == nullptr) return AppendReplyHead(buffer, kErrClientNotConnected);
  try {
    // A fresh list of exactly the records the frame can hold: no slack is kept.
    std::vector<ApsysVersionEntry> fresh;
    // The reservation is capped by what the frame can still carry: e.g. a count of 1000 with 760
    // bytes left reserves 10 records.
    fresh.reserve(
        std::min<uint32_t>(count, buffer.remaining() / kApsysVersionRecordSize));
    client->apsys.swap(fresh);
  } catch (const std::bad_alloc&) {
    // The fresh list never got in, so the old list is cleared rather than left half replaced.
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
  for (const auto& keyed : registry.Entries()) {
    if (written == count) break;
    if (!buffer.AppendField(keyed.second.name, kClientNameFieldSize)) return false;
    ++written;
  }
  return true;
}

bool HandleGetClientApsysList(const ClientRegistry& registry, FrameBuffer& buffer) {
  std::string name;
  if (!buffer.TakeField(kClientNameFieldSize, &name)) return false;
  // An unknown client still gets a success reply, with count 0.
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

bool HandleGetClientListPage(const ClientRegistry& registry, FrameBuffer& buffer) {
  uint32_t key_low = 0;
  uint32_t key_high = 0;
  uint32_t page_size = 0;
  if (!buffer.TakeU32(&key_low) || !buffer.TakeU32(&key_high) ||
      !buffer.TakeU32(&page_size)) {
    return false;
  }
  // The key arrives as two 32-byte-free words, low word first, and is rebuilt into one 64-bit
  // value.
  const uint64_t resume_key = (static_cast<uint64_t>(key_high) << 32) | key_low;
  const uint32_t room =
      (buffer.capacity() - ReplyHead::kSize - kClientPageHeadSize) / kClientNameFieldSize;
  const uint32_t limit = page_size == 0 ? room : std::min(page_size, room);
  const auto& entries = registry.Entries();
  // upper_bound starts strictly after the resume key, so the page is right even when the entry
  // that had that key is gone.
  auto first = entries.upper_bound(resume_key);
  // The page's entries and what follows them; a page walks at most `limit` entries.
  uint32_t count = 0;
  uint64_t last_key = resume_key;
  auto end = first;
  // last_key stays the request's key when the page is empty, so a client past the end keeps its
  // position; e.g. 5000 entries at full size come as 2047, 2047 and 906.
  for (; end != entries.end() && count < limit; ++end, ++count) last_key = end->first;
  const uint32_t more = end != entries.end() ? 1 : 0;
  if (!AppendReplyHead(buffer, kErrSuccess) ||
      !buffer.AppendU32(static_cast<uint32_t>(registry.Count())) ||
      !buffer.AppendU32(more) || !buffer.AppendU32(static_cast<uint32_t>(last_key)) ||
      !buffer.AppendU32(static_cast<uint32_t>(last_key >> 32)) ||
      !buffer.AppendU32(count)) {
    return false;
  }
  for (auto entry = first; entry != end; ++entry) {
    if (!buffer.AppendField(entry->second.name, kClientNameFieldSize)) return false;
  }
  return true;
}

}  // namespace orv
