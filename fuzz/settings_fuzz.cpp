// Feeds arbitrary bytes to the readers of the workstation files: Settings.ini,
// AppsysInfo.ini and UpdateList.ini (the first byte chooses). What reads must write
// again and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/update_list.h"
#include "fuzz/fuzz_support.h"
#include "platform/cp932.h"

namespace {

using orv::fuzz::Check;

// True when each of the record's five texts passes FitsSettingsLine; only records for which this
// holds are expected to come back unchanged after FormatApsysInfoIni and a new parse.
bool AllFit(const orv::ApsysInfoRecord& record) {
  for (const std::string* text :
       {&record.name, &record.version_key, &record.version_value, &record.program_key,
        &record.program_value}) {
    if (!orv::FitsSettingsLine(*text)) return false;
  }
  return true;
}

void SettingsIni(std::string_view text) {
  orv::WorkstationSettingsContent parsed = orv::ParseSettingsIni(text);
  // The round trip is checked only when the server name fits a settings line, and then only
  // server_name and download_finished are compared.
  if (!orv::FitsSettingsLine(parsed.server_name)) return;
  orv::WorkstationSettingsContent again =
      orv::ParseSettingsIni(orv::FormatSettingsIni(parsed));
  Check(again.server_name == parsed.server_name);
  Check(again.download_finished == parsed.download_finished);
}

void ApsysInfoIni(std::string_view text) {
  std::vector<orv::ApsysInfoRecord> records = orv::ParseApsysInfoIni(text);
  // Every record must have a name, and no two names may be equal under the case-insensitive CP932
  // comparison. The first record that does not fit a line ends the input before the round trip.
  for (size_t i = 0; i < records.size(); ++i) {
    Check(!records[i].name.empty());
    for (size_t j = i + 1; j < records.size(); ++j) {
      Check(!orv::cp932::EqualsNoCase(records[i].name, records[j].name));
    }
    if (!AllFit(records[i])) return;
  }
  std::vector<orv::ApsysInfoRecord> again =
      orv::ParseApsysInfoIni(orv::FormatApsysInfoIni(records));
  // Formatting and parsing again must give the same records, in the same order, field by field.
  Check(again.size() == records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const orv::ApsysInfoRecord& a = records[i];
    const orv::ApsysInfoRecord& b = again[i];
    Check(a.name == b.name && a.is_monitor == b.is_monitor && a.notation == b.notation &&
          a.division == b.division && a.version_key == b.version_key &&
          a.version_value == b.version_value && a.program_key == b.program_key &&
          a.program_value == b.program_value &&
          a.download_finished == b.download_finished);
  }
}

void UpdateList(std::string_view text) {
  std::vector<orv::UpdateListEntry> entries;
  size_t bad_line = 0;
  // A failed parse must leave no entries and name a bad line of at least 1. A successful parse
  // must format into text that parses to equal entries.
  if (!orv::ParseUpdateList(text, &entries, &bad_line)) {
    Check(entries.empty() && bad_line > 0);
    return;
  }
  std::vector<orv::UpdateListEntry> again;
  Check(orv::ParseUpdateList(orv::FormatUpdateList(entries), &again));
  Check(again == entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the reader (value modulo 3) and the rest is the file text, so an empty
  // input has nothing to pick with.
  if (size == 0) return 0;
  const std::string_view text = orv::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      SettingsIni(text);
      break;
    case 1:
      ApsysInfoIni(text);
      break;
    default:
      UpdateList(text);
      break;
  }
  return 0;
}
