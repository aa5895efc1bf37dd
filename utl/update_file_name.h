// Update program file names: which application system a module belongs to and
// which versions it leads from and to, read from names like PALVEX3400UP3300.exe
// (prefix, version after update, "UP", applicable version).
//
// Used by the library's update registration and by the monitor's update page.
// Pure functions; callable from any thread.
#ifndef ORVALLINE_UTL_UPDATE_FILE_NAME_H_
#define ORVALLINE_UTL_UPDATE_FILE_NAME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/version.h"

namespace orv::utl {

// What a name says about an update module.
struct UpdateFileInfo {
  std::string display_name;  // the application system the server files it under (CP932)
  VersionNumber applicable_version;
  VersionNumber updated_version;
  uint8_t notation = 0;
  uint8_t division = 0;
  friend bool operator==(const UpdateFileInfo&, const UpdateFileInfo&) = default;
};

// One row of the update-file-name table: file-name prefix and application system.
struct UpdateFilePrefix {
  const char* prefix;
  const char* apsys_name;  // CP932
};

// The table, in search order.
extern const UpdateFilePrefix kUpdateFilePrefixes[5];

// Reads a path's file name (without folder and extension). Empty when it is not the
// name of an update file: no known prefix (case-sensitive), no "UP", or a version
// that is not 3 or 4 ASCII digits. Three digits d1 d2 d3 are (d1, d2, d3, 0); notation
// and division follow the version after update (3 digits: 1 and 3; 4 digits: 3 and 4).
std::optional<UpdateFileInfo> ParseUpdateFileName(std::string_view path);

}  // namespace orv::utl

#endif  // ORVALLINE_UTL_UPDATE_FILE_NAME_H_
