// UpdateList.ini, the update definition file: the agent writes it into an update
// folder when a download has completed, the updater reads it.
//
// One line per downloaded module, in the order of the server's chain:
//
//   <local path> TAB <target> TAB <after> TAB <base> LF
//
// where each version is "<high>-<low>" (the two 32-bit words of a VersionNumber in
// unsigned decimal):
//   target  the lowest installed version the module applies to,
//   after   the version the module leaves installed,
//   base    the installed version the whole download was based on (the version the
//           agent sent with BeginUpdateDownload); the same on every line. An updater
//           uses it when the installed version cannot be read any more, and to tell
//           which modules of the chain a partly applied update has already installed.
// The local path is the update folder followed by "/" and the module's plain file
// name, so it shows two separators in a row before the name. The file is CP932 text;
// readers accept LF and CR LF line ends.
//
// All functions are pure and may be called from any thread.
#ifndef ORVALLINE_COMMON_UPDATE_LIST_H_
#define ORVALLINE_COMMON_UPDATE_LIST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

namespace orv {

struct UpdateListEntry {
  std::string path;
  VersionNumber target;
  VersionNumber after;
  VersionNumber base;
  friend bool operator==(const UpdateListEntry&, const UpdateListEntry&) = default;
};

// "<high>-<low>".
std::string FormatVersionPair(const VersionNumber& version);
// Parses "<high>-<low>" (decimal digits only, each at most 4294967295).
bool ParseVersionPair(std::string_view text, VersionNumber* version);

// One line, ended by "\n".
std::string FormatUpdateListLine(const UpdateListEntry& entry);
// The whole file.
std::string FormatUpdateList(const std::vector<UpdateListEntry>& entries);

// Parses the whole file. Empty lines are skipped. The three version pairs are the
// last three TAB-separated fields of a line, so a path may itself hold a TAB. False
// for the first malformed line (its 1-based number in *bad_line when given); the
// entries are then left empty.
bool ParseUpdateList(std::string_view content, std::vector<UpdateListEntry>* entries,
                     size_t* bad_line = nullptr);

}  // namespace orv

#endif  // ORVALLINE_COMMON_UPDATE_LIST_H_
