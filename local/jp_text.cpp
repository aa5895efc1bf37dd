#include "local/jp_text.h"

namespace orv::local {
namespace {

std::string ReplaceFirst(std::string_view format, std::string_view token,
                         std::string_view value) {
  // Search on character boundaries so that a trail byte never starts a match.
  size_t pos = cp932::FindNoCase(format, token);
  std::string out(format);
  if (pos != std::string::npos) out.replace(pos, token.size(), value);
  return out;
}

}  // namespace

std::string FormatText(std::string_view format, std::string_view value) {
  return ReplaceFirst(format, "%s", value);
}

std::string FormatNumber(std::string_view format, uint32_t value) {
  return ReplaceFirst(format, "%lu", std::to_string(value));
}

}  // namespace orv::local
