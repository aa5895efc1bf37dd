// The monitor's texts: CP932 byte strings (plain C++; the QString side is
// common/qt/qt_text.h).
//
// Sources hold texts as UTF-8 literals; Sjis converts one to CP932. FormatText fills
// the first "%s" of a CP932 format. All functions are pure and reentrant.
#ifndef ORVALLINE_MONITOR_CORE_TEXT_H_
#define ORVALLINE_MONITOR_CORE_TEXT_H_

#include <string>
#include <string_view>

#include "platform/cp932.h"

namespace orv::monitor {

inline std::string Sjis(std::string_view utf8_literal) {
  return cp932::FromUtf8(utf8_literal);
}

// Replaces the first "%s" of `format` (found on a character boundary) by `value`.
std::string FormatText(std::string_view format, std::string_view value);

// Drops blanks (space, tab, CR, LF) at both ends.
std::string TrimBlanks(std::string_view text);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_TEXT_H_
