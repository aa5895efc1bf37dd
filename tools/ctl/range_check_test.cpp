/*
 * Table-driven checks of the range check: each layout of modules and workstations goes through
 * CheckSystem and is compared by its FindingKeys, by HasProblems and by the state of each
 * workstation in the order given. Two further tests trace the modules BuildChain picks from a
 * given version and the replace-or-insert rule of WithModule.
 */
#include "tools/ctl/range_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::ctl {
namespace {

// Versions from up to four parts, missing parts zero: V(3, 2) is 3.2.0.0.
VersionNumber V(uint16_t a, uint16_t b = 0, uint16_t c = 0, uint16_t d = 0) {
  return MakeVersion(a, b, c, d);
}

// A chain of `count` modules 1.0.0.0 -> 1.0.0.1 -> ... with file names M<i>.
std::vector<CheckModule> LongStore(size_t count) {
  // Module i runs from 1.0.0.i to 1.0.0.(i+1), so the store is one unbroken chain ending at
  // 1.0.0.count; count must fit uint16_t for the casts below.
  std::vector<CheckModule> modules;
  for (size_t i = 0; i < count; ++i) {
    modules.push_back({"M" + std::to_string(i), V(1, 0, 0, static_cast<uint16_t>(i)),
                       V(1, 0, 0, static_cast<uint16_t>(i + 1))});
  }
  return modules;
}

// expected_keys lists the findings in the order FindingKeys returns them; expected_states pairs
// with workstations one by one.
struct Layout {
  const char* name;
  std::vector<CheckModule> modules;
  std::vector<CheckWorkstation> workstations;
  std::vector<std::string> expected_keys;
  std::vector<WorkstationState> expected_states;
};

TEST(RangeCheck, FindingsOfStoreLayouts) {
  const std::vector<Layout> layouts = {
      {"clean two-module chain",
       {{"P33", V(3, 2), V(3, 3)}, {"P34", V(3, 3), V(3, 4)}},
       {{"WS1", V(3, 2)}, {"WS2", V(3, 4)}, {"WS3", V(3, 3)}},
       {},
       {WorkstationState::kReaches, WorkstationState::kCurrent,
        WorkstationState::kReaches}},
      {"gap between the modules strands the lower workstation short",
       {{"P33", V(3, 2), V(3, 3)}, {"P35", V(3, 4), V(3, 5)}},
       {{"WS1", V(3, 2)}, {"WS2", V(3, 4)}},
       {"gap 3.3.0.0-3.4.0.0", "short WS1"},
       {WorkstationState::kStopsShort, WorkstationState::kReaches}},
      {"overlap: the lower version after wins, the other still applies above it",
       {{"A", V(3, 0), V(3, 4)}, {"B", V(3, 2), V(3, 6)}},
       {{"WS1", V(3, 3)}},
       {"overlap A B"},
       {WorkstationState::kReaches}},
      {"a module inside a wider one is tried first and still applies",
       {{"WIDE", V(1), V(5)}, {"INNER", V(2), V(4)}},
       {{"WS1", V(1)}, {"WS2", V(2)}},
       {"overlap INNER WIDE"},
       {WorkstationState::kReaches, WorkstationState::kReaches}},
      {"hand-edited module with after below target never applies",
       {{"GOOD", V(1), V(2)}, {"BACKWARDS", V(4), V(3)}},
       {},
       {"unreachable BACKWARDS"},
       {}},
      {"workstation below every applicable version is stranded",
       {{"P33", V(3, 2), V(3, 3)}},
       {{"OLD", V(2, 9)}, {"X", V(3, 2)}},
       {"stranded OLD"},
       {WorkstationState::kStranded, WorkstationState::kReaches}},
      {"200 modules in one chain exceed one download",
       LongStore(200),
       {{"WS1", V(1)}, {"WS2", V(1, 0, 0, 1)}},
       {"long 1.0.0.0 200"},
       {WorkstationState::kReaches, WorkstationState::kReaches}},
      {"199 modules still fit",
       LongStore(199),
       {{"WS1", V(1)}},
       {},
       {WorkstationState::kReaches}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    SystemCheck check = CheckSystem(layout.modules, layout.workstations);
    EXPECT_EQ(FindingKeys(check), layout.expected_keys);
    // HasProblems must be true exactly when some key is listed, so the two views of a finding
    // cannot drift apart.
    EXPECT_EQ(check.HasProblems(), !layout.expected_keys.empty());
    // ASSERT rather than EXPECT so the loop below never indexes past the findings.
    ASSERT_EQ(check.workstations.size(), layout.expected_states.size());
    for (size_t i = 0; i < layout.expected_states.size(); ++i)
      EXPECT_EQ(check.workstations[i].state, layout.expected_states[i]) << i;
  }
}

TEST(RangeCheck, ChainsFollowTheServersPick) {
  // From 2: A (1..2) does not apply, B does; from 4 C applies: B, C.
  std::vector<CheckModule> modules = {
      {"A", V(1), V(2)}, {"B", V(2), V(4)}, {"C", V(3), V(5)}};
  EXPECT_EQ(BuildChain(modules, V(2)), (std::vector<size_t>{1, 2}));
  // From 5, the newest version, no module has a version after above 5, so nothing applies and the
  // chain is empty.
  EXPECT_EQ(BuildChain(modules, V(5)), std::vector<size_t>{});
  SystemCheck check = CheckSystem(modules, {{"WS", V(2)}});
  // The workstation's chain follows the same picks as BuildChain from 2: B then C, two modules
  // ending at C's version after.
  EXPECT_EQ(check.workstations[0].chain_length, 2u);
  EXPECT_EQ(check.workstations[0].reached, V(5));
  // B shadows C for 3..4, but C still applies from 4.
  EXPECT_EQ(FindingKeys(check), (std::vector<std::string>{"overlap B C"}));
  ASSERT_EQ(check.long_chains.size(), 0u);
}

TEST(RangeCheck, WithModuleReplacesOrInsertsByVersionAfter) {
  std::vector<CheckModule> modules = {{"P33", V(3, 2), V(3, 3)},
                                      {"P35", V(3, 4), V(3, 5)}};
  // P34's version after 3.4 lies between P33's and P35's, so it goes in at index 1 and closes the
  // gap 3.3-3.4.
  std::vector<CheckModule> filled = WithModule(modules, {"P34", V(3, 3), V(3, 4)});
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[1].file, "P34");
  EXPECT_TRUE(FindingKeys(CheckSystem(filled, {{"WS1", V(3, 2)}})).empty());
  // NEW35 shares version after 3.5 with P35, so it replaces P35 in place and the size stays 2.
  std::vector<CheckModule> replaced = WithModule(modules, {"NEW35", V(3, 3), V(3, 5)});
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[1].file, "NEW35");
}

}  // namespace
}  // namespace orv::ctl
