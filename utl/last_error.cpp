#include "utl/last_error.h"

#include <cstring>
#include <mutex>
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
  // Never destroyed, so that exports called during the host's exit still work.
  static LastErrorRecord* record = new LastErrorRecord;
  return *record;
}

// The message used when composing fails; built at load, when memory is there.
const std::string& OutOfMemoryMessage() {
  static const std::string* message = new std::string(GetErrorText(kErrNoMemory));
  return *message;
}
[[maybe_unused]] const bool out_of_memory_message_ready = !OutOfMemoryMessage().empty();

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
    StoreMessage(record.message, OutOfMemoryMessage());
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
