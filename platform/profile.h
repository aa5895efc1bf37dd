// Private profile strings: Windows-style INI files in CP932.
//
// A file is a list of sections "[name]" holding lines "key=value". Section names and
// keys are compared without regard to ASCII letter case (multibyte-aware); blanks
// around names, keys and values are dropped, and a value enclosed in a pair of double
// or single quotes loses the quotes. Lines starting with ";" and lines that are
// neither a section nor "key=value" are kept when the file is rewritten but read as
// nothing. Readers accept "\r\n" and "\n" line ends; writers end lines with "\n".
//
// Paths are CP932 native paths. Writers replace the file through a temporary file
// in the same folder and a rename, so a failed write leaves the old file as it was.
// Nothing is cached: every call reads the file anew.
//
// Thread safety: calls may come from any thread; two writers of one file at the same
// time are the caller's business (each write is whole, but one of them wins).
// Failure: writers return false and set the thread's last system error.
#ifndef ORVALLINE_PLATFORM_PROFILE_H_
#define ORVALLINE_PLATFORM_PROFILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// The value of `key` in `section`, else `default_text`, read into a buffer of
// `buffer_size` bytes: a text longer than buffer_size - 1 bytes is cut to that length
// (never inside a double-byte character) and *truncated, when given, is set. A
// missing file reads as empty. buffer_size 0 gives the empty text.
std::string GetProfileText(std::string_view file, std::string_view section,
                           std::string_view key, std::string_view default_text,
                           size_t buffer_size, bool* truncated = nullptr);

// Sets `key` in `section` (both created when missing; the file too). A value of
// std::nullopt deletes the key. A key or section containing "=", "[", "]", a line
// end or a NUL, or a value containing a line end, is refused (87).
bool WriteProfileText(std::string_view file, std::string_view section,
                      std::string_view key, std::optional<std::string_view> value);

// Deletes a section with all its keys. Deleting a section that does not exist
// succeeds.
bool DeleteProfileSection(std::string_view file, std::string_view section);

// Section names in file order (each name once, first spelling); empty for a missing
// file.
std::vector<std::string> GetProfileSectionNames(std::string_view file);

// Keys of a section in file order (each key once, first spelling).
std::vector<std::string> GetProfileKeys(std::string_view file, std::string_view section);

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_PROFILE_H_
