// Shift-JIS (code page 932) text: the narrow text of every field, file and message of
// the system. Texts are std::string / std::string_view holding CP932 bytes.
//
// All scans step over the trail byte of a double-byte character: lead bytes are
// 0x81-0x9F and 0xE0-0xFC, and the byte after a lead byte is never taken for a NUL, a
// separator or a letter. Case-insensitive comparison folds ASCII letters of
// single-byte characters only.
//
// Thread safety: every function is reentrant. Failures set the thread's last system
// error (platform/system_error.h).
#ifndef ORVALLINE_PLATFORM_CP932_H_
#define ORVALLINE_PLATFORM_CP932_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::cp932 {

inline bool IsLeadByte(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Length of the text in a fixed-width, NUL-padded field of `size` bytes: the offset of
// the first NUL that is not the trail byte of a double-byte character. Empty when the
// field holds no such NUL (an unterminated text, which receivers drop).
std::optional<size_t> TerminatedLength(const void* field, size_t size);

// The text of a fixed field (see TerminatedLength); empty optional when unterminated.
std::optional<std::string> ReadField(const void* field, size_t size);

// Writes `text` into a field of `size` bytes and zero-fills the rest. Fails (false,
// last error 87, field zero-filled) when the text needs more than size - 1 bytes.
bool WriteField(void* field, size_t size, std::string_view text);

// Conversion at the edges of the program. On failure the output is left empty, the
// function returns false and the last error is 1113 (no translation).
bool ToUtf8(std::string_view cp932_text, std::string* utf8);
bool FromUtf8(std::string_view utf8_text, std::string* cp932);
// Convenience forms for texts known to convert (literals of the program); a text that
// does not convert gives the empty text.
std::string ToUtf8(std::string_view cp932_text);
std::string FromUtf8(std::string_view utf8_text);

// One definition of "the same name", for every name the system compares or hashes
// (workstations, application systems, files, profile sections and keys): ASCII
// letters of single-byte characters fold to upper case, double-byte characters
// compare byte for byte. Two names are the same exactly when their NameKey forms are
// equal; NameHash hashes that form, so hashed containers and comparisons agree.
std::string NameKey(std::string_view name);
bool SameName(std::string_view a, std::string_view b);
// Functors for containers keyed by names (they also look up by std::string_view).
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const;
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b); }
};

// Case-insensitive three-way comparison (<0, 0, >0), multibyte-aware; 0 exactly for
// the same name.
int CompareNoCase(std::string_view a, std::string_view b);
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return SameName(a, b);
}

// Offset of the first case-insensitive occurrence of `needle` that starts on a
// character boundary, or npos. An empty needle is found at 0.
size_t FindNoCase(std::string_view haystack, std::string_view needle);

// Offset of the first / last occurrence of the single-byte character `c` on a
// character boundary, or npos.
size_t FindChar(std::string_view text, char c, size_t from = 0);
size_t FindLastChar(std::string_view text, char c);
// Offset of the last "/" or "\" on a character boundary, or npos.
size_t FindLastSeparator(std::string_view text);

// ASCII letters of single-byte characters upper-cased; double-byte characters kept.
// The same as NameKey.
std::string ToUpperAscii(std::string_view text);

// The final name of a path as a plain file name: the part after the last "/" or "\".
// Empty optional (last error 123) when that part is empty, "." or "..". Used for every
// file name that comes from a peer or a hand-edited file.
std::optional<std::string> PlainFileName(std::string_view path);

// True when `text` is a plain file name already (PlainFileName(text) == text).
bool IsPlainFileName(std::string_view text);

}  // namespace orv::cp932

#endif  // ORVALLINE_PLATFORM_CP932_H_
