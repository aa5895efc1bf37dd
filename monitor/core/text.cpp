#include "monitor/core/text.h"

namespace orv::monitor {

std::string FormatText(std::string_view format, std::string_view value) {
  size_t at = 0;
  for (;;) {
    at = cp932::FindChar(format, '%', at);
    if (at == std::string_view::npos || at + 1 >= format.size())
      return std::string(format);
    if (format[at + 1] == 's') break;
    ++at;
  }
  std::string text(format.substr(0, at));
  text += value;
  text += format.substr(at + 2);
  return text;
}

std::string TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  // A trailing blank byte could be the trail byte of a double-byte character only if
  // it were >= 0x40; blanks are below that, so trimming from the end is safe.
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace orv::monitor
