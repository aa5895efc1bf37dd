/*
 * Output helpers: DisplayWidth decodes UTF-8 through DecodeUtf8 and classifies each code point
 * with IsWide and IsCombining, and TextTable::Render pads cells by those widths. Utf8Of converts
 * CP932 whole, falling back to one character at a time. Json values are built with Set and Push
 * and printed by DumpTo; strings are escaped and quoted once, when Json::String creates them, and
 * DumpTo writes that text as it is.
 */
#include "tools/ctl/text_output.h"

#include <cstdio>

#include "platform/cp932.h"

namespace orv::ctl {
namespace {

// Code points counted as two terminal columns.
bool IsWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Code points counted as no column, the zero-width space among them.
bool IsCombining(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x3099 && c <= 0x309A) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200B;
}

// Decodes one UTF-8 character at `i`; false (and one byte consumed) when the bytes
// there are not UTF-8.
bool DecodeUtf8(std::string_view text, size_t* i, uint32_t* c) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(*i);
  // Length from the lead byte's high bits: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; a continuation byte or 0xF8 and above gives 0.
  size_t length = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 0;
  if (length == 0 || *i + length > text.size()) {
    ++*i;
    return false;
  }
  // The mask keeps the lead byte's payload bits: length 2 gives 0x7F >> 2 = 0x1F, five bits;
  // length 3 four bits; length 4 three bits.
  uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    // Each continuation byte must be 10xxxxxx; on failure only the lead is consumed, so the next
    // byte is examined again as a lead.
    if ((byte(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return false;
    }
    value = (value << 6) | (byte(*i + k) & 0x3F);
  }
  *i += length;
  *c = value;
  return true;
}

}  // namespace

size_t DisplayWidth(std::string_view utf8) {
  size_t width = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t c = 0;
    // A byte that does not decode counts one column, so "\xff" has width 1.
    if (!DecodeUtf8(utf8, &i, &c)) {
      ++width;
    } else if (!IsCombining(c)) {
      width += IsWide(c) ? 2 : 1;
    }
  }
  return width;
}

std::string Utf8Of(std::string_view cp932) {
  std::string utf8;
  // The whole text is converted first; the piecewise path runs only when that fails.
  if (cp932::ToUtf8(cp932, &utf8)) return utf8;
  // Character by character, so that one bad byte does not hide the whole name.
  utf8.clear();
  for (size_t i = 0; i < cp932.size();) {
    // A lead byte with a byte after it forms a two-byte piece; a lead byte at the very end is
    // taken alone.
    size_t length =
        cp932::IsLeadByte(static_cast<unsigned char>(cp932[i])) && i + 1 < cp932.size()
            ? 2
            : 1;
    std::string piece;
    if (cp932::ToUtf8(cp932.substr(i, length), &piece)) {
      utf8 += piece;
    } else {
      // Every byte of a piece that fails is written as \x and two uppercase hex digits, so the
      // pair 0x85 0x40 becomes \x85\x40.
      for (size_t k = 0; k < length; ++k) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X",
                      static_cast<unsigned char>(cp932[i + k]));
        utf8 += escaped;
      }
    }
    i += length;
  }
  return utf8;
}

std::string TextTable::Render() const {
  // Each column is as wide as its widest cell over all rows; rows may differ in cell count, and
  // widths grow to the longest row.
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      line += row[c];
      // Padding only before another cell; the trailing-blank strip below then removes the
      // separator left by an empty last cell.
      if (c + 1 < row.size()) line.append(widths[c] - DisplayWidth(row[c]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

Json Json::String(std::string_view utf8) {
  Json value(Kind::kString);
  std::string& out = value.scalar_;
  out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return value;
}

Json Json::Number(uint64_t number) {
  Json value(Kind::kNumber);
  value.scalar_ = std::to_string(number);
  return value;
}

Json Json::Bool(bool flag) {
  Json value(Kind::kBool);
  value.scalar_ = flag ? "true" : "false";
  return value;
}

// A key already present is appended again, not replaced, and Dump prints both.
Json& Json::Set(std::string key, Json value) {
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::Push(Json value) {
  elements_.push_back(std::move(value));
  return *this;
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(out, 0);
  return out + "\n";
}

void Json::DumpTo(std::string& out, int indent) const {
  // Members sit two blanks deeper than their container, and the closing bracket lines up with the
  // container's own indent.
  const std::string inner(static_cast<size_t>(indent + 2), ' ');
  const std::string outer(static_cast<size_t>(indent), ' ');
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
    case Kind::kNumber:
    case Kind::kString:
      out += scalar_;
      return;
    case Kind::kArray:
      if (elements_.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < elements_.size(); ++i) {
        out += inner;
        elements_[i].DumpTo(out, indent + 2);
        out += i + 1 < elements_.size() ? ",\n" : "\n";
      }
      out += outer + "]";
      return;
    case Kind::kObject:
      if (members_.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < members_.size(); ++i) {
        // Keys go through String, so they get the same escaping and quotes as string values.
        out += inner + String(members_[i].first).scalar_ + ": ";
        members_[i].second.DumpTo(out, indent + 2);
        out += i + 1 < members_.size() ? ",\n" : "\n";
      }
      out += outer + "}";
      return;
  }
}

}  // namespace orv::ctl
