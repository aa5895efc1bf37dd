/*
 * Orders CP932 table texts the way people read them. Each text becomes UTF-16 and is compared by a
 * Japanese QCollator that each thread keeps for itself. A text that is not valid CP932 is instead
 * compared by its raw bytes. CompareNatural walks both texts in step: at the next ASCII digit that
 * is not a trail byte, it compares the text before that digit by locale and then the two digit
 * runs as numbers of any length. CompareCells first removes commas from both texts, but only when
 * either text holds one.
 */
#include "monitor/core/compare_natural.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include "platform/cp932.h"

namespace orv::monitor {
namespace {

// Gives -1, 0 or 1 as (value > 0) - (value < 0); for example, -7 gives 0 - 1 = -1.
int Sign(int value) { return (value > 0) - (value < 0); }

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The text as UTF-16 for the collator; false when it is not valid CP932. Pure ASCII
// texts (computer names, versions) skip the code-page conversion.
bool ToQString(std::string_view text, QString* out) {
  // Bytes below 0x80 are the same code points under Latin-1, so pure ASCII skips the CP932
  // conversion and its failure case.
  if (IsAscii(text)) {
    *out = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    return true;
  }
  std::string utf8;
  if (!cp932::ToUtf8(text, &utf8)) return false;
  *out = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  return true;
}

const QCollator& JapaneseCollator() {
  // thread_local builds one collator per thread, once, through the lambda, so concurrent compares
  // never share a collator object.
  thread_local const QCollator collator = [] {
    QCollator c{QLocale(QLocale::Japanese, QLocale::Japan)};
    // Case-sensitive, so a difference in letter case alone does not make two texts
    // collation-equal.
    c.setCaseSensitivity(Qt::CaseSensitive);
    return c;
  }();
  return collator;
}

// Offset of the first ASCII digit of `text` that is not the trail byte of a
// double-byte character, or npos.
size_t FindDigit(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A lead byte consumes its trail byte, so a trail byte in '0'..'9' never starts a number; a
    // lead byte at the very end moves i past the size and the loop ends.
    if (cp932::IsLeadByte(c)) {
      ++i;  // the trail byte, whatever it is
      continue;
    }
    if (c >= '0' && c <= '9') return i;
  }
  return std::string_view::npos;
}

size_t DigitRunLength(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

// Two runs of decimal digits compared as numbers of any length.
int CompareDigitRuns(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view run) {
    size_t zeros = 0;
    while (zeros + 1 < run.size() && run[zeros] == '0') ++zeros;
    return run.substr(zeros);
  };
  a = strip(a);
  b = strip(b);
  // Once leading zeros are gone, the longer run is the larger number; for "3.40" against "3.5",
  // "40" has length 2 and "5" length 1, giving 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

int LocaleCompare(std::string_view a, std::string_view b) {
  QString qa;
  QString qb;
  // If either side fails conversion, both are compared by bytes, so the result stays antisymmetric
  // for any input.
  if (!ToQString(a, &qa) || !ToQString(b, &qb)) return Sign(a.compare(b));
  return Sign(JapaneseCollator().compare(qa, qb));
}

int CompareNatural(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? 0 : -1;
  if (b.empty()) return 1;
  // For collation-equal texts, length decides (shorter first); equal lengths return 0 even when
  // the bytes differ.
  if (LocaleCompare(a, b) == 0) {
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }
  while (!a.empty() && !b.empty()) {
    const size_t digit_a = FindDigit(a);
    const size_t digit_b = FindDigit(b);
    // Once either side has no further digit, the locale comparison of both remainders decides.
    if (digit_a == std::string_view::npos || digit_b == std::string_view::npos) {
      return LocaleCompare(a, b);
    }
    // When both texts start with a digit here, there is no prefix to compare.
    if (digit_a > 0 || digit_b > 0) {
      const int prefix = LocaleCompare(a.substr(0, digit_a), b.substr(0, digit_b));
      if (prefix != 0) return prefix;
    }
    a.remove_prefix(digit_a);
    b.remove_prefix(digit_b);
    const size_t run_a = DigitRunLength(a);
    const size_t run_b = DigitRunLength(b);
    // Example "Ver9" against "Ver10": the prefixes "Ver" are equal, then run "9" (length 1)
    // against "10" (length 2) gives -1.
    const int number = CompareDigitRuns(a.substr(0, run_a), b.substr(0, run_b));
    if (number != 0) return number;
    a.remove_prefix(run_a);
    b.remove_prefix(run_b);
  }
  // The loop ends when one text runs out while agreeing; the exhausted one sorts first, so "A1"
  // comes before "A1B".
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

std::string RemoveCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A lead byte and its trail byte are copied as a pair, so a trail byte equal to ',' survives;
    // a lone lead byte at the end is copied as a single byte.
    if (cp932::IsLeadByte(c) && i + 1 < text.size()) {
      out += text.substr(i, 2);
      ++i;
      continue;
    }
    if (c != ',') out += static_cast<char>(c);
  }
  return out;
}

int CompareCells(std::string_view a, std::string_view b) {
  // Without any comma, both texts are compared as they are, sparing two copies.
  if (a.find(',') == std::string_view::npos && b.find(',') == std::string_view::npos) {
    return CompareNatural(a, b);
  }
  return CompareNatural(RemoveCommas(a), RemoveCommas(b));
}

}  // namespace orv::monitor
