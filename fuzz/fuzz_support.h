// Shared by the fuzz targets: a fresh machine root for the fuzzing process (removed at
// exit) and small file helpers. Not thread-safe; each target runs on one thread.
#ifndef ORVALLINE_FUZZ_FUZZ_SUPPORT_H_
#define ORVALLINE_FUZZ_FUZZ_SUPPORT_H_

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/frame.h"

namespace orv::fuzz {

// A channel whose reads come from memory; writes are kept.
class MemoryChannel : public PipeChannel {
 public:
  explicit MemoryChannel(std::string input) : input_(std::move(input)) {}

  bool Read(void* buffer, uint32_t n, uint32_t* got) override {
    size_t take = n < input_.size() - pos_ ? n : input_.size() - pos_;
    if (take > 0) std::memcpy(buffer, input_.data() + pos_, take);
    pos_ += take;
    *got = static_cast<uint32_t>(take);
    return take == n ? true : Fail(109);
  }
  bool Write(const void* buffer, uint32_t n, uint32_t* written) override {
    output_.append(static_cast<const char*>(buffer), n);
    *written = n;
    return true;
  }
  bool Flush() override { return true; }
  const std::string& output() const { return output_; }

 private:
  std::string input_;
  size_t pos_ = 0;
  std::string output_;
};

// `payload` behind a valid frame header.
inline std::string Framed(std::string_view payload) {
  FrameHeader header;
  header.payload_length = static_cast<uint32_t>(payload.size());
  header.check = kFrameCheck;
  uint8_t bytes[FrameHeader::kSize];
  header.Encode(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) +
         std::string(payload);
}

// Loads `payload` into `buffer` as a received frame (cursor at its start); false when
// it does not fit (too long or empty).
inline bool Receive(std::string_view payload, FrameBuffer* buffer) {
  if (payload.empty() || payload.size() > kFrameCapacity) return false;
  MemoryChannel channel(Framed(payload));
  return buffer->Receive(&channel);
}

// Creates the machine root on first use and points ORVALLINE_ROOT at it.
inline const std::string& MachineRoot() {
  static const std::string root = [] {
    // Memory-backed when the machine has it: the writers flush every file they
    // replace, and on a disk that flush dominates a run.
    char pattern[] = "/dev/shm/orv-fuzz-XXXXXX";
    char fallback[] = "/tmp/orv-fuzz-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) abort();
    setenv("ORVALLINE_ROOT", made, 1);
    static std::string to_remove;
    to_remove = made;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(to_remove, ignored);
    });
    return std::string(made);
  }();
  return root;
}

// Writes `bytes` to `path` (parent folders made as needed), replacing the file.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the fuzzer on a broken invariant (a crash that libFuzzer reports).
inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace orv::fuzz

#endif  // ORVALLINE_FUZZ_FUZZ_SUPPORT_H_
