// Decisions of the connection settings and the server selection, kept apart from
// their windows: the dotted-quad check, the address entry of the connection settings
// dialog, the addresses offered there, and the typed server name of the status page.
//
// Texts are CP932. Pure functions; any thread.
#ifndef ORVALLINE_MONITOR_CORE_CONNECTION_LOGIC_H_
#define ORVALLINE_MONITOR_CORE_CONNECTION_LOGIC_H_

#include <string>
#include <string_view>
#include <vector>

namespace orv::monitor {

// Four parts separated by "."; each part, trimmed of blanks, is not empty, holds
// ASCII digits only and has a value from 0 to 255 (leading zeros allowed).
bool IsDottedQuad(std::string_view text);

// The check of the address entry when IP address mode is ticked.
struct AddressEntryCheck {
  bool accepted = false;
  std::string address;  // the trimmed text, when accepted
  std::string refusal;  // the warning to show, when refused
};
// Empty after trimming: "このコンピュータの固定IPアドレスを入力して下さい。"; holding a
// blank: "IPアドレスにはスペース（空白）を含めずに入力して下さい。"; not a dotted quad:
// "IPアドレスの書式が正しくありません。".
AddressEntryCheck CheckAddressEntry(std::string_view typed);

// One IPv4 address of an interface of this computer.
struct InterfaceAddress {
  std::string address;  // dotted text
  bool loopback = false;
};
// The addresses the connection settings offer: in interface order, loopback left
// out, each once (exact comparison), only dotted quads.
std::vector<std::string> OfferedAddresses(
    const std::vector<InterfaceAddress>& interfaces);

// The settings the connection settings dialog edits.
struct PipeNameSettings {
  bool ip_address_mode = false;  // bit 0 of PipeNameMode
  std::string address;           // IndicatePipeName
};
// True when the dialog's OK changed the tick or the address (exact comparison).
bool PipeNameSettingsChanged(const PipeNameSettings& before,
                             const PipeNameSettings& after);

// What to do with a server name typed into the status page when it loses focus.
enum class TypedNameAction {
  kRestorePrevious,  // empty: put the previous name back, nothing else
  kKeepTyped,        // the same name (letter case aside): it becomes the previous one
  kAskToChange,      // another name: ask whether to change the server to it
};
struct TypedNameDecision {
  TypedNameAction action = TypedNameAction::kRestorePrevious;
  std::string name;  // the trimmed typed name
};
TypedNameDecision DecideTypedServerName(std::string_view typed,
                                        std::string_view previous);

// The question asked before the change:
// "Orvallineサーバーコンピュータを「%s」に変更します。\n\nよろしいですか？".
std::string ChangeServerQuestion(std::string_view name);

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CORE_CONNECTION_LOGIC_H_
