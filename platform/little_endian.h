// Little-endian 32-bit fields, as the pipe network's open handshake and answer, the
// service exit files and the exit-code pipe carry them. Pure functions; thread-safe.
#ifndef ORVALLINE_PLATFORM_LITTLE_ENDIAN_H_
#define ORVALLINE_PLATFORM_LITTLE_ENDIAN_H_

#include <cstdint>

namespace orv::platform {

inline uint32_t LoadLe32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline void StoreLe32(unsigned char* bytes, uint32_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
  bytes[2] = static_cast<unsigned char>(value >> 16);
  bytes[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_LITTLE_ENDIAN_H_
