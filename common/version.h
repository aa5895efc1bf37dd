// Version numbers: four 16-bit parts in two 32-bit words, their text forms and
// their order.
//
// A part value of 65535 stands for "X" (a part that is not fixed). A text that does
// not parse stands for version 0, 0. All functions are pure and callable from any
// thread.
#ifndef ORVALLINE_COMMON_VERSION_H_
#define ORVALLINE_COMMON_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Always sent and stored in this order: versionHigh = part 1 << 16 | part 2,
// versionLow = part 3 << 16 | part 4.
struct VersionNumber {
  uint32_t versionHigh = 0;
  uint32_t versionLow = 0;
  friend bool operator==(const VersionNumber&, const VersionNumber&) = default;
};

inline constexpr uint16_t kVersionPartX = 65535;

// Notation: 1 = compact ("3.40": part 1, a dot, further parts as digits run
// together); 3 = dotted ("3.4.0.0"). Division: how many parts are shown, 1 to 4.
inline constexpr int kNotationCompact = 1;
inline constexpr int kNotationDotted = 3;
inline constexpr int kDefaultNotation = kNotationDotted;
inline constexpr int kDefaultDivision = 4;

// Builds a version from its parts.
VersionNumber MakeVersion(uint16_t part1, uint16_t part2, uint16_t part3, uint16_t part4);

// Part `index` (1 to 4) of `version`; 0 for any other index.
uint16_t VersionPart(const VersionNumber& version, int index);

// Parses "3.40" (compact) or "3.4.0.0" (dotted) style texts. Parts are decimal
// digits kept to their low 16 bits, "X"/"x" (65535) or empty (0). Compact style
// takes at most three characters after the dot; dotted style ignores a fifth and
// further parts. Returns false and sets *version to 0, 0 when the text is invalid
// (empty first part, a blank, a sign, any other letter). `version` may be null.
bool ParseVersion(std::string_view text, VersionNumber* version);

// The version parsed from `text`, or 0, 0 when it does not parse.
VersionNumber ParseVersionOrZero(std::string_view text);

// Formats `division` parts (1 to 4) in `notation` (1 or 3); "X" for 65535. Any
// other notation or division gives the empty text.
std::string FormatVersion(const VersionNumber& version, int notation, int division);

// -1 when a is older than b, 0 when equal, 1 when newer. Words compare as unsigned
// numbers, so "X" parts are the largest.
int CompareVersion(const VersionNumber& a, const VersionNumber& b);

// CompareVersion of two texts; a text that does not parse counts as 0, 0.
int CompareVersionTexts(std::string_view a, std::string_view b);

}  // namespace orv

#endif  // ORVALLINE_COMMON_VERSION_H_
