// CP932 forms of the agent's fixed Japanese texts.
//
// Sources hold texts as UTF-8 literals; Sjis converts one to the CP932 bytes the rest
// of the program works with. Every literal of the program converts, so the result is
// never empty for a non-empty literal.
#ifndef ORVALLINE_LOCAL_JP_TEXT_H_
#define ORVALLINE_LOCAL_JP_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp932.h"

namespace orv::local {

inline std::string Sjis(std::string_view utf8_literal) {
  return cp932::FromUtf8(utf8_literal);
}

// Replaces the first "%s" of `format` by `value` (CP932 texts; "%s" is ASCII, so it
// is never the trail byte of a double-byte character when found on a boundary).
std::string FormatText(std::string_view format, std::string_view value);
// Replaces the first "%lu" of `format` by the decimal `value`.
std::string FormatNumber(std::string_view format, uint32_t value);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_JP_TEXT_H_
