// The server's in-memory list of connected workstations and the application systems
// each of them reported, with the requests that read and change it.
//
// Names are matched as cp932::SameName says (ASCII letters of single-byte characters
// without regard to case; double-byte characters compare as they are). Entries keep
// the order in which they were added, each under a key that grows with every
// addition and is never reused in one run, so that a paged listing can continue
// after the last entry it returned even when that entry has gone meanwhile. A name
// index keeps find, add and remove independent of the number of workstations, and an
// index of the suffixes in use ("<name> <n>") lets ConnectClientUnique find the first
// free suffix without walking the taken ones.
//
// Ownership: the registry owns its entries; pointers it hands out stay valid until the
// entry is removed or the registry destroyed.
// Thread safety: none of its own; every call runs under the server's request lock.
// Failure: only allocation can fail; the request handlers turn it into 1001.
#ifndef ORVALLINE_SERVER_CLIENT_REGISTRY_H_
#define ORVALLINE_SERVER_CLIENT_REGISTRY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cp932.h"

namespace orv {

class DumpWriter;
class FrameBuffer;
struct RequestHead;

// ApsysVersionRecord on the wire: 64-byte name, version words, notation, division,
// two zero bytes.
inline constexpr uint32_t kApsysVersionRecordSize = 76;
inline constexpr uint32_t kApsysNameFieldSize = 64;
inline constexpr uint32_t kClientNameFieldSize = 32;
inline constexpr uint32_t kStampFieldSize = 24;
// A stamp beginning with this matches every server run.
inline constexpr char kAnyRunStamp[] = "--------_------";
// Highest suffix that ConnectClientUnique appends to a taken name.
inline constexpr int kMaxNameSuffix = 99999;

struct ApsysVersionEntry {
  std::string name;
  uint32_t version_high = 0;
  uint32_t version_low = 0;
  uint8_t notation = 0;
  uint8_t division = 0;
};

struct ClientEntry {
  std::string name;
  std::vector<ApsysVersionEntry> apsys;

  // Appends an entry unless one of that name exists already (which then stays as it
  // is, version included). Returns the entry that holds the name.
  ApsysVersionEntry& AddApsys(const ApsysVersionEntry& entry);
};

class ClientRegistry {
 public:
  ClientRegistry() = default;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // The entry of that name, or nullptr.
  ClientEntry* Find(std::string_view name);
  const ClientEntry* Find(std::string_view name) const;
  // The existing entry (unchanged) or a new one with an empty list at the end.
  // Throws std::bad_alloc when memory runs out.
  ClientEntry& AddOrGet(std::string_view name);
  // Removes the entry of that name; nothing happens when there is none.
  void Remove(std::string_view name);
  size_t Count() const { return entries_.size(); }
  // The entries in the order they were added, by key (the first key is 1).
  using EntryMap = std::map<uint64_t, ClientEntry>;
  const EntryMap& Entries() const { return entries_; }

  // The name ConnectClientUnique registers `computer_name` under: the name itself
  // when free, else "<name> <n>" for the first free n in 2..99999. When "<name> <n>"
  // would not fit the 31 bytes of a name field, the name is shortened (on a character
  // boundary) until it does. Empty when every suffix is taken, or when
  // `computer_name` is empty. Costs O(log n) in the number of names taken.
  std::string ChooseUniqueName(std::string_view computer_name) const;

  // "クライアント管理情報" section of the state dump.
  void Dump(const DumpWriter& writer) const;

 private:
  // Suffixes in use of one stem, as ranges first -> last that neither overlap nor
  // touch, so that the first free suffix is found with one lookup.
  using SuffixRanges = std::map<uint32_t, uint32_t>;

  void IndexSuffix(std::string_view name);
  void UnindexSuffix(std::string_view name);

  EntryMap entries_;
  uint64_t next_key_ = 1;
  std::unordered_map<std::string, EntryMap::iterator, cp932::NameHash, cp932::NameEqual>
      index_;
  // Registered names of the form "<stem> <n>" (n in 2..99999, spelled as "%d") by
  // stem.
  std::unordered_map<std::string, SuffixRanges, cp932::NameHash, cp932::NameEqual>
      suffixes_;
};

// The stem and suffix of a name of the form "<stem> <n>" with n in 2..99999 spelled
// as "%d" spells it; false for any other name.
bool SplitSuffixedName(std::string_view name, std::string_view* stem, uint32_t* suffix);

// `name` cut to at most `max_bytes` bytes, never inside a double-byte character.
std::string_view ShortenName(std::string_view name, size_t max_bytes);

// True when `stamp` names the current run: it begins with kAnyRunStamp, or equals
// `start_stamp` without regard to case.
bool StampMatchesRun(std::string_view stamp, std::string_view start_stamp);

// Request handlers. Each is called with the request's head taken from `buffer` (the
// cursor after the head) and builds its reply in `buffer` (rewound first). Returns
// true when a reply is to be sent, false to close without one (a field missing or a
// text unterminated).
bool HandleConnectClient(ClientRegistry& registry, std::string_view start_stamp,
                         const RequestHead& head, FrameBuffer& buffer);
bool HandleConnectClientUnique(ClientRegistry& registry, std::string_view start_stamp,
                               const RequestHead& head, FrameBuffer& buffer);
bool HandleDisconnectClient(ClientRegistry& registry, std::string_view start_stamp,
                            const RequestHead& head, FrameBuffer& buffer);
bool HandleCheckConnection(std::string_view start_stamp, const RequestHead& head,
                           FrameBuffer& buffer);
bool HandleNotifyApsysVer(ClientRegistry& registry, const RequestHead& head,
                          FrameBuffer& buffer);
bool HandleGetClientList(const ClientRegistry& registry, FrameBuffer& buffer);
bool HandleGetClientApsysList(const ClientRegistry& registry, FrameBuffer& buffer);

// GetClientListPage: the client list in pages, for lists longer than one frame of
// GetClientList holds (2,047 names).
//   request after the head: resume key (8 bytes, little-endian; 0 = from the first
//     entry), page size (4 bytes; 0 = as many as the frame holds).
//   reply: ReplyHead {0, 0}; total (4 bytes, the number of entries now); more (4
//     bytes, 1 when entries follow this page); resume key (8 bytes, the key of the
//     page's last entry, or the request's key for an empty page); count (4 bytes);
//     count 32-byte names in registry order.
// A page starts after the entry that had the resume key, by key, so an entry removed
// between two pages costs nothing, and entries added meanwhile come at the end: no
// name is listed twice or skipped unless it really went or came. Fewer than 8 + 4
// bytes of fields: no reply.
inline constexpr uint32_t kClientPageHeadSize = 4 + 4 + 8 + 4;
bool HandleGetClientListPage(const ClientRegistry& registry, FrameBuffer& buffer);

}  // namespace orv

#endif  // ORVALLINE_SERVER_CLIENT_REGISTRY_H_
