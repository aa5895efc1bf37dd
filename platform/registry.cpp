/*
 * Keeps a registry-like store of keys and values in one sectioned text file. Writers take an
 * exclusive flock on a separate lock file, parse the whole hive into Key and Value records, and
 * apply one change. They then write the formatted text back through a temporary file and a rename.
 * Readers take no lock: value getters look up a single value in the cached hive text with
 * FindInHiveText, which must agree with ParseHive's merging rules. Names and texts enter and leave
 * as CP932 and are held as UTF-8, and they compare case-insensitively for ASCII letters only.
 * Failures are reported through the last system error.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/machine_root.h"
#include "platform/settled_file.h"
#include "platform/system_error.h"

namespace orv::platform {
namespace {

// All three files live in the registry facility folder. The lock has its own file, so replacing
// the hive by rename never disturbs a held lock.
constexpr char kHiveFileName[] = "hklm.reg";
constexpr char kLockFileName[] = "hklm.lock";
constexpr char kTempFileName[] = "hklm.reg.tmp";
// Written as the first line of every stored hive. ParseHive passes over it because it is neither a
// section nor a value line.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
// Section headers may name the root in either spelling, and FormatHive always writes the long one.
constexpr std::string_view kRootLong = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kRootShort = "HKLM";

// In memory the hive holds UTF-8 names and texts. ASCII letters are folded for
// comparison; UTF-8 multibyte sequences contain no ASCII bytes, so folding them byte
// by byte is the same as folding CP932 characters.
struct Value {
  std::string name;
  RegistryValueType type = RegistryValueType::kText;
  std::string text;
  uint32_t dword = 0;
};

// Each key path appears once in Hive::keys. Parent keys may be absent; KeyExistsIn and
// RegistryEnumerate then treat them as implied by their descendants.
struct Key {
  std::string path;  // components joined by "\", no leading or trailing "\"
  std::vector<Value> values;
};

// Keys keep the order in which they were first met, and FormatHive writes and RegistryEnumerate
// lists them in that order.
struct Hive {
  std::vector<Key> keys;
};

// Upper-cases ASCII a-z only. Bytes of 0x80 and above are never changed, so non-ASCII names must
// match byte for byte.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// True when `path` lies strictly below `ancestor` ("" is the root).
bool IsBelow(std::string_view path, std::string_view ancestor) {
  // A backslash must follow the ancestor directly, so "AB" is not below "A" while "A\B" is. The +1
  // also requires at least one character after that backslash.
  if (ancestor.empty()) return !path.empty();
  return path.size() > ancestor.size() + 1 && path[ancestor.size()] == '\\' &&
         SameName(path.substr(0, ancestor.size()), ancestor);
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Pure ASCII skips conversion because it reads the same in CP932 and UTF-8. Otherwise the cp932
// conversion decides success.
bool ToHive(std::string_view cp932_text, std::string* utf8) {
  if (IsAscii(cp932_text)) {
    utf8->assign(cp932_text);
    return true;
  }
  return cp932::ToUtf8(cp932_text, utf8);
}

bool FromHive(std::string_view utf8, std::string* cp932_text) {
  if (IsAscii(utf8)) {
    cp932_text->assign(utf8);
    return true;
  }
  return cp932::FromUtf8(utf8, cp932_text);
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Normalises a key path (UTF-8): strips leading and trailing "\", refuses empty
// components and control characters.
bool NormalizeKeyPath(std::string_view path, std::string* normalized) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  // Once the ends are stripped, an inner double backslash means an empty component. A path of only
  // backslashes becomes the empty root path, which is accepted here and refused by callers that
  // need a real key.
  if (HasControl(path) || path.find("\\\\") != std::string_view::npos) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  normalized->assign(path);
  return true;
}

// Key path of the interface (CP932) as a hive path.
bool KeyArgument(std::string_view cp932_key, std::string* path) {
  std::string utf8;
  if (!ToHive(cp932_key, &utf8)) return false;
  return NormalizeKeyPath(utf8, path);
}

bool ValueArgument(std::string_view cp932_name, std::string* name) {
  if (cp932_name.find('\0') != std::string_view::npos) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  return ToHive(cp932_name, name);
}

// ---- Parsing ----

std::string_view Trim(std::string_view text) {
  // A leading CR is kept but a trailing CR is removed, which strips the CR left by CRLF line ends.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads a quoted string starting at text[*pos] == '"'; on success *pos is after the
// closing quote.
bool ParseQuoted(std::string_view text, size_t* pos, std::string* out) {
  // Decodes the escapes backslash, quote, n, r and t, and keeps any other backslash pair as
  // written, so "a\qb" yields a\qb. A closing quote is required: text that ends first fails,
  // including text ending in a lone backslash.
  out->clear();
  size_t i = *pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      switch (next) {
        case '\\':
        case '"':
          out->push_back(next);
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        default:
          out->push_back('\\');
          out->push_back(next);
          break;
      }
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

bool ParseHex32(std::string_view text, uint32_t* number) {
  // At most eight hex digits, so the shifted result fits 32 bits. "ff" gives 255, and an empty or
  // longer text fails.
  if (text.empty() || text.size() > 8) return false;
  uint32_t result = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    result = (result << 4) | digit;
  }
  *number = result;
  return true;
}

// One value line; false for anything malformed.
bool ParseValueLine(std::string_view line, Value* value) {
  size_t pos = 0;
  // Callers pass only trimmed, non-empty lines starting with '@' or '"', so line[0] exists. '@' is
  // the unnamed value, stored with an empty name.
  if (line[0] == '@') {
    value->name.clear();
    pos = 1;
  } else if (!ParseQuoted(line, &pos, &value->name)) {
    return false;
  }
  std::string_view rest = Trim(line.substr(pos));
  if (rest.empty() || rest.front() != '=') return false;
  rest = Trim(rest.substr(1));
  if (!rest.empty() && rest.front() == '"') {
    size_t end = 0;
    if (!ParseQuoted(rest, &end, &value->text)) return false;
    // Anything other than blanks after the closing quote makes the line malformed.
    if (!Trim(rest.substr(end)).empty()) return false;
    value->type = RegistryValueType::kText;
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  // The prefix matches in any case and needs at least one digit after it: "DWORD:0000001f" gives
  // 31.
  if (rest.size() > kDword.size() && SameName(rest.substr(0, kDword.size()), kDword)) {
    if (!ParseHex32(rest.substr(kDword.size()), &value->dword)) return false;
    value->type = RegistryValueType::kDword;
    return true;
  }
  return false;
}

Key* FindKey(Hive& hive, std::string_view path) {
  for (Key& key : hive.keys) {
    if (SameName(key.path, path)) return &key;
  }
  return nullptr;
}

Value* FindValue(Key& key, std::string_view name) {
  for (Value& value : key.values) {
    if (SameName(value.name, name)) return &value;
  }
  return nullptr;
}

// Replacing a value keeps the spelling of its stored name. Setting "PORT" where "Port" exists
// overwrites type, text and number, but the name stays "Port".
void SetValue(Key& key, Value value) {
  if (Value* existing = FindValue(key, value.name)) {
    std::string kept_name = std::move(existing->name);
    *existing = std::move(value);
    existing->name = std::move(kept_name);
  } else {
    key.values.push_back(std::move(value));
  }
}

// Section header text without brackets -> key path; false for a malformed header.
bool SectionPath(std::string_view inner, std::string* path) {
  inner = Trim(inner);
  // The root is stripped only when a backslash or the end follows it, so "HKLM\Software" gives
  // "Software" while "HKLMX" stays a key named HKLMX.
  for (std::string_view root : {kRootLong, kRootShort}) {
    if (inner.size() >= root.size() && SameName(inner.substr(0, root.size()), root) &&
        (inner.size() == root.size() || inner[root.size()] == '\\')) {
      inner.remove_prefix(root.size());
      break;
    }
  }
  // NormalizeKeyPath sets the last error on refusal, and a malformed section in the file must not
  // change the error state a caller sees.
  uint32_t saved = LastSystemError();
  bool ok = NormalizeKeyPath(inner, path);
  SetLastSystemError(saved);
  return ok;
}

Hive ParseHive(std::string_view content) {
  Hive hive;
  Key* current = nullptr;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = Trim(content.substr(start, end - start));
    start = end + 1;
    // Lines starting with ';' are comments. The header and any other unrecognised line fall
    // through to the value check below and are skipped there.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Cleared first so that lines under a malformed or root-only section are not added to the
      // previous key.
      current = nullptr;
      std::string path;
      if (line.back() != ']' || line.size() < 2 ||
          !SectionPath(line.substr(1, line.size() - 2), &path) || path.empty()) {
        continue;  // a malformed section: its values are skipped with it
      }
      // A key repeated in several sections merges into its first entry, with later values
      // replacing earlier ones through SetValue.
      current = FindKey(hive, path);
      if (current == nullptr) {
        // The push may move existing keys, but current is taken from back() right after it and no
        // older pointer is used again.
        hive.keys.push_back(Key{std::move(path), {}});
        current = &hive.keys.back();
      }
      continue;
    }
    if (current == nullptr || (line.front() != '"' && line.front() != '@')) continue;
    Value value;
    if (ParseValueLine(line, &value)) SetValue(*current, std::move(value));
  }
  return hive;
}

// The value `name` of key `path` straight from the hive text, without building the
// whole hive: what ParseHive would hold for it (sections of the same key merge, the
// last line of a value wins). Readers call this on every settings getter.
std::optional<Value> FindInHiveText(std::string_view content, std::string_view path,
                                    std::string_view name) {
  std::optional<Value> found;
  bool inside = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = Trim(content.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      std::string section;
      // This is the same test ParseHive applies, so a malformed section ends the match exactly as
      // it ends ParseHive's current key.
      inside = line.back() == ']' && line.size() >= 2 &&
               SectionPath(line.substr(1, line.size() - 2), &section) &&
               !section.empty() && SameName(section, path);
      continue;
    }
    if (!inside || (line.front() != '"' && line.front() != '@')) continue;
    Value value;
    // There is no break: a later line for the same value, in this section or a later one of the
    // same key, replaces the earlier find.
    if (ParseValueLine(line, &value) && SameName(value.name, name))
      found = std::move(value);
  }
  return found;
}

// ---- Writing ----

void AppendQuoted(std::string* out, std::string_view text) {
  // Inverse of ParseQuoted for backslash, quote, newline and CR. A tab is written as itself and
  // reads back unchanged inside the quotes.
  out->push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        out->push_back(c);
        break;
    }
  }
  out->push_back('"');
}

std::string FormatHive(const Hive& hive) {
  std::string out = kHeader;
  out += "\n\n";
  for (const Key& key : hive.keys) {
    out += "[";
    out += kRootLong;
    out += "\\";
    out += key.path;
    out += "]\n";
    for (const Value& value : key.values) {
      if (value.name.empty()) {
        out += "@";
      } else {
        AppendQuoted(&out, value.name);
      }
      out += "=";
      if (value.type == RegistryValueType::kText) {
        AppendQuoted(&out, value.text);
      } else {
        char number[16];
        // Writes eight lowercase hex digits, so 255 becomes dword:000000ff, which ParseHex32 reads
        // back. The 16-byte buffer holds the 14 characters and the terminator.
        std::snprintf(number, sizeof(number), "dword:%08x", value.dword);
        out += number;
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// ---- File access ----

// Reads the hive; a missing hive is empty.
bool LoadHive(const std::string& folder, Hive* hive) {
  std::string path = folder + "/" + kHiveFileName;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as an empty hive; any other open error is reported.
    if (errno == ENOENT) {
      hive->keys.clear();
      return true;
    }
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  std::string content;
  bool ok = ReadToEnd(fd, &content);
  close(fd);
  if (!ok) return false;
  *hive = ParseHive(content);
  return true;
}

// Reads the current hive text; a missing hive is empty. Reads are frequent (every
// pipe open over the network asks three values) and the hive rarely changes.
bool ReadHiveText(std::shared_ptr<const std::string>* content) {
  // A plain static: the client library is loaded and unloaded by the programs that
  // use it, and a cache left on the heap would be lost at each unloading.
  static SettledFileCache cache;
  // RegistrySnapshot keeps the shared text, so every getter on one snapshot reads the same hive
  // content.
  return cache.ReadShared(FacilityLocation(Facility::kRegistry) + "/" + kHiveFileName,
                          content);
}

// The value of one key in `content` (null: the hive could not be read, with
// `read_error`), with last error 2 when it is missing.
std::optional<Value> ReadValue(const std::shared_ptr<const std::string>& content,
                               uint32_t read_error, std::string_view key,
                               std::string_view value) {
  std::string path, name;
  // Arguments are checked before the content, so a bad key or name reports its own error even when
  // the hive could not be read.
  if (!KeyArgument(key, &path) || !ValueArgument(value, &name)) return std::nullopt;
  if (content == nullptr) {
    SetLastSystemError(read_error);
    return std::nullopt;
  }
  std::optional<Value> found = FindInHiveText(*content, path, name);
  if (!found) SetLastSystemError(kErrorFileNotFound);
  return found;
}

bool LoadCurrentHive(Hive* hive) {
  return LoadHive(FacilityPath(Facility::kRegistry), hive);
}

// Writes `content` as the new hive: temporary file, fsync, rename, fsync of the
// folder. The caller holds the writer lock.
bool StoreHive(const std::string& folder, const std::string& content) {
  std::string temp = folder + "/" + kTempFileName;
  std::string path = folder + "/" + kHiveFileName;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  if (!CommitReplacement(fd, temp, path, content)) return false;
  // Syncing the folder makes the rename durable. A folder that cannot be opened is skipped because
  // the new hive is already in place.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Runs one change of the hive under the exclusive writer lock. `change` returns
// false (with the last error set) to leave the hive untouched.
template <typename Change>
bool ModifyHive(Change&& change) {
  std::string folder = FacilityPath(Facility::kRegistry);
  std::string lock_path = folder + "/" + kLockFileName;
  // The lock file is created on first use and kept apart from the hive, so the hive can be
  // replaced while the lock stays held.
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    SetLastSystemErrorFromErrno(errno);
    return false;
  }
  // Blocks until every other writer has released the lock; an interrupted wait is retried.
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastSystemErrorFromErrno(errno);
      close(lock);
      return false;
    }
  }
  Hive hive;
  // Loading inside the lock makes each change start from the latest stored hive. If change
  // refuses, StoreHive is never reached and the file stays as it was.
  bool ok =
      LoadHive(folder, &hive) && change(hive) && StoreHive(folder, FormatHive(hive));
  // Closing the only descriptor of the lock file drops the flock, whatever the result.
  close(lock);  // releases the lock
  return ok;
}

// Creates `path` and its parents in `hive`; returns the key.
Key& EnsureKey(Hive& hive, const std::string& path) {
  // Every prefix is ensured in order: for "A\B\C" the keys A, A\B and A\B\C are appended when
  // missing, so new parents are written before their children.
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('\\', pos);
    std::string prefix = path.substr(0, slash);
    if (FindKey(hive, prefix) == nullptr) hive.keys.push_back(Key{prefix, {}});
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // Looked up again after the loop because push_back may have moved earlier keys. The key was just
  // ensured, so the pointer is never null.
  return *FindKey(hive, path);
}

bool KeyExistsIn(const Hive& hive, std::string_view path) {
  // The root always exists. Any other key exists when it is stored itself or implied by a stored
  // descendant.
  if (path.empty()) return true;
  for (const Key& key : hive.keys) {
    if (SameName(key.path, path) || IsBelow(key.path, path)) return true;
  }
  return false;
}

bool SetValueOf(std::string_view key, std::string_view name, Value value) {
  std::string path;
  if (!KeyArgument(key, &path) || !ValueArgument(name, &value.name)) return false;
  // Values cannot sit at the root. FormatHive would write that section as "[HKEY_LOCAL_MACHINE\]",
  // which ParseHive reads as the root and skips.
  if (path.empty()) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  return ModifyHive([&](Hive& hive) {
    SetValue(EnsureKey(hive, path), std::move(value));
    return true;
  });
}

}  // namespace

std::string RegistryHivePath() {
  return FacilityPath(Facility::kRegistry) + "/" + kHiveFileName;
}

RegistrySnapshot RegistrySnapshot::Current() {
  RegistrySnapshot snapshot;
  // On failure the snapshot keeps no text and remembers the error, which each getter then reports
  // through ReadValue.
  if (!ReadHiveText(&snapshot.content_)) {
    snapshot.content_.reset();
    snapshot.error_ = LastSystemError();
  }
  return snapshot;
}

std::optional<std::string> RegistrySnapshot::GetText(std::string_view key,
                                                     std::string_view value) const {
  std::optional<Value> found = ReadValue(content_, error_, key, value);
  if (!found) return std::nullopt;
  // A value of the other type is reported as invalid data rather than converted.
  if (found->type != RegistryValueType::kText) {
    SetLastSystemError(kErrorInvalidData);
    return std::nullopt;
  }
  std::string text;
  // Converts back to CP932 and fails for a text with no CP932 form.
  if (!FromHive(found->text, &text)) return std::nullopt;
  return text;
}

std::optional<uint32_t> RegistrySnapshot::GetDword(std::string_view key,
                                                   std::string_view value) const {
  std::optional<Value> found = ReadValue(content_, error_, key, value);
  if (!found) return std::nullopt;
  if (found->type != RegistryValueType::kDword) {
    SetLastSystemError(kErrorInvalidData);
    return std::nullopt;
  }
  return found->dword;
}

std::optional<std::string> RegistryGetText(std::string_view key, std::string_view value) {
  // Each call takes a new snapshot, so several values read this way may come from different hive
  // states.
  return RegistrySnapshot::Current().GetText(key, value);
}

std::optional<uint32_t> RegistryGetDword(std::string_view key, std::string_view value) {
  return RegistrySnapshot::Current().GetDword(key, value);
}

bool RegistryKeyExists(std::string_view key) {
  std::string path;
  Hive hive;
  // Reads the whole hive without the writer lock. A missing hive has no stored keys, so only the
  // root exists.
  if (!KeyArgument(key, &path) || !LoadCurrentHive(&hive)) return false;
  if (!KeyExistsIn(hive, path)) {
    SetLastSystemError(kErrorFileNotFound);
    return false;
  }
  return true;
}

bool RegistryCreateKey(std::string_view key) {
  std::string path;
  if (!KeyArgument(key, &path)) return false;
  // An empty path, from "" or backslashes only, names the root and needs no write.
  if (path.empty()) return true;  // the root always exists
  return ModifyHive([&](Hive& hive) {
    EnsureKey(hive, path);
    return true;
  });
}

bool RegistrySetText(std::string_view key, std::string_view value,
                     std::string_view text) {
  Value entry;
  entry.type = RegistryValueType::kText;
  if (text.find('\0') != std::string_view::npos) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  if (!ToHive(text, &entry.text)) return false;
  return SetValueOf(key, value, std::move(entry));
}

bool RegistrySetDword(std::string_view key, std::string_view value, uint32_t number) {
  Value entry;
  entry.type = RegistryValueType::kDword;
  entry.dword = number;
  return SetValueOf(key, value, std::move(entry));
}

bool RegistryDeleteValue(std::string_view key, std::string_view value) {
  std::string path, name;
  if (!KeyArgument(key, &path) || !ValueArgument(value, &name)) return false;
  return ModifyHive([&](Hive& hive) {
    Key* found = FindKey(hive, path);
    // A missing key or value refuses the change, so the hive file is not rewritten.
    if (found == nullptr || FindValue(*found, name) == nullptr) {
      SetLastSystemError(kErrorFileNotFound);
      return false;
    }
    // Removes every case-insensitive match, although SetValue keeps at most one per name.
    std::erase_if(found->values, [&](const Value& v) { return SameName(v.name, name); });
    return true;
  });
}

bool RegistryDeleteKeyTree(std::string_view key) {
  std::string path;
  if (!KeyArgument(key, &path)) return false;
  if (path.empty()) {
    SetLastSystemError(kErrorInvalidParameter);
    return false;
  }
  return ModifyHive([&](Hive& hive) {
    // Removes the key and every stored descendant. An implied key counts as found when it has
    // descendants.
    size_t removed = std::erase_if(hive.keys, [&](const Key& k) {
      return SameName(k.path, path) || IsBelow(k.path, path);
    });
    if (removed == 0) {
      SetLastSystemError(kErrorFileNotFound);
      return false;
    }
    return true;
  });
}

std::optional<RegistryKeyListing> RegistryEnumerate(std::string_view key) {
  std::string path;
  Hive hive;
  if (!KeyArgument(key, &path) || !LoadCurrentHive(&hive)) return std::nullopt;
  if (!KeyExistsIn(hive, path)) {
    SetLastSystemError(kErrorFileNotFound);
    return std::nullopt;
  }
  RegistryKeyListing listing;
  std::vector<std::string> seen;  // UTF-8 subkey names already listed
  // Skips the key's own path and its backslash: with path "A", the stored key "A\B\C" gives rest
  // "B\C" and child "B".
  size_t skip = path.empty() ? 0 : path.size() + 1;
  for (const Key& k : hive.keys) {
    if (!IsBelow(k.path, path)) continue;
    std::string_view rest = std::string_view(k.path).substr(skip);
    std::string_view child = rest.substr(0, rest.find('\\'));
    bool known = false;
    // Several descendants can share one child, and implied children appear only through them, so
    // names already listed in any ASCII case are skipped.
    for (const std::string& name : seen) known = known || SameName(name, child);
    if (known) continue;
    seen.emplace_back(child);
    std::string name;
    // A subkey name with no CP932 form is left out of the listing.
    if (FromHive(child, &name)) listing.subkeys.push_back(std::move(name));
  }
  if (Key* own = FindKey(hive, path)) {
    for (const Value& v : own->values) {
      RegistryValue out;
      out.type = v.type;
      out.dword = v.dword;
      // Values whose name or text has no CP932 form are left out too. An implied key, having no
      // stored entry, lists no values.
      if (!FromHive(v.name, &out.name)) continue;
      if (v.type == RegistryValueType::kText && !FromHive(v.text, &out.text)) continue;
      listing.values.push_back(std::move(out));
    }
  }
  return listing;
}

}  // namespace orv::platform
