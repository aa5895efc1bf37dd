#include "utl/client_list.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error_codes.h"
#include "common/frame.h"
#include "platform/cp932.h"
#include "utl/exchange.h"
#include "utl/last_error.h"

namespace orv::utl {
namespace {

constexpr uint32_t kNameWidth = 32;
// total, more, resume key (two words), count.
constexpr uint32_t kPageHeadSize = 4 + 4 + 8 + 4;

// The names gathered so far, each once (by the server's comparison of names).
class NameCollector {
 public:
  // False when the name is not terminated in its field.
  bool Add(const uint8_t* field) {
    auto length = cp932::TerminatedLength(field, kNameWidth);
    if (!length) return false;
    std::string_view name(reinterpret_cast<const char*>(field), *length);
    if (!seen_.emplace(name).second) return true;
    ClientListElement element{};
    std::memcpy(element.name, field, *length);
    elements_.push_back(element);
    return true;
  }
  size_t size() const { return elements_.size(); }

  // Moves the names into a malloc'ed array; false when memory runs out.
  bool HandOver(int32_t* count, ClientListElement** list) {
    if (elements_.empty()) return true;
    auto* array = static_cast<ClientListElement*>(
        std::malloc(elements_.size() * sizeof(ClientListElement)));
    if (array == nullptr) return false;
    std::memcpy(array, elements_.data(), elements_.size() * sizeof(ClientListElement));
    *list = array;
    *count = static_cast<int32_t>(elements_.size());
    return true;
  }

 private:
  std::vector<ClientListElement> elements_;
  std::unordered_set<std::string, cp932::NameHash, cp932::NameEqual> seen_;
};

enum class PagedOutcome { kDone, kUnanswered };

// Reads every page into `names`. kUnanswered when the first request got no reply;
// otherwise the outcome is recorded (and *code set to it).
PagedOutcome ReadPages(const std::string& pipe, NameCollector* names, uint32_t* code,
                       uint32_t* extended) {
  uint64_t resume_key = 0;
  for (bool first = true;; first = false) {
    RequestFields fields;
    fields.AddU32(static_cast<uint32_t>(resume_key));
    fields.AddU32(static_cast<uint32_t>(resume_key >> 32));
    fields.AddU32(kClientPageSize);
    FrameBuffer buffer;
    if (!ServerExchange(pipe, kGetClientListPageRequest, fields, &buffer)) {
      *code = LastErrorCode();
      // The connection was made and the request sent, but nothing came back: a
      // server that does not know the request closes without a reply.
      if (first && *code == kErrServerReceive) return PagedOutcome::kUnanswered;
      return PagedOutcome::kDone;
    }
    uint8_t head[ReplyHead::kSize + kPageHeadSize];
    if (!buffer.Take(head, sizeof head)) {
      *code = SetLibraryError(kErrServerReceive, 0);
      return PagedOutcome::kDone;
    }
    const ReplyHead reply = ReplyHead::Decode(head);
    if (reply.result != 0) {
      *code = SetLibraryError(reply.result, reply.extended);
      return PagedOutcome::kDone;
    }
    *extended = reply.extended;
    const uint8_t* page = head + ReplyHead::kSize;
    const bool more = GetU32(page + 4) != 0;
    const uint64_t next_key =
        GetU32(page + 8) | (static_cast<uint64_t>(GetU32(page + 12)) << 32);
    const uint32_t listed = GetU32(page + 16);
    // A count the reply cannot hold, a page that promises more without moving on,
    // or a list beyond all reason fails like a short reply.
    if (static_cast<uint64_t>(listed) * kNameWidth > buffer.remaining() ||
        (more && (listed == 0 || next_key <= resume_key)) ||
        names->size() + listed > kMaxListedClients) {
      *code = SetLibraryError(kErrServerReceive, 0);
      return PagedOutcome::kDone;
    }
    for (uint32_t i = 0; i < listed; ++i) {
      uint8_t field[kNameWidth];
      if (!buffer.Take(field, sizeof field) || !names->Add(field)) {
        *code = SetLibraryError(kErrServerReceive, 0);
        return PagedOutcome::kDone;
      }
    }
    if (!more) {
      *code = 0;
      return PagedOutcome::kDone;
    }
    resume_key = next_key;
  }
}

}  // namespace

uint32_t FetchClientList(const std::string& pipe, int32_t* count,
                         ClientListElement** list) {
  *count = 0;
  *list = nullptr;
  uint32_t code = 0;
  uint32_t extended = 0;
  {
    NameCollector names;
    if (ReadPages(pipe, &names, &code, &extended) == PagedOutcome::kDone) {
      if (code != 0) return code;
      if (!names.HandOver(count, list)) return SetLibraryError(kErrNoMemory, 0);
      return SetLibraryError(0, extended);
    }
  }
  FrameBuffer buffer;
  if (!ServerExchange(pipe, kGetClientListRequest, RequestFields(), &buffer)) {
    return LastErrorCode();
  }
  const ListLayout layout{kNameWidth, sizeof(ClientListElement), kNameWidth, kNameWidth};
  void* array = nullptr;
  const uint32_t result = ReadListReply(&buffer, layout, count, &array);
  *list = static_cast<ClientListElement*>(array);
  return result;
}

}  // namespace orv::utl
