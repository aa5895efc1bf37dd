// Private profile strings: Windows-style INI files in CP932.
//
// A file is a list of sections "[name]" holding lines "key=value". Section names and
// keys are compared without regard to ASCII letter case (multibyte-aware); blanks
// around names, keys and values are dropped, and a value enclosed in a pair of double
// or single quotes loses the quotes. Lines starting with ";" and lines that are
// neither a section nor "key=value" are kept when the file is rewritten but read as
// nothing. When a section name appears twice, only its first section is read and
// changed. Readers accept "\r\n" and "\n" line ends; writers end lines with "\n".
//
// Two ways in: ProfileDocument holds a whole file in memory (one parse, any number of
// reads and changes, one write), and the free functions below read or change one
// value per call, each reading the file anew (and each writer rewriting it whole).
// Code that touches many values of one file uses a document.
//
// Paths are CP932 native paths. Writers replace the file through a temporary file
// in the same folder, flushed to disk, and a rename, so a failed write leaves the old
// file as it was.
//
// Thread safety: the free functions may be called from any thread; two writers of one
// file at the same time are the caller's business (each write is whole, but one of
// them wins). A ProfileDocument has no lock: const calls may run side by side, a
// change needs the only reference.
// Failure: writers return false and set the thread's last system error.
#ifndef ORVALLINE_PLATFORM_PROFILE_H_
#define ORVALLINE_PLATFORM_PROFILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv::platform {

// The content of one profile file. Every line is kept as it stands, so a document
// that is loaded, changed and saved differs from the file only where it was changed.
// Lookups of sections and keys take constant time on average, so building or reading
// a file of n values costs O(n).
class ProfileDocument {
 public:
  ProfileDocument();  // empty
  ~ProfileDocument();
  ProfileDocument(const ProfileDocument&);
  ProfileDocument& operator=(const ProfileDocument&);
  ProfileDocument(ProfileDocument&&) noexcept;
  ProfileDocument& operator=(ProfileDocument&&) noexcept;

  // Replaces the content with that of `file`; a missing file gives an empty document.
  // False with the system error when the path is empty or does not convert, or the
  // file cannot be read; the document is then empty.
  bool Load(std::string_view file);
  // Replaces the content with the lines of `content` (the text of a file).
  void Parse(std::string_view content);
  // The text Save writes: every line followed by "\n".
  std::string Text() const;
  // Writes Text() to `file` through a temporary file beside it (flushed to disk) and
  // a rename; an existing file keeps its permission bits. On failure (false, system
  // error) the old file is untouched and no temporary file is left.
  bool Save(std::string_view file) const;

  // The value of `key` in the first section named `section`, else `default_text`,
  // cut as a buffer of `buffer_size` bytes would hold it: a text longer than
  // buffer_size - 1 bytes is cut to that length (never inside a double-byte
  // character) and *truncated, when given, is set. buffer_size 0 gives "".
  std::string Get(std::string_view section, std::string_view key,
                  std::string_view default_text, size_t buffer_size,
                  bool* truncated = nullptr) const;

  // Sets `key` in `section`, both created when missing: a new section goes at the end
  // after a blank line, a new key after the last key of its section; a changed key
  // keeps its spelling and place, and later lines of the same key in that section go.
  // std::nullopt deletes every line of the key in that section. Refused (false, 87,
  // document unchanged) when the section or key is blank or holds a line end or NUL,
  // the section holds "]", the key holds "=" or starts with "[" or ";", either of them
  // ends in half a double-byte character, or the value holds a line end or NUL.
  bool Set(std::string_view section, std::string_view key,
           std::optional<std::string_view> value);

  // Deletes every section of that name with all its lines; a missing section is no
  // change.
  void DeleteSection(std::string_view section);

  // Section names in file order (each name once, first spelling).
  std::vector<std::string> SectionNames() const;
  // Keys of the first section of that name in file order (each key once, first
  // spelling); empty for a missing section.
  std::vector<std::string> Keys(std::string_view section) const;

  // True when Set or DeleteSection changed the content since construction or the
  // last Load or Parse.
  bool modified() const { return modified_; }

 private:
  struct Block;  // one section with its lines; defined with the parser

  const Block* FindBlock(std::string_view section) const;
  // True when the last line is not blank, so a new section needs a blank line first.
  bool EndsInText() const;
  void IndexSections();

  // blocks_[0] holds the lines before the first section header (often none); every
  // further block is one section header with the lines that follow it.
  std::vector<Block> blocks_;
  // Upper-cased section name -> index of its first block.
  std::unordered_map<std::string, size_t> first_block_;
  bool modified_ = false;
};

// The value of `key` in `section`, else `default_text`, read into a buffer of
// `buffer_size` bytes: a text longer than buffer_size - 1 bytes is cut to that length
// (never inside a double-byte character) and *truncated, when given, is set. A
// missing or unreadable file reads as empty. buffer_size 0 gives the empty text.
// Leaves the last system error as it was.
std::string GetProfileText(std::string_view file, std::string_view section,
                           std::string_view key, std::string_view default_text,
                           size_t buffer_size, bool* truncated = nullptr);

// Sets `key` in `section` (both created when missing; the file too). A value of
// std::nullopt deletes the key. Refused (87, file untouched) on the grounds on which
// ProfileDocument::Set refuses. A call that changes nothing (deleting a key that is
// not there) leaves the file alone and creates none.
bool WriteProfileText(std::string_view file, std::string_view section,
                      std::string_view key, std::optional<std::string_view> value);

// The number a profile integer read gives for the value `text`: its leading decimal
// digits (after blanks), taken modulo 2^32; 0 when it does not begin with a digit.
// "12abc" reads as 12, "x12" and "-1" as 0.
uint32_t ProfileNumber(std::string_view text);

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
