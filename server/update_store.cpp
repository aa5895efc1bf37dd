#include "server/update_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error_messages.h"
#include "common/event_report.h"
#include "common/file_utils.h"
#include "common/frame.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/profile.h"
#include "platform/system_error.h"

namespace orv {
namespace {

constexpr char kApsysSection[] = "APSYS";
constexpr char kUpdateSectionPart[] = "UPDATE";
constexpr char kCountKey[] = "COUNT";
constexpr char kNameKey[] = "NAME";
constexpr char kDirKey[] = "DIR";
constexpr char kUpdateCountKey[] = "UPDATECOUNT";
constexpr char kFileKey[] = "FILE";
constexpr char kTargetHighKey[] = "TGTVERMS";
constexpr char kTargetLowKey[] = "TGTVERLS";
constexpr char kAfterHighKey[] = "AFTVERMS";
constexpr char kAfterLowKey[] = "AFTVERLS";
constexpr char kNotationKey[] = "VERNOTATION";
constexpr char kDivisionKey[] = "VERDIVISION";
// Not read by earlier servers, which ignore keys they do not know.
constexpr char kDigestKey[] = "SHA256";

// Longest text a 1024-byte profile buffer holds without being taken as cut off.
constexpr size_t kLongestProfileText = kProfileValueBufferSize - 2;

std::string ApsysSectionName(size_t i) {
  return std::string(kApsysSection) + std::to_string(i);
}

std::string ModuleSectionName(size_t i, size_t j) {
  return ApsysSectionName(i) + "_" + kUpdateSectionPart + std::to_string(j);
}

// A value of UpdateInfo.ini; empty when missing or too long.
std::string ReadValue(const platform::ProfileDocument& document, std::string_view section,
                      std::string_view key) {
  bool truncated = false;
  std::string text = document.Get(section, key, "", kProfileValueBufferSize, &truncated);
  if (truncated || text.size() > kLongestProfileText) return {};
  return text;
}

// Decimal digits only, taken modulo 2^32; empty optional for anything else.
std::optional<uint32_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// Numbers of the definition file read as the profile functions read them: the
// leading digits count ("12abc" is 12), a value without any is 0.
uint32_t NumberValue(std::string_view text) { return platform::ProfileNumber(text); }

// The number in a section name, spelled as "%d" spells a section number: digits
// only, no leading zero, at most nine of them.
std::optional<uint32_t> SectionNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  return ParseDecimal(digits);
}

// The system and module sections that UpdateInfo.ini holds, by number and in
// ascending order: "APSYS<i>" gives i in `systems`, "APSYS<i>_UPDATE<j>" gives j in
// `modules[i]`. The load visits only these, so its cost follows the sections the file
// holds, not the counts it claims: one section numbered 87,587,854 under a huge COUNT
// costs one look, not 87 million.
struct ListedSections {
  std::vector<uint32_t> systems;
  std::unordered_map<uint32_t, std::vector<uint32_t>> modules;
};

ListedSections FindListedSections(const std::vector<std::string>& section_names) {
  constexpr std::string_view kModulePart = kUpdateSectionPart;
  ListedSections listed;
  for (const std::string& section_name : section_names) {
    const std::string key = cp932::NameKey(section_name);
    std::string_view rest(key);
    if (rest.substr(0, sizeof(kApsysSection) - 1) != kApsysSection) continue;
    rest.remove_prefix(sizeof(kApsysSection) - 1);
    const size_t part = rest.find('_');
    if (part == std::string_view::npos) {
      if (std::optional<uint32_t> i = SectionNumber(rest)) listed.systems.push_back(*i);
      continue;
    }
    const std::optional<uint32_t> i = SectionNumber(rest.substr(0, part));
    rest.remove_prefix(part + 1);
    if (!i || rest.substr(0, kModulePart.size()) != kModulePart) continue;
    rest.remove_prefix(kModulePart.size());
    if (std::optional<uint32_t> j = SectionNumber(rest)) listed.modules[*i].push_back(*j);
  }
  // A file may repeat a section (case apart); it is still visited once.
  auto sort_unique = [](std::vector<uint32_t>& numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  };
  sort_unique(listed.systems);
  for (auto& entry : listed.modules) sort_unique(entry.second);
  return listed;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsFolderUnsafeChar(char c) {
  return std::strchr("\\/:*?\"<>|", c) != nullptr && c != '\0';
}

int32_t Seconds32(int64_t seconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

std::string DecimalText(uint32_t value) { return std::to_string(value); }

// True when `text` reads back unchanged from UpdateInfo.ini: the profile reader drops
// blanks around a value and a pair of enclosing quotes, and a line end would split
// the line. A name that does not survive would lose its module at the next start.
bool SurvivesProfile(std::string_view text) {
  if (text.empty()) return true;
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  if (IsBlank(text.front()) || IsBlank(text.back())) return false;
  return !(text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
           text.back() == text.front());
}

// A module left out at load because its file cannot be opened for reading: one
// warning event with the reason and the path.
void ReportSkippedModule(std::string_view path, uint32_t system_error) {
  std::string text = ComposeErrorMessage(kErrOpenFile, system_error);
  text += " (";
  text += path;
  text += ")";
  WriteEventText(kEventWarning, kErrOpenFile, text);
}

}  // namespace

constexpr int64_t kStampSettleNs = 2'000'000'000;

ModuleFileStamp ReadModuleFileStamp(std::string_view path) {
  platform::FileInfo info;
  ModuleFileStamp stamp;
  if (!platform::StatPath(path, &info) || !info.is_regular) return stamp;
  stamp.size = info.size;
  stamp.modified_ns = info.modified_time_ns;
  stamp.change_ns = info.change_time_ns;
  stamp.file_id = info.file_id;
  stamp.volume_id = info.volume_id;
  // File times advance in clock ticks, not nanoseconds: a write in the same tick as
  // this look would leave the times as they are. A file changed less than two
  // seconds ago therefore gets no usable stamp and is read again every time.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  stamp.valid = info.change_time_ns + kStampSettleNs < now_ns &&
                info.modified_time_ns + kStampSettleNs < now_ns;
  return stamp;
}

bool FileStatusRecord::Encode(uint8_t out[kFileStatusRecordSize]) const {
  std::memset(out, 0, kFileStatusRecordSize);
  PutU32(out + 0, static_cast<uint32_t>(creation_time));
  PutU32(out + 4, static_cast<uint32_t>(modification_time));
  PutU32(out + 8, static_cast<uint32_t>(access_time));
  PutU32(out + 12, static_cast<uint32_t>(size));
  out[16] = attributes;
  return cp932::WriteField(out + 18, kFileStatusPathSize, full_path);
}

bool FileStatusRecord::Decode(const uint8_t in[kFileStatusRecordSize],
                              FileStatusRecord* record) {
  std::optional<std::string> path = cp932::ReadField(in + 18, kFileStatusPathSize);
  if (!path) return false;
  record->creation_time = static_cast<int32_t>(GetU32(in + 0));
  record->modification_time = static_cast<int32_t>(GetU32(in + 4));
  record->access_time = static_cast<int32_t>(GetU32(in + 8));
  record->size = static_cast<int32_t>(GetU32(in + 12));
  record->attributes = in[16];
  record->full_path = std::move(*path);
  return true;
}

bool ReadFileStatus(std::string_view path, FileStatusRecord* status) {
  platform::FileInfo info;
  if (!platform::StatPath(path, &info)) return false;
  if (path.size() >= kFileStatusPathSize) {
    platform::SetLastSystemError(platform::kErrorFilenameTooLong);
    return false;
  }
  // Only a plain file can be sent; opening a pipe or a device could block for ever.
  if (!info.is_regular) {
    platform::SetLastSystemError(platform::kErrorAccessDenied);
    return false;
  }
  // A file that exists but cannot be read would fail its transfer part-way through a
  // chain: it must open for reading now.
  {
    platform::File file;
    if (!file.Open(path, platform::File::Mode::kRead)) return false;
  }
  if (info.size > kMaxModuleFileSize) {
    platform::SetLastSystemError(kErrorFileTooLarge);
    return false;
  }
  FileStatusRecord record;
  record.creation_time = Seconds32(info.change_time);
  record.modification_time = Seconds32(info.modified_time);
  record.access_time = Seconds32(info.access_time);
  record.size = static_cast<int32_t>(info.size);
  record.attributes = kFileAttributeArchive;
  if (info.is_read_only) record.attributes |= kFileAttributeReadOnly;
  record.full_path = std::string(path);
  *status = std::move(record);
  return true;
}

const UpdateModule* UpdateApsys::FindApplicable(const VersionNumber& v) const {
  const uint64_t key = VersionKey(v);
  for (const UpdateModule& module : modules) {
    if (VersionKey(module.target) <= key && key < VersionKey(module.after)) {
      return &module;
    }
  }
  return nullptr;
}

UpdateModule* UpdateApsys::FindByAfter(const VersionNumber& after) {
  for (UpdateModule& module : modules) {
    if (module.after == after) return &module;
  }
  return nullptr;
}

UpdateModule* UpdateApsys::FindByFile(std::string_view file_name) {
  for (UpdateModule& module : modules) {
    if (cp932::SameName(module.file_name, file_name)) return &module;
  }
  return nullptr;
}

void UpdateApsys::PutModule(UpdateModule module) {
  const uint64_t after = VersionKey(module.after);
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    const uint64_t existing = VersionKey(it->after);
    if (existing == after) {
      const bool locked = it->locked;
      *it = std::move(module);
      it->locked = locked;
      return;
    }
    if (existing > after) {
      modules.insert(it, std::move(module));
      return;
    }
  }
  modules.push_back(std::move(module));
}

bool UpdateApsys::RemoveModule(std::string_view file_name) {
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (cp932::SameName(it->file_name, file_name)) {
      modules.erase(it);
      return true;
    }
  }
  return false;
}

std::string DeriveFolderName(std::string_view apsys_name) {
  size_t begin = 0;
  size_t end = apsys_name.size();
  while (begin < end && IsBlank(apsys_name[begin])) ++begin;
  // A trailing blank is never the trail byte of a double-byte character (trail bytes
  // start at 0x40), so trimming from the end is safe.
  while (end > begin && IsBlank(apsys_name[end - 1])) --end;
  std::string folder(apsys_name.substr(begin, end - begin));
  bool only_dots = true;
  for (size_t i = 0; i < folder.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(folder[i]);
    if (cp932::IsLeadByte(byte) && i + 1 < folder.size()) {
      only_dots = false;
      ++i;  // the trail byte may look like "\" or "|"; it belongs to the character
      continue;
    }
    if (IsFolderUnsafeChar(folder[i])) folder[i] = '_';
    if (folder[i] != '.') only_dots = false;
  }
  if (folder.empty()) return "_";
  if (only_dots) std::replace(folder.begin(), folder.end(), '.', '_');
  return folder;
}

UpdateStore::UpdateStore(std::string update_folder, std::string update_info_path)
    : update_folder_(std::move(update_folder)),
      update_info_path_(std::move(update_info_path)) {}

UpdateApsys* UpdateStore::FindApsys(std::string_view apsys_name) {
  for (UpdateApsys& apsys : apsys_) {
    if (cp932::SameName(apsys.apsys_name, apsys_name)) return &apsys;
  }
  return nullptr;
}

const UpdateApsys* UpdateStore::FindApsys(std::string_view apsys_name) const {
  return const_cast<UpdateStore*>(this)->FindApsys(apsys_name);
}

UpdateApsys& UpdateStore::FindOrCreateApsys(std::string_view apsys_name,
                                            std::string_view folder_name) {
  if (UpdateApsys* found = FindApsys(apsys_name)) return *found;
  UpdateApsys apsys;
  apsys.apsys_name = std::string(apsys_name);
  apsys.folder_name =
      folder_name.empty() ? DeriveFolderName(apsys_name) : std::string(folder_name);
  apsys_.push_back(std::move(apsys));
  return apsys_.back();
}

std::string UpdateStore::UnusedFolderName(const std::string& folder) const {
  auto used = [this](std::string_view candidate) {
    return std::any_of(apsys_.begin(), apsys_.end(), [&](const UpdateApsys& apsys) {
      return cp932::EqualsNoCase(apsys.folder_name, candidate);
    });
  };
  if (!used(folder)) return folder;
  for (uint32_t number = 2;; ++number) {
    std::string candidate = folder + "_" + std::to_string(number);
    if (!used(candidate)) return candidate;
  }
}

void UpdateStore::RemoveApsys(std::string_view apsys_name) {
  for (auto it = apsys_.begin(); it != apsys_.end(); ++it) {
    if (cp932::SameName(it->apsys_name, apsys_name)) {
      apsys_.erase(it);
      return;
    }
  }
}

std::string UpdateStore::ModulePath(const UpdateApsys& apsys,
                                    std::string_view file_name) const {
  std::string path = update_folder_;
  path += apsys.folder_name;
  path += '/';
  path += file_name;
  return path;
}

bool UpdateStore::HasApplicable(std::string_view apsys_name,
                                const VersionNumber& installed) const {
  const UpdateApsys* apsys = FindApsys(apsys_name);
  return apsys != nullptr && apsys->FindApplicable(installed) != nullptr;
}

void UpdateStore::Load(std::string_view update_info_path) {
  update_info_path_ = std::string(update_info_path);
  const size_t separator = cp932::FindLastSeparator(update_info_path);
  update_folder_ = separator == std::string_view::npos
                       ? std::string()
                       : std::string(update_info_path.substr(0, separator + 1));
  apsys_.clear();
  if (update_info_path.empty()) return;
  // A server killed while it replaced UpdateInfo.ini or a module file leaves the old
  // or the new file in place, and perhaps a backup or a temporary file beside it.
  RecoverReplacedFile(update_info_path_);
  RemoveEarlierSaveFiles();
  RemoveStaleReplacementFiles(update_folder_);
  RemoveStaleModuleCopies();
  if (!platform::IsFile(update_info_path)) return;

  // The file is read and parsed once; every value comes from that one copy.
  platform::ProfileDocument file;
  if (!file.Load(update_info_path_)) return;
  const ListedSections listed = FindListedSections(file.SectionNames());
  bool digests_added = false;
  const uint32_t apsys_count = NumberValue(ReadValue(file, kApsysSection, kCountKey));
  for (const uint32_t i : listed.systems) {
    if (i > apsys_count) break;
    const std::string section = ApsysSectionName(i);
    const std::string name = ReadValue(file, section, kNameKey);
    // Names that the wire records cannot carry are left out.
    if (name.empty() || name.size() >= kModuleApsysNameSize) continue;
    std::string folder = ReadValue(file, section, kDirKey);
    // A folder from the file that is not a plain name could lead outside the update
    // folder; the derived name is used instead.
    if (!folder.empty() && !cp932::IsPlainFileName(folder)) folder.clear();
    UpdateApsys& apsys = FindOrCreateApsys(name, folder);
    const auto modules = listed.modules.find(i);
    if (modules == listed.modules.end()) continue;
    const uint32_t module_count = NumberValue(ReadValue(file, section, kUpdateCountKey));
    for (const uint32_t j : modules->second) {
      if (j > module_count) break;
      const std::string module_section = ModuleSectionName(i, j);
      const std::string file_name = ReadValue(file, module_section, kFileKey);
      const std::string words[4] = {ReadValue(file, module_section, kTargetHighKey),
                                    ReadValue(file, module_section, kTargetLowKey),
                                    ReadValue(file, module_section, kAfterHighKey),
                                    ReadValue(file, module_section, kAfterLowKey)};
      if (file_name.empty() ||
          std::any_of(std::begin(words), std::end(words),
                      [](const std::string& w) { return w.empty(); })) {
        continue;
      }
      // A hand-edited FILE must not name anything outside the system's folder.
      if (!cp932::IsPlainFileName(file_name) || file_name.size() >= kModuleFileNameSize) {
        continue;
      }
      UpdateModule module;
      module.file_name = file_name;
      const std::string module_path = ModulePath(apsys, file_name);
      RecoverReplacedFile(module_path);
      if (!ReadFileStatus(module_path, &module.file_status)) {
        ReportSkippedModule(module_path, platform::LastSystemError());
        continue;
      }
      module.target = {NumberValue(words[0]), NumberValue(words[1])};
      module.after = {NumberValue(words[2]), NumberValue(words[3])};
      const std::string notation = ReadValue(file, module_section, kNotationKey);
      const std::string division = ReadValue(file, module_section, kDivisionKey);
      module.notation = notation.empty()
                            ? kDefaultNotation
                            : static_cast<uint8_t>(NumberValue(notation) & 0xFF);
      module.division = division.empty()
                            ? kDefaultDivision
                            : static_cast<uint8_t>(NumberValue(division) & 0xFF);
      const std::optional<Sha256Digest> digest =
          ParseDigestHex(ReadValue(file, module_section, kDigestKey));
      if (digest) {
        module.sha256 = *digest;
      } else {
        // A store written before digests were kept: the file as it is now is taken
        // as the registered one.
        module.checked = ReadModuleFileStamp(module_path);
        if (!Sha256File(module_path, &module.sha256)) {
          ReportSkippedModule(module_path, platform::LastSystemError());
          continue;
        }
        digests_added = true;
      }
      apsys.PutModule(std::move(module));
    }
  }
  RemoveUnlistedModuleFiles();
  if (digests_added) Save();
}

bool UpdateStore::Save() const {
  if (update_info_path_.empty()) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  // The whole file is built in memory and written once. The new content is written
  // beside the file and then put in its place, so a failure (or a crash) part-way
  // leaves the previous file whole.
  platform::ProfileDocument document;
  bool ok = true;
  auto set = [&](const std::string& section, const char* key, std::string_view value) {
    if (ok) ok = document.Set(section, key, value);
  };
  set(kApsysSection, kCountKey, DecimalText(static_cast<uint32_t>(apsys_.size())));
  for (size_t i = 0; i < apsys_.size() && ok; ++i) {
    const UpdateApsys& apsys = apsys_[i];
    const std::string section = ApsysSectionName(i + 1);
    set(section, kNameKey, apsys.apsys_name);
    set(section, kDirKey, apsys.folder_name);
    set(section, kUpdateCountKey,
        DecimalText(static_cast<uint32_t>(apsys.modules.size())));
    for (size_t j = 0; j < apsys.modules.size() && ok; ++j) {
      const UpdateModule& module = apsys.modules[j];
      const std::string module_section = ModuleSectionName(i + 1, j + 1);
      set(module_section, kFileKey, module.file_name);
      set(module_section, kTargetHighKey, DecimalText(module.target.versionHigh));
      set(module_section, kTargetLowKey, DecimalText(module.target.versionLow));
      set(module_section, kAfterHighKey, DecimalText(module.after.versionHigh));
      set(module_section, kAfterLowKey, DecimalText(module.after.versionLow));
      set(module_section, kNotationKey, DecimalText(module.notation));
      set(module_section, kDivisionKey, DecimalText(module.division));
      set(module_section, kDigestKey, DigestHex(module.sha256));
    }
  }
  if (!ok) return false;  // a value the file cannot hold; nothing was written
  // Saving writes beside the file, forces it to disk and renames it over the file.
  return document.Save(update_info_path_);
}

void UpdateStore::RemoveUnlistedModuleFiles() const {
  std::vector<platform::FolderEntry> folders;
  if (update_folder_.empty() || !platform::ListFolder(update_folder_, &folders)) return;
  // "folder/file" of every listed module. A definition file may give two systems the
  // same folder (written by hand, or by an earlier version): a file any of them lists
  // stays.
  std::unordered_set<std::string> listed;
  for (const UpdateApsys& apsys : apsys_) {
    for (const UpdateModule& module : apsys.modules) {
      listed.insert(apsys.folder_name + "/" + module.file_name);
    }
  }
  for (const platform::FolderEntry& folder : folders) {
    if (!folder.is_folder) continue;
    const std::string path = update_folder_ + folder.name + "/";
    std::vector<platform::FolderEntry> files;
    if (!platform::ListFolder(path, &files)) continue;
    for (const platform::FolderEntry& file : files) {
      if (file.is_folder) continue;
      if (listed.count(folder.name + "/" + file.name) == 0) {
        DeleteFileRetry(path + file.name);
      }
    }
  }
}

void UpdateStore::RemoveEarlierSaveFiles() const {
  // Earlier versions saved through "UpdateInfo.ini.new" and "UpdateInfo.ini.new.XXXXXX".
  const size_t separator = cp932::FindLastSeparator(update_info_path_);
  const std::string name = update_info_path_.substr(separator + 1);
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(update_folder_, &entries)) return;
  for (const platform::FolderEntry& entry : entries) {
    if (!entry.is_folder && entry.name.rfind(name + ".new", 0) == 0) {
      DeleteFileRetry(update_folder_ + entry.name);
    }
  }
}

void UpdateStore::RemoveStaleModuleCopies() const {
  std::vector<platform::FolderEntry> entries;
  if (update_folder_.empty() || !platform::ListFolder(update_folder_, &entries)) return;
  for (const platform::FolderEntry& entry : entries) {
    if (entry.is_folder) RemoveStaleReplacementFiles(update_folder_ + entry.name);
  }
}

ErrorPair UpdateStore::AppendUpdate(const AppendUpdateFields& fields,
                                    const SettleDownload& settle) {
  if (VersionKey(fields.after) <= VersionKey(fields.target)) {
    return {kErrUpdateVersionTooLow, 0};
  }
  try {
    const bool existed = FindApsys(fields.apsys_name) != nullptr;
    // A new system gets a folder of its own: names that differ only in characters a
    // folder name cannot hold ("A/B", "A:B") derive the same folder, and two systems
    // in one folder would overwrite and delete each other's module files.
    if (!existed) {
      FindOrCreateApsys(fields.apsys_name,
                        UnusedFolderName(DeriveFolderName(fields.apsys_name)));
    }
    // A system created by this request leaves again if the request fails, so that
    // no system without modules is left behind.
    auto fail = [&](ErrorPair error) {
      UpdateApsys* apsys = FindApsys(fields.apsys_name);
      if (!existed && apsys != nullptr && apsys->modules.empty()) {
        RemoveApsys(fields.apsys_name);
      }
      return error;
    };

    std::optional<std::string> file_name = cp932::PlainFileName(fields.source_path);
    if (!file_name) return fail({kErrOpenFile, platform::LastSystemError()});
    if (file_name->size() >= kModuleFileNameSize) {
      return fail({kErrOpenFile, platform::kErrorFilenameTooLong});
    }
    if (!SurvivesProfile(fields.apsys_name) || !SurvivesProfile(*file_name)) {
      return fail({kErrOpenFile, platform::kErrorInvalidName});
    }

    if (settle) settle();

    UpdateApsys* apsys = FindApsys(fields.apsys_name);
    if (UpdateModule* same_after = apsys->FindByAfter(fields.after)) {
      if (!fields.overwrite) return fail({kErrUpdateExists, 0});
      if (same_after->locked) return fail({kErrUpdateLocked, 0});
    }
    if (UpdateModule* same_file = apsys->FindByFile(*file_name)) {
      if (!(same_file->after == fields.after)) {
        return fail({kErrCopyFile, platform::kErrorAlreadyExists});
      }
    }

    // The records carry the size as signed 32-bit: a larger module could only be
    // described with a wrong size, so it is refused before anything is copied.
    platform::FileInfo source_info;
    if (platform::StatPath(fields.source_path, &source_info) && !source_info.is_folder &&
        source_info.size > kMaxModuleFileSize) {
      return fail({kErrCopyFile, kErrorFileTooLarge});
    }

    const std::string folder = update_folder_ + apsys->folder_name;
    CreateFolderPath(folder);  // a failure shows in the copy
    const std::string destination = ModulePath(*apsys, *file_name);
    {
      FileBackup backup(destination);
      if (!CopyFileRetry(fields.source_path, destination, false)) {
        return fail({kErrCopyFile, platform::LastSystemError()});
      }
      backup.Commit();
    }

    UpdateModule module;
    module.file_name = *file_name;
    // The stamp first: a write during the reading changes it, and the next download
    // reads the file again.
    module.checked = ReadModuleFileStamp(destination);
    if (!Sha256File(destination, &module.sha256)) {
      return fail({kErrCopyFile, platform::LastSystemError()});
    }
    // The status after the reading: its access time is the one a later load sees.
    if (!ReadFileStatus(destination, &module.file_status)) {
      return fail({kErrOpenFile, platform::LastSystemError()});
    }
    module.target = fields.target;
    module.after = fields.after;
    module.notation = fields.notation;
    module.division = fields.division;
    apsys->PutModule(std::move(module));
  } catch (const std::bad_alloc&) {
    return {kErrNoMemory, 0};
  }
  Save();  // the store in memory stays authoritative when the file cannot be written
  return {kErrSuccess, 0};
}

ErrorPair UpdateStore::RemoveUpdate(std::string_view apsys_name,
                                    std::string_view file_name,
                                    const SettleDownload& settle) {
  if (FindApsys(apsys_name) == nullptr) return {kErrUpdateNotRegistered, 0};
  if (settle) settle();
  UpdateApsys* apsys = FindApsys(apsys_name);
  if (apsys == nullptr) return {kErrUpdateNotRegistered, 0};
  UpdateModule* module = apsys->FindByFile(file_name);
  if (module == nullptr) return {kErrUpdateNotRegistered, 0};
  if (module->locked) return {kErrUpdateLocked, 0};
  // The definition file goes first: a stop between the two steps then leaves a file
  // nobody lists (overwritten by the next registration of that name), never a listed
  // module whose file is gone.
  const std::string path = ModulePath(*apsys, module->file_name);
  try {
    const UpdateApsys before = *apsys;
    const size_t position = static_cast<size_t>(apsys - apsys_.data());
    apsys->RemoveModule(file_name);
    if (apsys->modules.empty()) RemoveApsys(apsys_name);
    Save();  // the store in memory stays authoritative when the file cannot be written
    if (!DeleteFileRetry(path)) {
      const uint32_t error = platform::LastSystemError();
      // The module stays registered, in memory and in the file.
      if (UpdateApsys* still = FindApsys(apsys_name)) {
        *still = before;
      } else {
        apsys_.insert(apsys_.begin() + static_cast<std::ptrdiff_t>(position), before);
      }
      Save();
      return {kErrDeleteFile, error};
    }
  } catch (const std::bad_alloc&) {
    return {kErrNoMemory, 0};
  }
  return {kErrSuccess, 0};
}

void UpdateStore::SetLocked(std::string_view apsys_name, const VersionNumber& after,
                            bool locked) {
  UpdateApsys* apsys = FindApsys(apsys_name);
  if (apsys == nullptr) return;
  if (UpdateModule* module = apsys->FindByAfter(after)) module->locked = locked;
}

void UpdateStore::Dump(const DumpWriter& writer) const {
  DumpWriter dump = writer;
  dump.Section(cp932::FromUtf8("アップデートモジュール管理情報"));
  dump.Int(cp932::FromUtf8("アプリケーションシステム数"),
           static_cast<int>(apsys_.size()));
  const DumpWriter apsys_dump = dump.Nested();
  for (const UpdateApsys& apsys : apsys_) {
    DumpWriter section = apsys_dump;
    section.Section(cp932::FromUtf8("アプリケーションシステム情報"));
    section.Text(cp932::FromUtf8("アプリケーションシステム名"), apsys.apsys_name);
    section.Text(cp932::FromUtf8("ディレクトリ名"), apsys.folder_name);
    section.Int(cp932::FromUtf8("アップデートモジュール数"),
                static_cast<int>(apsys.modules.size()));
    const DumpWriter module_dump = section.Nested();
    for (const UpdateModule& module : apsys.modules) {
      DumpWriter m = module_dump;
      m.Section(cp932::FromUtf8("アップデートモジュール情報"));
      m.Text(cp932::FromUtf8("ファイル名"), module.file_name);
      m.Hex(cp932::FromUtf8("対象バージョン(上位)"), module.target.versionHigh);
      m.Hex(cp932::FromUtf8("対象バージョン(下位)"), module.target.versionLow);
      m.Hex(cp932::FromUtf8("アップデート後バージョン(上位)"), module.after.versionHigh);
      m.Hex(cp932::FromUtf8("アップデート後バージョン(下位)"), module.after.versionLow);
      m.Int(cp932::FromUtf8("バージョン表記方法"), module.notation);
      m.Int(cp932::FromUtf8("バージョン表記階層"), module.division);
      m.Unsigned(cp932::FromUtf8("ロック中フラグ"), module.locked ? 1 : 0);
    }
  }
}

}  // namespace orv
