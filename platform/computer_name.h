// This computer's name (CP932, at most 31 bytes): the registry value "ComputerName" of
// HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName when present, else
// the short host name. Read anew on every call. Thread safe.
#ifndef ORVALLINE_PLATFORM_COMPUTER_NAME_H_
#define ORVALLINE_PLATFORM_COMPUTER_NAME_H_

#include <string>

namespace orv::platform {

class RegistrySnapshot;

std::string ComputerName();

// The same, with the registry value taken from `registry`.
std::string ComputerName(const RegistrySnapshot& registry);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_COMPUTER_NAME_H_
