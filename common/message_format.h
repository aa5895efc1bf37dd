// The one formatter of the system's message texts: a text holds its placeholders
// where the source text has them, and the values are filled in order, so that every
// message can be compared with its source text as one string.
//
// Pure functions: callable from any thread, no failure except std::bad_alloc.
#ifndef ORVALLINE_COMMON_MESSAGE_FORMAT_H_
#define ORVALLINE_COMMON_MESSAGE_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv {

// One value of a message: a CP932 text or a number. Holds a view: the text must
// outlive the call it is passed to.
class MessageArg {
 public:
  MessageArg(std::string_view text) : text_(text), is_text_(true) {}    // NOLINT
  MessageArg(const std::string& text) : text_(text), is_text_(true) {}  // NOLINT
  MessageArg(const char* text) : text_(text), is_text_(true) {}         // NOLINT
  MessageArg(int32_t value) : number_(value) {}                         // NOLINT
  MessageArg(uint32_t value) : number_(value) {}                        // NOLINT
  MessageArg(int64_t value) : number_(value) {}                         // NOLINT
  MessageArg(uint64_t value)
      : number_(static_cast<int64_t>(value)), unsigned_(true) {}  // NOLINT

  // The value as a placeholder shows it: a text as it is, a number in decimal
  // (a negative number as unsigned 32 bits where `as_unsigned`, as "%lu" does).
  std::string Render(bool as_unsigned) const;

 private:
  std::string_view text_;
  int64_t number_ = 0;
  bool is_text_ = false;
  bool unsigned_ = false;
};

// Fills the placeholders of `format` (CP932) from left to right with `args`: "%s"
// takes a text, "%d" a signed number, "%u" and "%lu" an unsigned number; "%%" is one
// percent sign. A number where "%s" stands shows in decimal, a text where a number
// stands shows as it is. Placeholders without a value stay as they are; values
// without a placeholder are ignored. Scanning keeps to character boundaries, so a
// trail byte never starts a placeholder.
std::string FormatMessageText(std::string_view format,
                              std::initializer_list<MessageArg> args);

}  // namespace orv

#endif  // ORVALLINE_COMMON_MESSAGE_FORMAT_H_
