// Decisions of the connection settings and the typed server name.
#include "monitor/core/connection_logic.h"

#include <gtest/gtest.h>

#include "monitor/core/text.h"

namespace orv::monitor {
namespace {

// The cases cover the range edges 0 and 255, three and five parts, empty parts from misplaced
// dots, sign characters, an overlong number and a full-width digit.
TEST(DottedQuad, AcceptedAndRefusedAddresses) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"192.168.1.10", true},
      {"192.168.001.010", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.168.1.256", false},
      {"192.168.1", false},
      {"192.168..1", false},
      {"192.168.1.1.5", false},
      {"192.168.1.x", false},
      {"192.168.1.1.", false},
      {".192.168.1", false},
      {"", false},
      {"1.2.3.-4", false},
      {"1.2.3.+4", false},
      {"1.2.3.99999999999", false},
      {"1.2.3.0000000000004", true},  // leading zeros allowed, however many
      {" 1. 2 .3 .4 ", true},         // parts are trimmed
      {"１.2.3.4", false},            // full-width digit
  };
  for (const Case& c : cases) {
    // Sjis turns each case into CP932 first, so the full-width digit arrives as a two-byte
    // character, not an ASCII digit.
    EXPECT_EQ(IsDottedQuad(Sjis(c.text)), c.accepted) << c.text;
  }
}

// The cases show the checks in order: an all-blank entry gets the empty message, an inner blank is
// refused before the format check, and a host name fails the format.
TEST(ConnectSettings, AddressEntryChecksInOrder) {
  struct Case {
    const char* typed;
    const char* refusal;  // empty: accepted
    const char* address;
  };
  const Case cases[] = {
      {"  192.168.1.10  ", "", "192.168.1.10"},
      {"", "このコンピュータの固定IPアドレスを入力して下さい。", ""},
      {"   ", "このコンピュータの固定IPアドレスを入力して下さい。", ""},
      {"192.168. 1.1", "IPアドレスにはスペース（空白）を含めずに入力して下さい。", ""},
      {"192.168.1.256", "IPアドレスの書式が正しくありません。", ""},
      {"server01", "IPアドレスの書式が正しくありません。", ""},
  };
  for (const Case& c : cases) {
    AddressEntryCheck check = CheckAddressEntry(c.typed);
    // An empty refusal string in a case marks an entry that must be accepted.
    EXPECT_EQ(check.accepted, c.refusal[0] == '\0') << c.typed;
    EXPECT_EQ(check.refusal, Sjis(c.refusal)) << c.typed;
    // On refusal, the address stays empty; on acceptance, it is the trimmed text.
    EXPECT_EQ(check.address, c.address) << c.typed;
  }
}

TEST(ConnectSettings, OfferedAddressesLeaveOutLoopbackAndDuplicates) {
  std::vector<InterfaceAddress> interfaces = {{"127.0.0.1", true},
                                              {"192.168.1.10", false},
                                              {"10.0.0.5", false},
                                              {"192.168.1.10", false},
                                              {"127.0.1.1", true}};
  EXPECT_EQ(OfferedAddresses(interfaces),
            (std::vector<std::string>{"192.168.1.10", "10.0.0.5"}));
}

TEST(ConnectSettings, OnlyAChangedTickOrAddressCounts) {
  PipeNameSettings off{false, "192.168.1.10"};
  EXPECT_FALSE(PipeNameSettingsChanged(off, off));
  EXPECT_TRUE(PipeNameSettingsChanged(off, {true, "192.168.1.10"}));
  EXPECT_TRUE(PipeNameSettingsChanged({true, "192.168.1.10"}, {true, "192.168.1.11"}));
  // A difference in letter case alone is still reported as a change.
  EXPECT_TRUE(PipeNameSettingsChanged({true, "server"}, {true, "SERVER"}));  // exact
}

// A blank entry restores with an empty name, and matching ignores case but returns the trimmed
// typed spelling. An empty previous name makes any real name ask for a change.
TEST(TypedServerName, Decisions) {
  struct Case {
    const char* typed;
    const char* previous;
    TypedNameAction action;
    const char* name;
  };
  const Case cases[] = {
      {"", "SERVER01", TypedNameAction::kRestorePrevious, ""},
      {"   ", "SERVER01", TypedNameAction::kRestorePrevious, ""},
      {"server01", "SERVER01", TypedNameAction::kKeepTyped, "server01"},
      {" SERVER01 ", "SERVER01", TypedNameAction::kKeepTyped, "SERVER01"},
      {"SERVER02", "SERVER01", TypedNameAction::kAskToChange, "SERVER02"},
      {"SERVER01", "", TypedNameAction::kAskToChange, "SERVER01"},
  };
  for (const Case& c : cases) {
    TypedNameDecision decision = DecideTypedServerName(c.typed, c.previous);
    EXPECT_EQ(decision.action, c.action) << "'" << c.typed << "' over " << c.previous;
    EXPECT_EQ(decision.name, c.name) << "'" << c.typed << "'";
  }
  // The typed name is placed between the corner brackets of the question.
  EXPECT_EQ(
      ChangeServerQuestion("SV9"),
      Sjis("Orvallineサーバーコンピュータを「SV9」に変更します。\n\nよろしいですか？"));
}

}  // namespace
}  // namespace orv::monitor
