#include "common/version.h"

#include <array>

namespace orv {
namespace {

bool IsX(std::string_view part) { return part == "X" || part == "x"; }

bool IsDigits(std::string_view part) {
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A valid part is empty, digits only, or X.
bool IsValidPart(std::string_view part) { return IsX(part) || IsDigits(part); }

// The value of a valid part: X is 65535, empty is 0, digits keep the low 16 bits of
// their decimal value (so arbitrarily long digit runs cannot overflow).
uint16_t PartValue(std::string_view part) {
  if (IsX(part)) return kVersionPartX;
  uint32_t value = 0;
  for (char c : part) value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFF;
  return static_cast<uint16_t>(value);
}

// Takes the text up to the next "." (or all of it) from *rest; returns whether a
// "." was found (and consumed).
bool TakeUpToDot(std::string_view* rest, std::string_view* part) {
  size_t dot = rest->find('.');
  if (dot == std::string_view::npos) {
    *part = *rest;
    *rest = {};
    return false;
  }
  *part = rest->substr(0, dot);
  *rest = rest->substr(dot + 1);
  return true;
}

std::string PartText(uint16_t part) {
  return part == kVersionPartX ? std::string("X") : std::to_string(part);
}

}  // namespace

VersionNumber MakeVersion(uint16_t part1, uint16_t part2, uint16_t part3,
                          uint16_t part4) {
  return {static_cast<uint32_t>(part1) << 16 | part2,
          static_cast<uint32_t>(part3) << 16 | part4};
}

uint16_t VersionPart(const VersionNumber& version, int index) {
  switch (index) {
    case 1:
      return static_cast<uint16_t>(version.versionHigh >> 16);
    case 2:
      return static_cast<uint16_t>(version.versionHigh & 0xFFFF);
    case 3:
      return static_cast<uint16_t>(version.versionLow >> 16);
    case 4:
      return static_cast<uint16_t>(version.versionLow & 0xFFFF);
    default:
      return 0;
  }
}

bool ParseVersion(std::string_view text, VersionNumber* version) {
  std::array<std::string_view, 4> parts{};
  std::string_view rest = text;
  if (!TakeUpToDot(&rest, &parts[0])) {
    // No dot: the whole text is part 1.
  } else if (rest.find('.') == std::string_view::npos) {
    // Compact style: one character per part, the fourth and further ignored.
    for (size_t i = 0; i < 3 && i < rest.size(); ++i) parts[i + 1] = rest.substr(i, 1);
  } else {
    // Dotted style: a fifth and further parts are ignored.
    if (TakeUpToDot(&rest, &parts[1]) && TakeUpToDot(&rest, &parts[2])) {
      TakeUpToDot(&rest, &parts[3]);
    }
  }

  bool valid = !parts[0].empty();
  for (std::string_view part : parts) valid = valid && IsValidPart(part);
  VersionNumber parsed;
  if (valid) {
    parsed = MakeVersion(PartValue(parts[0]), PartValue(parts[1]), PartValue(parts[2]),
                         PartValue(parts[3]));
  }
  if (version != nullptr) *version = parsed;
  return valid;
}

VersionNumber ParseVersionOrZero(std::string_view text) {
  VersionNumber version;
  ParseVersion(text, &version);
  return version;
}

std::string FormatVersion(const VersionNumber& version, int notation, int division) {
  if (division < 1 || division > 4) return {};
  if (notation != kNotationCompact && notation != kNotationDotted) return {};
  std::string text = PartText(VersionPart(version, 1));
  for (int i = 2; i <= division; ++i) {
    if (i == 2 || notation == kNotationDotted) text += '.';
    text += PartText(VersionPart(version, i));
  }
  return text;
}

int CompareVersion(const VersionNumber& a, const VersionNumber& b) {
  if (a.versionHigh != b.versionHigh) return a.versionHigh < b.versionHigh ? -1 : 1;
  if (a.versionLow != b.versionLow) return a.versionLow < b.versionLow ? -1 : 1;
  return 0;
}

int CompareVersionTexts(std::string_view a, std::string_view b) {
  return CompareVersion(ParseVersionOrZero(a), ParseVersionOrZero(b));
}

}  // namespace orv
