/*
 * Reads the application system and the two versions from an update program's file name.
 * ParseUpdateFileName strips the folder and the last extension, matches kUpdateFilePrefixes in
 * table order, splits the rest at its first "UP" and lets ParseDigits read both halves. Any failed
 * step gives an empty result.
 */
#include "utl/update_file_name.h"

#include "platform/cp932.h"

namespace orv::utl {

const UpdateFilePrefix kUpdateFilePrefixes[5] = {
    // "Orvallineクライアント": the local agent itself.
    {"QAVR", "Orvalline\x83\x4E\x83\x89\x83\x43\x83\x41\x83\x93\x83\x67"},
    {"PALVEX", "PALVEX"},
    {"KRN", "KRN-DSX"},
    {"VUMTA", "VUMTA\x83\x77\x83\x8B\x83\x70\x81\x5B"},  // "VUMTAヘルパー"
    {"BEXLO", "\x83\x6C\x83\x58\x83\x4A"},               // "ネスカ"
};

namespace {

// A version text of 3 or 4 ASCII digits as its four parts.
std::optional<VersionNumber> ParseDigits(std::string_view digits) {
  // The length check also keeps i inside parts. For example, "340" gives (3, 4, 0, 0).
  if (digits.size() != 3 && digits.size() != 4) return std::nullopt;
  uint16_t parts[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    parts[i] = static_cast<uint16_t>(digits[i] - '0');
  }
  return MakeVersion(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace

std::optional<UpdateFileInfo> ParseUpdateFileName(std::string_view path) {
  size_t separator = cp932::FindLastSeparator(path);
  std::string_view name =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  // The dot is sought only after the folder is cut, so dots in folder names are ignored. A name
  // ending ".tar.gz" keeps ".tar", which then fails the digit check.
  size_t dot = cp932::FindLastChar(name, '.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.empty()) return std::nullopt;

  const UpdateFilePrefix* row = nullptr;
  for (const UpdateFilePrefix& candidate : kUpdateFilePrefixes) {
    if (name.substr(0, std::string_view(candidate.prefix).size()) == candidate.prefix) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return std::nullopt;
  std::string_view rest = name.substr(std::string_view(row->prefix).size());
  // Only the first "UP" splits. In "3400UP3300UP3200" the applicable text "3300UP3200" is not all
  // digits, so the name is rejected.
  size_t up = rest.find("UP");
  if (up == std::string_view::npos) return std::nullopt;
  std::string_view updated_text = rest.substr(0, up);
  std::optional<VersionNumber> updated = ParseDigits(updated_text);
  std::optional<VersionNumber> applicable = ParseDigits(rest.substr(up + 2));
  if (!updated || !applicable) return std::nullopt;

  UpdateFileInfo info;
  info.display_name = row->apsys_name;
  info.updated_version = *updated;
  info.applicable_version = *applicable;
  // Notation and division follow only the version after update. "3400UP330" has 4 digits before
  // "UP", giving kNotationDotted and division 4.
  info.notation =
      static_cast<uint8_t>(updated_text.size() == 3 ? kNotationCompact : kNotationDotted);
  info.division = static_cast<uint8_t>(updated_text.size());
  return info;
}

}  // namespace orv::utl
