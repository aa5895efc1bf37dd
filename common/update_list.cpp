/*
 * Converts the update list between text and UpdateListEntry values. Writing joins path, target,
 * after and base with TABs and ends each line with LF. Reading splits on LF, drops a trailing CR
 * and empty lines, and peels the three pairs off each line's end, leaving the rest, TABs included,
 * as the path.
 */
#include "common/update_list.h"

#include <charconv>
#include <cstdint>

namespace orv {
namespace {

// The digit loop refuses signs, blanks and any other non-digit before from_chars runs; from_chars
// then fails above 4294967295, so "4294967296" is refused.
bool ParseWord(std::string_view text, uint32_t* value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// Pairs come off the right, base first, so only the last three TABs split the line:
// "/a//m\t1-0\t2-0\t1-0" gives base 1-0, after 2-0, target 1-0 and path "/a//m".
bool ParseLine(std::string_view line, UpdateListEntry* entry) {
  VersionNumber* pairs[3] = {&entry->base, &entry->after, &entry->target};
  for (VersionNumber* pair : pairs) {
    size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) return false;
    if (!ParseVersionPair(line.substr(tab + 1), pair)) return false;
    line = line.substr(0, tab);
  }
  if (line.empty()) return false;
  entry->path = std::string(line);
  return true;
}

}  // namespace

std::string FormatVersionPair(const VersionNumber& version) {
  return std::to_string(version.versionHigh) + "-" + std::to_string(version.versionLow);
}

// Splits at the first dash, so "-2-0" leaves an empty high word and fails.
bool ParseVersionPair(std::string_view text, VersionNumber* version) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  VersionNumber parsed;
  if (!ParseWord(text.substr(0, dash), &parsed.versionHigh) ||
      !ParseWord(text.substr(dash + 1), &parsed.versionLow))
    return false;
  *version = parsed;
  return true;
}

std::string FormatUpdateListLine(const UpdateListEntry& entry) {
  return entry.path + "\t" + FormatVersionPair(entry.target) + "\t" +
         FormatVersionPair(entry.after) + "\t" + FormatVersionPair(entry.base) + "\n";
}

std::string FormatUpdateList(const std::vector<UpdateListEntry>& entries) {
  std::string content;
  for (const UpdateListEntry& entry : entries) content += FormatUpdateListLine(entry);
  return content;
}

bool ParseUpdateList(std::string_view content, std::vector<UpdateListEntry>* entries,
                     size_t* bad_line) {
  // Results collect in a local vector that is moved out only at the end, so a failure leaves
  // *entries empty.
  entries->clear();
  std::vector<UpdateListEntry> parsed;
  size_t line_number = 0;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content =
        end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Blank lines are counted too, so *bad_line matches the file's own numbering.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    UpdateListEntry entry;
    if (!ParseLine(line, &entry)) {
      if (bad_line != nullptr) *bad_line = line_number;
      return false;
    }
    parsed.push_back(std::move(entry));
  }
  *entries = std::move(parsed);
  return true;
}

}  // namespace orv
