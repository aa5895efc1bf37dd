/*
 * Parses the LMHOSTS file of the machine root into address and name pairs, and from those into a
 * list of distinct computer names. The text comes through a static SettledFileCache, so repeated
 * calls reuse the file while it stays unchanged. Each line loses its "#" comment and then needs at
 * least two whitespace-separated fields. The name is converted from UTF-8 to CP932.
 * LmhostsComputerNames removes repeats without regard to case, keeping the first spelling.
 */
#include "platform/lmhosts.h"

#include <sstream>

#include "platform/cp932.h"
#include "platform/machine_root.h"
#include "platform/settled_file.h"

namespace orv::platform {

std::vector<LmhostsEntry> ReadLmhostsEntries() {
  std::vector<LmhostsEntry> entries;
  // Read at every open of a pipe on another computer; it rarely changes.
  static SettledFileCache cache;  // a plain static, for the registry's reason
  std::string text;
  if (!cache.Read(FacilityLocation(Facility::kLmhosts), &text)) return entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t hash = line.find('#');
    // Everything from "#" on is a comment, including a "#" after the fields.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address, name;
    // Fields past the second are ignored. A trailing "\r" counts as white space and so never ends
    // up in the name.
    if (!(fields >> address >> name)) continue;
    LmhostsEntry entry;
    // Names that do not convert from UTF-8 drop the whole line.
    if (!cp932::FromUtf8(name, &entry.name)) continue;
    entry.address = std::move(address);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> LmhostsComputerNames() {
  std::vector<std::string> names;
  for (LmhostsEntry& entry : ReadLmhostsEntries()) {
    bool known = false;
    // A linear scan per name. The first spelling seen is the one kept.
    for (const std::string& existing : names)
      known = known || cp932::EqualsNoCase(existing, entry.name);
    if (!known) names.push_back(std::move(entry.name));
  }
  return names;
}

}  // namespace orv::platform
