#include "utl/last_error.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "platform/system_error.h"

namespace orv::utl {
namespace {

// Longer than the longest message with the longest suffix (158 bytes).
constexpr size_t kMessageCapacity = 512;

struct LastErrorRecord {
  std::mutex mutex;
  uint32_t code = 0;
  uint32_t extended = 0;
  char message[kMessageCapacity] = {};
};

LastErrorRecord& Record() {
  // Never destroyed, so that exports called during the host's exit still work. It
  // lives in static storage, not on the heap, so that a host that unloads the library
  // leaves nothing allocated behind.
  alignas(LastErrorRecord) static unsigned char storage[sizeof(LastErrorRecord)];
  static LastErrorRecord* record = new (storage) LastErrorRecord;
  return *record;
}

// The message used when composing fails; built at load, when memory is there, and
// kept in static storage like the record.
const char* OutOfMemoryMessage() {
  static char message[kMessageCapacity] = {};
  static const bool built = [] {
    const std::string text = GetErrorText(kErrNoMemory);
    const size_t length = text.size() < kMessageCapacity ? text.size() : kMessageCapacity - 1;
    memcpy(message, text.data(), length);
    return true;
  }();
  (void)built;
  return message;
}
[[maybe_unused]] const bool out_of_memory_message_ready = OutOfMemoryMessage()[0] != '\0';

void StoreMessage(char* destination, const std::string& text) {
  size_t length = text.size() < kMessageCapacity ? text.size() : kMessageCapacity - 1;
  memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

}  // namespace

uint32_t SetLibraryError(uint32_t code, uint32_t extended) {
  std::string message;
  bool composed = true;
  if (code != 0) {
    try {
      message = ComposeErrorMessage(code, extended);
    } catch (...) {
      composed = false;
    }
  }
  LastErrorRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  record.code = code;
  record.extended = extended;
  if (code == 0) {
    record.message[0] = '\0';
  } else if (!composed) {
    memcpy(record.message, OutOfMemoryMessage(), kMessageCapacity);
  } else {
    StoreMessage(record.message, message);
  }
  return code;
}

void BeginExportCall() {
  SetLibraryError(0, 0);
  platform::SetLastSystemError(0);
}

uint32_t LastErrorCode() {
  LastErrorRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.code;
}

uint32_t LastExtendedCode() {
  LastErrorRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.extended;
}

uint32_t CopyLastErrorMessage(char* buffer) {
  LastErrorRecord& record = Record();
  std::lock_guard<std::mutex> lock(record.mutex);
  size_t length = strlen(record.message);
  if (buffer != nullptr) memcpy(buffer, record.message, length + 1);
  return static_cast<uint32_t>(length);
}

}  // namespace orv::utl
