/*
 * Renders message texts by copying the CP932 format byte by byte and replacing each recognized
 * placeholder with the next argument's Render output. Arguments are consumed strictly left to
 * right and never rescanned, because their text goes straight into the output.
 */
#include "common/message_format.h"

#include "platform/cp932.h"

namespace orv {

// A uint64 argument prints unsigned. A negative number under %u or %lu is cut to its low 32 bits,
// so -1 prints 4294967295; anything else prints as signed decimal.
std::string MessageArg::Render(bool as_unsigned) const {
  if (is_text_) return std::string(text_);
  if (unsigned_) return std::to_string(static_cast<uint64_t>(number_));
  if (as_unsigned && number_ < 0)
    return std::to_string(static_cast<uint32_t>(static_cast<int32_t>(number_)));
  return std::to_string(number_);
}

std::string FormatMessageText(std::string_view format,
                              std::initializer_list<MessageArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const MessageArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const auto byte = static_cast<unsigned char>(format[i]);
    // A lead byte takes its follower even when that byte is '%': in "\x83%s%s" the first pair is
    // copied, "s" follows as plain text, and only the second %s is filled. A lead byte that is the
    // last byte falls through and is copied alone.
    if (cp932::IsLeadByte(byte) && i + 1 < format.size()) {
      out.append(format.substr(i, 2));
      i += 2;
      continue;
    }
    if (byte != '%') {
      out += format[i++];
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    if (rest.substr(0, 1) == "%") {
      out += '%';
      i += 2;
      continue;
    }
    size_t length = 0;
    bool as_unsigned = false;
    if (rest.substr(0, 1) == "s" || rest.substr(0, 1) == "d") {
      length = 1;
    } else if (rest.substr(0, 1) == "u") {
      length = 1;
      as_unsigned = true;
    } else if (rest.substr(0, 2) == "lu") {
      length = 2;
      as_unsigned = true;
    }
    if (length == 0 || next == args.end()) {
      out += '%';  // not a placeholder, or no value left for it: kept as it is
      ++i;
      continue;
    }
    out += next->Render(as_unsigned);
    ++next;
    // Skips the '%' and its conversion: 2 bytes for %s, 3 for %lu.
    i += 1 + length;
  }
  return out;
}

}  // namespace orv
