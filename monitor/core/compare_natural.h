// Ordering of the texts the monitor shows in its tables: computer names and versions
// compared the way people read them ("Ver10" after "Ver9", "1,200" after "900").
//
// Texts are CP932 byte strings. The locale-aware part is the Japanese collation of
// the Unicode collation library behind QCollator, so the order of letters, kana and
// kanji is the one Japanese users expect, and digit runs are compared as numbers.
//
// Thread safety: every function may be called from any thread (each thread keeps its
// own collator). Failure: none; a text that is not valid CP932 is compared by its
// bytes where the collation cannot take it.
#ifndef ORVALLINE_MONITOR_CORE_COMPARE_NATURAL_H_
#define ORVALLINE_MONITOR_CORE_COMPARE_NATURAL_H_

#include <string>
#include <string_view>

namespace orv::monitor {

// Sign (-1, 0, 1) of the Japanese locale comparison of two CP932 texts. Equal means
// equal to the collation (which may hold for texts of different bytes).
int LocaleCompare(std::string_view a, std::string_view b);

// Natural order of two CP932 texts, -1, 0 or 1:
// - the empty text sorts first; two empty texts are equal;
// - texts the locale comparison finds equal sort by length (shorter first);
// - otherwise both texts are walked in step: the text before the next ASCII digit of
//   each (a digit that is the trail byte of a double-byte character does not count)
//   is compared by the locale, then the two runs of digits as numbers (of any length);
//   where one text has no further digit the locale comparison of the rest decides;
// - a text that runs out while agreeing with the other sorts first.
int CompareNatural(std::string_view a, std::string_view b);

// `text` without any "," (thousands separators in numbers).
std::string RemoveCommas(std::string_view text);

// The comparison of two table cells: CompareNatural of both texts with their commas
// removed, -1, 0 or 1.
int CompareCells(std::string_view a, std::string_view b);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_COMPARE_NATURAL_H_
