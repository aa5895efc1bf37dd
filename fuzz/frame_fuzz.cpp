// Feeds arbitrary bytes to frame reception and request-head validation, as a peer on
// a pipe could send them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/frame.h"
#include "platform/cp932.h"

namespace {

// A channel whose reads come from the fuzzer's bytes; writes are swallowed.
class ScriptedChannel : public orv::PipeChannel {
 public:
  ScriptedChannel(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Read(void* buffer, uint32_t n, uint32_t* got) override {
    size_t take = n < size_ - pos_ ? n : size_ - pos_;
    if (take > 0) std::memcpy(buffer, data_ + pos_, take);
    pos_ += take;
    *got = static_cast<uint32_t>(take);
    return take == n ? true : Fail(109);
  }
  bool Write(const void*, uint32_t n, uint32_t* written) override {
    *written = n;
    return true;
  }
  bool Flush() override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the receiver's capacity so that small buffers are covered too.
  static constexpr uint32_t kCapacities[] = {orv::kFrameCapacity, 100, 76, 16, 0};
  uint32_t capacity = orv::kFrameCapacity;
  if (size > 0) {
    capacity = kCapacities[data[0] % 5];
    ++data;
    --size;
  }
  ScriptedChannel channel(data, size);
  orv::FrameBuffer buffer(capacity);
  if (!buffer.Receive(&channel)) {
    if (buffer.payload_length() != 0)
      __builtin_trap();  // a rejected frame leaves nothing
    return 0;
  }
  const uint32_t length = buffer.payload_length();
  if (length > capacity || size < orv::kFrameHeaderSize + length) __builtin_trap();
  if (std::memcmp(buffer.payload(), data + orv::kFrameHeaderSize, length) != 0) {
    __builtin_trap();
  }
  const std::string payload(reinterpret_cast<const char*>(buffer.payload()), length);

  // The agent's view: local head, then a 64-byte name.
  orv::LocalRequestHead local;
  if (local.TakeFrom(&buffer)) {
    std::string name;
    if (buffer.TakeField(64, &name)) {
      orv::cp932::EqualsNoCase(name, "ZUNQ_LOCAL");
      orv::cp932::FindNoCase(name, "zunq");
      orv::cp932::PlainFileName(name);
      if (name.size() >= 64) __builtin_trap();
    }
  }
  // The server's view: the 68-byte head with its two text fields.
  if (length >= orv::RequestHead::kSize) {
    orv::RequestHead head;
    if (orv::RequestHead::Decode(reinterpret_cast<const uint8_t*>(payload.data()),
                                 &head)) {
      if (head.client_name.size() >= orv::RequestHead::kClientNameSize ||
          head.server_stamp.size() >= orv::RequestHead::kServerStampSize) {
        __builtin_trap();
      }
      orv::cp932::CompareNoCase(head.client_name, head.server_stamp);
      uint8_t again[orv::RequestHead::kSize];
      if (!head.Encode(again)) __builtin_trap();  // what decodes must encode again
    }
  }
  // Sending back what was received reproduces the frame.
  if (length > 0) {
    orv::FrameBuffer echo(length);
    ScriptedChannel sink(nullptr, 0);
    if (!echo.Append(payload.data(), length) || !echo.Send(&sink)) __builtin_trap();
  }
  return 0;
}
