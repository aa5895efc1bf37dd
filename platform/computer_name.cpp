/*
 * Gives the computer name as CP932 text of at most 31 bytes. A non-empty value configured in the
 * registry snapshot wins. Otherwise the host name up to its first dot is converted from UTF-8. The
 * registry lookup leaves the last system error as it was.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <optional>

#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

constexpr char kComputerNameKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr char kComputerNameValue[] = "ComputerName";
constexpr size_t kMaxComputerName = 31;

// Cuts `name` to at most kMaxComputerName bytes without splitting a double-byte
// character.
std::string Limit(std::string name) {
  if (name.size() <= kMaxComputerName) return name;
  // Walks whole characters, counting two bytes for a lead byte, and stops before any character
  // that would pass 31 bytes. For example, 30 single bytes followed by a double-byte character
  // give 30.
  size_t pos = 0;
  while (pos < name.size()) {
    size_t length = cp932::IsLeadByte(static_cast<unsigned char>(name[pos])) ? 2 : 1;
    if (pos + length > kMaxComputerName) break;
    pos += length;
  }
  name.resize(pos);
  return name;
}

}  // namespace

std::string ComputerName() { return ComputerName(RegistrySnapshot::Current()); }

std::string ComputerName(const RegistrySnapshot& registry) {
  uint32_t saved = LastSystemError();
  std::optional<std::string> configured =
      registry.GetText(kComputerNameKey, kComputerNameValue);
  SetLastSystemError(saved);
  if (configured && !configured->empty()) return Limit(std::move(*configured));

  char host[256] = {};
  // The last byte of the buffer always stays zero, so a truncated name is still terminated. A
  // failing call yields an empty name.
  if (gethostname(host, sizeof(host) - 1) != 0) return {};
  std::string name(host);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return Limit(cp932::FromUtf8(name));
}

}  // namespace orv::platform
