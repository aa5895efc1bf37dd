#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/cp932.h"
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

std::vector<Line> ParseProfile(std::string_view content) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view raw = content.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines.push_back(ParseLine(raw));
    start = end + 1;
  }
  return lines;
}

std::string FormatProfile(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out += line.raw;
    out += '\n';
  }
  return out;
}

bool NativePathOf(std::string_view file, std::string* native) {
  if (file.empty()) {
    SetLastSystemError(kErrorPathNotFound);
    return false;
  }
  return cp932::ToUtf8(file, native);
}

// Reads the file; a missing file is empty and sets *exists to false.
bool ReadProfileFile(const std::string& path, std::string* content, bool* exists) {
  content->clear();
  *exists = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  *exists = true;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::vector<Line> LoadProfile(std::string_view file) {
  std::string path, content;
  bool exists = false;
  uint32_t saved = LastSystemError();
  if (!NativePathOf(file, &path) || !ReadProfileFile(path, &content, &exists)) {
    content.clear();
  }
  SetLastSystemError(saved);
  return ParseProfile(content);
}

// Writes `content` to a temporary file next to `path` and renames it over `path`;
// the old file stays untouched when anything fails.
bool ReplaceProfileFile(const std::string& path, const std::string& content,
                        bool existed) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  mode_t mode = 0644;
  struct stat st;
  if (existed && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  fchmod(fd, mode);
  bool ok = true;
  std::string_view rest = content;
  while (ok && !rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (ok && fsync(fd) != 0) {
    SetLastSystemErrorFromErrno(errno);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    SetLastSystemErrorFromErrno(errno);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    SetLastSystemErrorFromErrno(errno);
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Loads the file, lets `change` edit its lines (false: leave the file alone, with
// the last error set) and writes it back.
template <typename Change>
bool ModifyProfile(std::string_view file, Change&& change) {
  std::string path, content;
  bool exists = false;
  if (!NativePathOf(file, &path) || !ReadProfileFile(path, &content, &exists))
    return false;
  std::vector<Line> lines = ParseProfile(content);
  bool changed = false;
  if (!change(lines, &changed)) return false;
  if (!changed) return true;
  return ReplaceProfileFile(path, FormatProfile(lines), exists);
}

bool IsSection(const Line& line, std::string_view section) {
  return line.kind == Line::Kind::kSection && cp932::EqualsNoCase(line.name, section);
}

bool IsKey(const Line& line, std::string_view key) {
  return line.kind == Line::Kind::kEntry && cp932::EqualsNoCase(line.name, key);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidSectionName(std::string_view section) {
  return !Trim(section).empty() && !HasLineBreak(section) &&
         cp932::FindChar(section, ']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
  std::string_view trimmed = Trim(key);
  return !trimmed.empty() && !HasLineBreak(key) && trimmed.front() != '[' &&
         trimmed.front() != ';' && cp932::FindChar(key, '=') == std::string_view::npos;
}

// Index of the first line of `section`'s header, or npos.
size_t FindSection(const std::vector<Line>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsSection(lines[i], section)) return i;
  }
  return std::string::npos;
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

}  // namespace

std::string GetProfileText(std::string_view file, std::string_view section,
                           std::string_view key, std::string_view default_text,
                           size_t buffer_size, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  std::string_view found = default_text;
  std::vector<Line> lines = LoadProfile(file);
  size_t start = FindSection(lines, section);
  if (start != std::string::npos) {
    for (size_t i = start + 1; i < lines.size(); ++i) {
      if (lines[i].kind == Line::Kind::kSection) break;
      if (IsKey(lines[i], key)) {
        found = lines[i].value;
        break;
      }
    }
  }
  size_t limit = buffer_size == 0 ? 0 : buffer_size - 1;
  if (found.size() > limit && truncated != nullptr) *truncated = true;
  return CutText(found, limit);
}

bool WriteProfileText(std::string_view file, std::string_view section,
                      std::string_view key, std::optional<std::string_view> value) {
  if (!ValidSectionName(section) || !ValidKey(key) || (value && HasLineBreak(*value))) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  return ModifyProfile(file, [&](std::vector<Line>& lines, bool* changed) {
    std::string entry;
    if (value) {
      entry = std::string(Trim(key)) + "=" + std::string(*value);
    }
    size_t start = FindSection(lines, section);
    if (start == std::string::npos) {
      if (!value) return true;  // nothing to delete
      if (!lines.empty() && !Trim(lines.back().raw).empty())
        lines.push_back(ParseLine(""));
      lines.push_back(ParseLine("[" + std::string(Trim(section)) + "]"));
      lines.push_back(ParseLine(entry));
      *changed = true;
      return true;
    }
    size_t end = start + 1;
    size_t last_entry = start;
    bool replaced = false;
    while (end < lines.size() && lines[end].kind != Line::Kind::kSection) {
      if (IsKey(lines[end], key)) {
        if (value && !replaced) {
          // The key keeps the spelling it has in the file.
          lines[end] = ParseLine(lines[end].name + "=" + std::string(*value));
          replaced = true;
          last_entry = end;
          ++end;
        } else {
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(end));
        }
        *changed = true;
        continue;
      }
      if (lines[end].kind == Line::Kind::kEntry) last_entry = end;
      ++end;
    }
    if (value && !replaced) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_entry + 1),
                   ParseLine(entry));
      *changed = true;
    }
    return true;
  });
}

bool DeleteProfileSection(std::string_view file, std::string_view section) {
  return ModifyProfile(file, [&](std::vector<Line>& lines, bool* changed) {
    size_t i = 0;
    while (i < lines.size()) {
      if (!IsSection(lines[i], section)) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < lines.size() && lines[end].kind != Line::Kind::kSection) ++end;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
      *changed = true;
    }
    return true;
  });
}

std::vector<std::string> GetProfileSectionNames(std::string_view file) {
  std::vector<std::string> names;
  for (const Line& line : LoadProfile(file)) {
    if (line.kind != Line::Kind::kSection) continue;
    bool known = false;
    for (const std::string& name : names)
      known = known || cp932::EqualsNoCase(name, line.name);
    if (!known) names.push_back(line.name);
  }
  return names;
}

std::vector<std::string> GetProfileKeys(std::string_view file, std::string_view section) {
  std::vector<std::string> keys;
  std::vector<Line> lines = LoadProfile(file);
  size_t start = FindSection(lines, section);
  if (start == std::string::npos) return keys;
  for (size_t i = start + 1; i < lines.size() && lines[i].kind != Line::Kind::kSection;
       ++i) {
    if (lines[i].kind != Line::Kind::kEntry) continue;
    bool known = false;
    for (const std::string& key : keys)
      known = known || cp932::EqualsNoCase(key, lines[i].name);
    if (!known) keys.push_back(lines[i].name);
  }
  return keys;
}

}  // namespace orv::platform
