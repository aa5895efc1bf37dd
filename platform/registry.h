// The registry hive of this computer (HKEY_LOCAL_MACHINE).
//
// The hive is one REGEDIT-style UTF-8 text file, "hklm.reg", in the registry folder of
// the machine root: sections "[HKEY_LOCAL_MACHINE\KEY\PATH]", value lines
// "Name"="text" (with \" and \\ escaped) and "Name"=dword:0000000a. Key and value
// names are compared without regard to ASCII letter case; a name keeps the case in
// which it was first written.
//
// Keys are given relative to HKEY_LOCAL_MACHINE, for example
// "SOFTWARE\\Tarsel-Brouck\\OrvallineServer"; a leading or trailing backslash is
// ignored, an empty path component is an invalid name (87). All names and texts at
// this interface are CP932; the hive holds UTF-8.
//
// Every call checks the file anew (one stat; its text is read again when it changed),
// so values written by other processes are seen at once; a RegistrySnapshot keeps the
// look it was taken with. Writers take an exclusive lock on "hklm.lock", re-read the
// hive, change it, write a temporary file, flush it to disk and rename it over the
// hive, so a reader always sees a whole hive, and a writer killed at any moment leaves
// either the old or the new hive. Lines the parser does not understand are skipped.
//
// Failure: every function that fails returns false / an empty optional and sets the
// thread's last system error: 2 for a missing key or value, 87 for a malformed name,
// 13 when a value exists with the other type, 1113 when a text does not convert, or
// the error of the failing file operation.
//
// Thread safety: all functions may be called from any thread and any process.
#ifndef ORVALLINE_PLATFORM_REGISTRY_H_
#define ORVALLINE_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

enum class RegistryValueType { kText, kDword };

// One value of a key, as listed by RegistryEnumerate.
struct RegistryValue {
  std::string name;  // CP932
  RegistryValueType type = RegistryValueType::kText;
  std::string text;    // CP932, for kText
  uint32_t dword = 0;  // for kDword
};

// The direct subkeys (names only, CP932) and the values of one key, in hive order.
struct RegistryKeyListing {
  std::vector<std::string> subkeys;
  std::vector<RegistryValue> values;
};

// Native path of the hive file of the current machine root.
std::string RegistryHivePath();

// Reads a text value. Absent (2) when the key or value is missing; 13 when the value
// is a number.
std::optional<std::string> RegistryGetText(std::string_view key, std::string_view value);

// Reads a 32-bit number value. Absent (2) when missing; 13 when the value is a text.
std::optional<uint32_t> RegistryGetDword(std::string_view key, std::string_view value);

// The registry as one look at the hive found it. Several values read from one
// snapshot cost one look instead of one each; they do not see later changes. Reads
// answer as RegistryGetText and RegistryGetDword do. Copies share the text;
// thread-compatible.
class RegistrySnapshot {
 public:
  // Looks at the hive now. When it cannot be read, every read of the snapshot fails
  // with the error of that look.
  static RegistrySnapshot Current();

  std::optional<std::string> GetText(std::string_view key, std::string_view value) const;
  std::optional<uint32_t> GetDword(std::string_view key, std::string_view value) const;

 private:
  std::shared_ptr<const std::string> content_;  // null when the hive was unreadable
  uint32_t error_ = 0;                          // the look's error when it was
};

// True when the key exists (opening it for reading would succeed); false with last
// error 2 when it does not.
bool RegistryKeyExists(std::string_view key);

// Creates the key and all missing parents. Existing keys are left as they are.
bool RegistryCreateKey(std::string_view key);

// Set a value, creating the key (with parents) when missing. A value of the other
// type with the same name is replaced.
bool RegistrySetText(std::string_view key, std::string_view value, std::string_view text);
bool RegistrySetDword(std::string_view key, std::string_view value, uint32_t number);

// Deletes one value; false with 2 when the key or the value is missing.
bool RegistryDeleteValue(std::string_view key, std::string_view value);

// Deletes a key with all its subkeys and values; false with 2 when missing. The root
// itself cannot be deleted (87).
bool RegistryDeleteKeyTree(std::string_view key);

// Lists a key; absent (2) when the key is missing.
std::optional<RegistryKeyListing> RegistryEnumerate(std::string_view key);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_REGISTRY_H_
