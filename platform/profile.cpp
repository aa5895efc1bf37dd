#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// One line of an INI file as read.
struct Line {
  enum class Kind { kOther, kSection, kEntry };
  Kind kind = Kind::kOther;
  std::string raw;    // the line as it stands, without its line end
  std::string name;   // section name or key, trimmed
  std::string value;  // entry value, trimmed and unquoted
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

Line ParseLine(std::string_view raw) {
  Line line;
  line.raw = raw;
  std::string_view text = Trim(raw);
  if (text.empty() || text.front() == ';') return line;
  if (text.front() == '[') {
    size_t close = cp932::FindChar(text, ']', 1);
    if (close == std::string_view::npos) return line;
    line.kind = Line::Kind::kSection;
    line.name = Trim(text.substr(1, close - 1));
    return line;
  }
  size_t equal = cp932::FindChar(text, '=');
  if (equal == std::string_view::npos || equal == 0) return line;
  std::string_view key = Trim(text.substr(0, equal));
  if (key.empty()) return line;
  line.kind = Line::Kind::kEntry;
  line.name = key;
  line.value = Unquote(Trim(text.substr(equal + 1)));
  return line;
}

// The form under which section names and keys are indexed: the one definition of
// the same name (cp932::NameKey).
std::string NameKey(std::string_view name) { return cp932::NameKey(name); }

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// True when the last byte of `text` is a lead byte without its trail byte. Such a
// name would swallow the "]" or "=" written after it, and the line would no longer
// read as what was written.
bool EndsInHalfCharacter(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (cp932::IsLeadByte(static_cast<unsigned char>(text[pos]))) {
      if (pos + 1 == text.size()) return true;
      pos += 2;
    } else {
      ++pos;
    }
  }
  return false;
}

bool ValidSectionName(std::string_view section) {
  std::string_view trimmed = Trim(section);
  return !trimmed.empty() && !HasLineBreak(section) &&
         cp932::FindChar(section, ']') == std::string_view::npos &&
         !EndsInHalfCharacter(trimmed);
}

bool ValidKey(std::string_view key) {
  std::string_view trimmed = Trim(key);
  return !trimmed.empty() && !HasLineBreak(key) && trimmed.front() != '[' &&
         trimmed.front() != ';' && cp932::FindChar(key, '=') == std::string_view::npos &&
         !EndsInHalfCharacter(trimmed);
}

// Cuts `text` to at most `limit` bytes without splitting a double-byte character.
std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = cp932::IsLeadByte(static_cast<unsigned char>(text[pos])) ? 2 : 1;
    if (pos + length > limit) break;
    pos += length;
  }
  return std::string(text.substr(0, pos));
}

bool NativePathOf(std::string_view file, std::string* native) {
  if (file.empty()) {
    SetLastSystemError(kErrorPathNotFound);
    return false;
  }
  return cp932::ToUtf8(file, native);
}

// Reads the whole file; a missing file is empty.
bool ReadProfileFile(const std::string& path, std::string* content) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    content->reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      close(fd);
      content->clear();
      return false;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Writes `content` to a temporary file next to `path`, flushes it to disk and renames
// it over `path`; the old file stays untouched when anything fails.
bool ReplaceProfileFile(const std::string& path, std::string_view content) {
  mode_t mode = 0644;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string temp;
  int fd = CreateReplacementTemp(path, mode, &temp);
  if (fd < 0) return false;
  fchmod(fd, mode);
  return CommitReplacement(fd, temp, path, content);
}

}  // namespace

struct ProfileDocument::Block {
  // For a section, lines[0] is its header.
  std::vector<Line> lines;
  // Key as NameKey gives it -> index in `lines` of its first entry.
  std::unordered_map<std::string, size_t> first_entry;
  // Some key has more than one entry here (only hand-edited files have that).
  bool repeated_keys = false;

  const std::string& name() const { return lines.front().name; }

  void Add(Line line) {
    if (line.kind == Line::Kind::kEntry) {
      bool first = first_entry.emplace(NameKey(line.name), lines.size()).second;
      repeated_keys = repeated_keys || !first;
    }
    lines.push_back(std::move(line));
  }

  void IndexEntries() {
    first_entry.clear();
    repeated_keys = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind != Line::Kind::kEntry) continue;
      bool first = first_entry.emplace(NameKey(lines[i].name), i).second;
      repeated_keys = repeated_keys || !first;
    }
  }

  // Removes the entries of `key` (upper-cased) from index `from` on.
  void EraseEntries(const std::string& key, size_t from) {
    size_t kept = from;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].kind == Line::Kind::kEntry && NameKey(lines[i].name) == key) continue;
      if (kept != i) lines[kept] = std::move(lines[i]);
      ++kept;
    }
    lines.resize(kept);
    IndexEntries();
  }
};

ProfileDocument::ProfileDocument() : blocks_(1) {}
ProfileDocument::~ProfileDocument() = default;
ProfileDocument::ProfileDocument(const ProfileDocument&) = default;
ProfileDocument& ProfileDocument::operator=(const ProfileDocument&) = default;
ProfileDocument::ProfileDocument(ProfileDocument&&) noexcept = default;
ProfileDocument& ProfileDocument::operator=(ProfileDocument&&) noexcept = default;

bool ProfileDocument::Load(std::string_view file) {
  std::string path, content;
  bool ok = NativePathOf(file, &path) && ReadProfileFile(path, &content);
  Parse(content);
  return ok;
}

void ProfileDocument::Parse(std::string_view content) {
  blocks_.clear();
  blocks_.emplace_back();
  first_block_.clear();
  modified_ = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view raw = content.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line = ParseLine(raw);
    if (line.kind == Line::Kind::kSection) {
      first_block_.emplace(NameKey(line.name), blocks_.size());
      blocks_.emplace_back();
    }
    blocks_.back().Add(std::move(line));
    start = end + 1;
  }
}

std::string ProfileDocument::Text() const {
  size_t size = 0;
  for (const Block& block : blocks_) {
    for (const Line& line : block.lines) size += line.raw.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (const Block& block : blocks_) {
    for (const Line& line : block.lines) {
      out += line.raw;
      out += '\n';
    }
  }
  return out;
}

bool ProfileDocument::Save(std::string_view file) const {
  std::string path;
  if (!NativePathOf(file, &path)) return false;
  return ReplaceProfileFile(path, Text());
}

const ProfileDocument::Block* ProfileDocument::FindBlock(std::string_view section) const {
  auto found = first_block_.find(NameKey(section));
  return found == first_block_.end() ? nullptr : &blocks_[found->second];
}

bool ProfileDocument::EndsInText() const {
  for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
    if (!block->lines.empty()) return !Trim(block->lines.back().raw).empty();
  }
  return false;
}

void ProfileDocument::IndexSections() {
  first_block_.clear();
  for (size_t i = 1; i < blocks_.size(); ++i) {
    first_block_.emplace(NameKey(blocks_[i].name()), i);
  }
}

std::string ProfileDocument::Get(std::string_view section, std::string_view key,
                                 std::string_view default_text, size_t buffer_size,
                                 bool* truncated) const {
  std::string_view found = default_text;
  if (const Block* block = FindBlock(section)) {
    auto entry = block->first_entry.find(NameKey(key));
    if (entry != block->first_entry.end()) found = block->lines[entry->second].value;
  }
  size_t limit = buffer_size == 0 ? 0 : buffer_size - 1;
  if (truncated != nullptr) *truncated = found.size() > limit;
  return CutText(found, limit);
}

bool ProfileDocument::Set(std::string_view section, std::string_view key,
                          std::optional<std::string_view> value) {
  if (!ValidSectionName(section) || !ValidKey(key) || (value && HasLineBreak(*value))) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  const std::string key_name = NameKey(key);
  auto found = first_block_.find(NameKey(section));
  if (found == first_block_.end()) {
    if (!value) return true;  // nothing to delete
    if (EndsInText()) blocks_.back().Add(ParseLine(""));
    Block block;
    block.Add(ParseLine("[" + std::string(Trim(section)) + "]"));
    block.Add(ParseLine(std::string(Trim(key)) + "=" + std::string(*value)));
    first_block_.emplace(NameKey(block.name()), blocks_.size());
    blocks_.push_back(std::move(block));
    modified_ = true;
    return true;
  }
  Block& block = blocks_[found->second];
  auto entry = block.first_entry.find(key_name);
  if (entry == block.first_entry.end()) {
    if (!value) return true;
    // A new key goes after the last key of the section (or right after its header),
    // before any blank or comment lines that end it.
    size_t last_entry = block.lines.size() - 1;
    while (last_entry > 0 && block.lines[last_entry].kind != Line::Kind::kEntry) {
      --last_entry;
    }
    Line line = ParseLine(std::string(Trim(key)) + "=" + std::string(*value));
    block.lines.insert(block.lines.begin() + static_cast<std::ptrdiff_t>(last_entry + 1),
                       std::move(line));
    // Only non-entry lines moved, so the index holds; the new key joins it.
    block.first_entry.emplace(key_name, last_entry + 1);
    modified_ = true;
    return true;
  }
  const size_t index = entry->second;
  if (!value) {
    block.EraseEntries(key_name, index);
  } else {
    // The key keeps the spelling it has in the file; later entries of it go.
    Line& line = block.lines[index];
    line = ParseLine(line.name + "=" + std::string(*value));
    if (block.repeated_keys) block.EraseEntries(key_name, index + 1);
  }
  modified_ = true;
  return true;
}

void ProfileDocument::DeleteSection(std::string_view section) {
  const std::string name = NameKey(section);
  if (first_block_.count(name) == 0) return;
  size_t kept = 1;
  for (size_t i = 1; i < blocks_.size(); ++i) {
    if (NameKey(blocks_[i].name()) == name) continue;
    if (kept != i) blocks_[kept] = std::move(blocks_[i]);
    ++kept;
  }
  blocks_.resize(kept);
  IndexSections();
  modified_ = true;
}

std::vector<std::string> ProfileDocument::SectionNames() const {
  std::vector<std::string> names;
  for (size_t i = 1; i < blocks_.size(); ++i) {
    auto first = first_block_.find(NameKey(blocks_[i].name()));
    if (first != first_block_.end() && first->second == i) {
      names.push_back(blocks_[i].name());
    }
  }
  return names;
}

std::vector<std::string> ProfileDocument::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  const Block* block = FindBlock(section);
  if (block == nullptr) return keys;
  for (size_t i = 0; i < block->lines.size(); ++i) {
    const Line& line = block->lines[i];
    if (line.kind != Line::Kind::kEntry) continue;
    auto first = block->first_entry.find(NameKey(line.name));
    if (first != block->first_entry.end() && first->second == i) {
      keys.push_back(line.name);
    }
  }
  return keys;
}

namespace {

// The document of `file` for a reader: a file that cannot be read is empty, and the
// caller's last error stays as it was.
ProfileDocument LoadForReading(std::string_view file) {
  const uint32_t saved = LastSystemError();
  ProfileDocument document;
  document.Load(file);
  SetLastSystemError(saved);
  return document;
}

}  // namespace

std::string GetProfileText(std::string_view file, std::string_view section,
                           std::string_view key, std::string_view default_text,
                           size_t buffer_size, bool* truncated) {
  return LoadForReading(file).Get(section, key, default_text, buffer_size, truncated);
}

bool WriteProfileText(std::string_view file, std::string_view section,
                      std::string_view key, std::optional<std::string_view> value) {
  // A refused change is refused before the file is looked at.
  if (!ValidSectionName(section) || !ValidKey(key) || (value && HasLineBreak(*value))) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  ProfileDocument document;
  if (!document.Load(file) || !document.Set(section, key, value)) return false;
  return !document.modified() || document.Save(file);
}

uint32_t ProfileNumber(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  uint32_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10u + static_cast<uint32_t>(text[pos] - '0');
  }
  return value;
}

bool DeleteProfileSection(std::string_view file, std::string_view section) {
  ProfileDocument document;
  if (!document.Load(file)) return false;
  document.DeleteSection(section);
  return !document.modified() || document.Save(file);
}

std::vector<std::string> GetProfileSectionNames(std::string_view file) {
  return LoadForReading(file).SectionNames();
}

std::vector<std::string> GetProfileKeys(std::string_view file, std::string_view section) {
  return LoadForReading(file).Keys(section);
}

}  // namespace orv::platform
