// Conversion between the programs' CP932 texts and the QString of Qt. Header only:
// needs QtCore, nothing more.
#ifndef ORVALLINE_COMMON_QT_QT_TEXT_H_
#define ORVALLINE_COMMON_QT_QT_TEXT_H_

#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cp932.h"

namespace orv {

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

}  // namespace orv

#endif  // ORVALLINE_COMMON_QT_QT_TEXT_H_
