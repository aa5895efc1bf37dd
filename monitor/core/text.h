// The monitor's texts: CP932 byte strings inside, QString at the widgets.
//
// Sources hold texts as UTF-8 literals; Sjis converts one to CP932. FormatText fills
// the first "%s" of a CP932 format. All functions are pure and reentrant.
#ifndef ORVALLINE_MONITOR_CORE_TEXT_H_
#define ORVALLINE_MONITOR_CORE_TEXT_H_

#include <QString>
#include <optional>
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

// A text that does not convert shows as the empty text.
inline QString ToQString(std::string_view cp932_text) {
  return QString::fromStdString(cp932::ToUtf8(cp932_text));
}

// nullopt when the text has characters outside CP932.
inline std::optional<std::string> FromQString(const QString& text) {
  std::string cp932_text;
  if (!cp932::FromUtf8(text.toStdString(), &cp932_text)) return std::nullopt;
  return cp932_text;
}

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_TEXT_H_
