/*
 * Pure decisions of the connection settings over CP932 text. IsDottedQuad validates four trimmed
 * numeric parts. CheckAddressEntry applies it after trimming and a blank test, choosing the
 * refusal message by the first failing check. Other functions filter interface addresses for
 * offering, detect a changed tick or address, and classify a typed server name against the
 * previous one.
 */
#include "monitor/core/connection_logic.h"

#include "monitor/core/text.h"
#include "platform/cp932.h"

namespace orv::monitor {

bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  size_t begin = 0;
  for (;;) {
    size_t dot = text.find('.', begin);
    // Each part between dots is trimmed before checking, so " 1. 2 .3 .4 " passes; a doubled,
    // leading or trailing dot gives an empty part and refuses.
    std::string part = TrimBlanks(
        text.substr(begin, dot == std::string_view::npos ? text.npos : dot - begin));
    if (part.empty()) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after each digit keeps value at most 255 before the next multiply, so 255 * 10 + 9
      // = 2559 is the largest value reached and even "99999999999" cannot overflow.
      if (value > 255) return false;  // stops before the number could overflow
    }
    if (value > 255) return false;
    // A fifth part refuses at once, without reading the rest.
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts == 4;
}

AddressEntryCheck CheckAddressEntry(std::string_view typed) {
  AddressEntryCheck check;
  std::string text = TrimBlanks(typed);
  if (text.empty()) {
    check.refusal = Sjis("このコンピュータの固定IPアドレスを入力して下さい。");
  } else if (text.find_first_of(" \t") != std::string::npos) {
    check.refusal = Sjis("IPアドレスにはスペース（空白）を含めずに入力して下さい。");
  } else if (!IsDottedQuad(text)) {
    check.refusal = Sjis("IPアドレスの書式が正しくありません。");
  } else {
    check.accepted = true;
    check.address = text;
  }
  return check;
}

std::vector<std::string> OfferedAddresses(
    const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> offered;
  for (const InterfaceAddress& entry : interfaces) {
    // Loopback entries and texts that are not dotted quads are dropped.
    if (entry.loopback || !IsDottedQuad(entry.address)) continue;
    bool listed = false;
    // A linear scan with exact text comparison; the first appearance keeps its position.
    for (const std::string& address : offered)
      listed = listed || address == entry.address;
    if (!listed) offered.push_back(entry.address);
  }
  return offered;
}

bool PipeNameSettingsChanged(const PipeNameSettings& before,
                             const PipeNameSettings& after) {
  // Exact comparison, so an address differing only in letter case counts as a change.
  return before.ip_address_mode != after.ip_address_mode ||
         before.address != after.address;
}

TypedNameDecision DecideTypedServerName(std::string_view typed,
                                        std::string_view previous) {
  TypedNameDecision decision;
  decision.name = TrimBlanks(typed);
  if (decision.name.empty()) {
    decision.action = TypedNameAction::kRestorePrevious;
  } else if (cp932::EqualsNoCase(decision.name, previous)) {
    decision.action = TypedNameAction::kKeepTyped;
  } else {
    decision.action = TypedNameAction::kAskToChange;
  }
  return decision;
}

std::string ChangeServerQuestion(std::string_view name) {
  return FormatText(
      Sjis("Orvallineサーバーコンピュータを「%s」に変更します。\n\nよろしいですか？"),
      name);
}

}  // namespace orv::monitor
