// CP932 forms of the agent's fixed Japanese texts.
//
// Sources hold texts as UTF-8 literals; Sjis converts one to the CP932 bytes the rest
// of the program works with. Every literal of the program converts, so the result is
// never empty for a non-empty literal. Texts with placeholders are filled by
// FormatMessageText (common/message_format.h).
#ifndef ORVALLINE_LOCAL_JP_TEXT_H_
#define ORVALLINE_LOCAL_JP_TEXT_H_

#include <string>
#include <string_view>

#include "platform/cp932.h"

namespace orv::local {

inline std::string Sjis(std::string_view utf8_literal) {
  return cp932::FromUtf8(utf8_literal);
}

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_JP_TEXT_H_
