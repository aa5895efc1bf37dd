/*
 * Implements the CP932 helpers. Every scan walks the text one character at a time with CharLength
 * or IsLeadByte, so a trail byte is never tested as a NUL, a separator or a letter. Name
 * comparison, hashing, the folded key and the three-way comparison all fold only single-byte ASCII
 * letters, which keeps SameName, NameKey, NameHash and CompareNoCase in agreement. Conversion both
 * ways goes through one iconv helper that passes pure ASCII through untouched and reports each
 * failure as the thread's last system error.
 */
#include "platform/cp932.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/system_error.h"

namespace orv::cp932 {
namespace {

// Subtracting 32 maps 'a'-'z' onto 'A'-'Z'; every other byte, lead and trail bytes included, comes
// back unchanged.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Length of the character starting at `pos` (1 or 2; 1 for a lead byte at the end).
size_t CharLength(std::string_view text, size_t pos) {
  if (IsLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size())
    return 2;
  return 1;
}

// Converts between the iconv charset names `from` and `to`. `out` is cleared first, so on any
// failure the caller sees an empty text.
bool Convert(const char* to, const char* from, std::string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  // ASCII is the same in both encodings; most names of the system are ASCII.
  bool ascii = true;
  // Pure ASCII is copied as it is and never reaches iconv, so it cannot fail even when the
  // converter cannot be opened.
  for (char c : in) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out->assign(in);
    return true;
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    platform::SetLastSystemError(platform::kErrorNoUnicodeTranslation);
    return false;
  }
  // Starts at three output bytes per input byte plus slack. If iconv still reports E2BIG, the
  // buffer doubles and writing resumes at the offset already used, since resize may move the data.
  std::string result(in.size() * 3 + 8, '\0');
  char* in_ptr = const_cast<char*>(in.data());
  size_t in_left = in.size();
  char* out_ptr = result.data();
  size_t out_left = result.size();
  bool ok = true;
  while (in_left > 0) {
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // A return that is not an error loops again while input is left. Any error other than a full
    // buffer, such as an invalid or incomplete sequence, ends the conversion as failed.
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      size_t used = result.size() - out_left;
      result.resize(result.size() * 2);
      out_ptr = result.data() + used;
      out_left = result.size() - used;
      continue;
    }
    ok = false;
    break;
  }
  iconv_close(cd);
  if (!ok) {
    platform::SetLastSystemError(platform::kErrorNoUnicodeTranslation);
    return false;
  }
  // Trims the unused tail. For example, a 10-byte input gets a 38-byte buffer; if 25 bytes were
  // written, out_left is 13 and the result keeps 25.
  result.resize(result.size() - out_left);
  *out = std::move(result);
  return true;
}

}  // namespace

std::optional<size_t> TerminatedLength(const void* field, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(field);
  if (bytes == nullptr) return std::nullopt;
  size_t pos = 0;
  while (pos < size) {
    if (bytes[pos] == 0) return pos;
    // A lead byte skips its trail byte even when that byte is 0, so a field whose only NUL follows
    // a lead byte reads as unterminated. pos may step past size, which also ends the loop.
    pos += IsLeadByte(bytes[pos]) ? 2 : 1;
  }
  return std::nullopt;
}

std::optional<std::string> ReadField(const void* field, size_t size) {
  auto length = TerminatedLength(field, size);
  if (!length) return std::nullopt;
  return std::string(static_cast<const char*>(field), *length);
}

bool WriteField(void* field, size_t size, std::string_view text) {
  // Clearing first also supplies the terminating NUL and the zero padding for a text that fits.
  if (size > 0) std::memset(field, 0, size);
  // size - 1 is only evaluated after size == 0 has been ruled out, so it cannot wrap.
  if (size == 0 || text.size() > size - 1) {
    platform::SetLastSystemError(platform::kErrorInvalidParameter);
    return false;
  }
  std::memcpy(field, text.data(), text.size());
  return true;
}

bool ToUtf8(std::string_view cp932_text, std::string* utf8) {
  return Convert("UTF-8", "CP932", cp932_text, utf8);
}

bool FromUtf8(std::string_view utf8_text, std::string* cp932) {
  return Convert("CP932", "UTF-8", utf8_text, cp932);
}

std::string ToUtf8(std::string_view cp932_text) {
  std::string out;
  // The result of the checked form is ignored; on failure `out` was cleared, so the empty text
  // comes back.
  ToUtf8(cp932_text, &out);
  return out;
}

std::string FromUtf8(std::string_view utf8_text) {
  std::string out;
  FromUtf8(utf8_text, &out);
  return out;
}

std::string NameKey(std::string_view name) {
  std::string key(name);
  // Only the first byte of each character is folded. The loop steps by CharLength, so a trail byte
  // such as 'a' after 0x83 is kept as it is.
  for (size_t pos = 0; pos < key.size(); pos += CharLength(key, pos)) {
    key[pos] = FoldAscii(key[pos]);
  }
  return key;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folding never turns a byte into a lead byte or back, so equal folded bytes keep
  // both names on the same character boundaries.
  for (size_t pos = 0; pos < a.size();) {
    // Only a's character length is taken. If b has a lead byte where a has a single byte, the
    // folded compare fails, because folding never yields a lead byte. In the opposite case, the
    // two-byte compare fails on its first byte.
    const size_t length = CharLength(a, pos);
    if (length == 1) {
      if (FoldAscii(a[pos]) != FoldAscii(b[pos])) return false;
    } else if (a.compare(pos, length, b, pos, length) != 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

size_t NameHash::operator()(std::string_view name) const {
  // FNV-1a over the NameKey form, without building it.
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](char c) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  };
  for (size_t pos = 0; pos < name.size();) {
    const size_t length = CharLength(name, pos);
    // Mixes exactly the bytes NameKey would produce, so any two names SameName accepts hash alike.
    mix(length == 1 ? FoldAscii(name[pos]) : name[pos]);
    if (length == 2) mix(name[pos + 1]);
    pos += length;
  }
  return static_cast<size_t>(hash);
}

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = CharLength(a, i);
    size_t lb = CharLength(b, j);
    // Two single-byte characters compare by folded value. When either side is double-byte, the raw
    // pieces are compared as unsigned bytes: for example, "a" against 0x83 0x41 gives a negative
    // result because 0x61 is below 0x83.
    if (la == 1 && lb == 1) {
      auto ca = static_cast<unsigned char>(FoldAscii(a[i]));
      auto cb = static_cast<unsigned char>(FoldAscii(b[j]));
      if (ca != cb) return ca < cb ? -1 : 1;
    } else {
      int c = a.substr(i, la).compare(b.substr(j, lb));
      if (c != 0) return c < 0 ? -1 : 1;
    }
    i += la;
    j += lb;
  }
  // When one text is a prefix of the other in characters, the longer one sorts after.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

size_t FindNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  for (size_t pos = 0; pos < haystack.size(); pos += CharLength(haystack, pos)) {
    if (haystack.size() - pos < needle.size()) break;
    std::string_view window = haystack.substr(pos, needle.size());
    // The window must end on a character boundary of the haystack as well.
    size_t end = pos;
    while (end < pos + needle.size()) end += CharLength(haystack, end);
    // Stepping from pos by whole characters must land exactly on pos + needle.size(). Overshooting
    // means the window would end inside a double-byte character.
    if (end != pos + needle.size()) continue;
    if (CompareNoCase(window, needle) == 0) return pos;
  }
  return std::string_view::npos;
}

size_t FindChar(std::string_view text, char c, size_t from) {
  for (size_t pos = 0; pos < text.size(); pos += CharLength(text, pos)) {
    // Scanning starts at 0 rather than at `from` so the walk stays on character boundaries; `from`
    // only filters which hits count.
    if (pos >= from && text[pos] == c) return pos;
  }
  return std::string_view::npos;
}

size_t FindLastChar(std::string_view text, char c) {
  size_t found = std::string_view::npos;
  for (size_t pos = 0; pos < text.size(); pos += CharLength(text, pos)) {
    if (text[pos] == c) found = pos;
  }
  return found;
}

size_t FindLastSeparator(std::string_view text) {
  size_t found = std::string_view::npos;
  for (size_t pos = 0; pos < text.size(); pos += CharLength(text, pos)) {
    if (text[pos] == '/' || text[pos] == '\\') found = pos;
  }
  return found;
}

std::string ToUpperAscii(std::string_view text) { return NameKey(text); }

std::optional<std::string> PlainFileName(std::string_view path) {
  size_t sep = FindLastSeparator(path);
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // The empty case covers an empty path and a path ending in a separator, such as "dir/".
  if (name.empty() || name == "." || name == "..") {
    platform::SetLastSystemError(platform::kErrorInvalidName);
    return std::nullopt;
  }
  return std::string(name);
}

bool IsPlainFileName(std::string_view text) {
  auto plain = PlainFileName(text);
  // True only when nothing was stripped, that is, when the text had no separator and is itself a
  // valid name.
  return plain && *plain == text;
}

}  // namespace orv::cp932
