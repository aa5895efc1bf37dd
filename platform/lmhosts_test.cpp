/*
 * Tests LMHOSTS parsing against a ScopedMachineRoot whose etc/lmhosts holds kLmhosts, and checks
 * that resolving a computer name uses the same entries.
 */
#include "platform/lmhosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pipe_network.h"
#include "platform/scoped_machine_root.h"

namespace orv::platform {
namespace {

// Comments, blank and one-field lines, a name that is not UTF-8, a name repeated in
// another case with another address, and a katakana name (UTF-8 in the file).
constexpr char kLmhosts[] =
    "# computers of the test\n"
    "\n"
    "10.0.0.1\n"
    "bad-address   Alpha   # first, but no IPv4 address\n"
    "10.0.0.2\tBRAVO\n"
    "10.0.0.3 \x83\x41\n"
    "10.0.0.4 alpha extra fields\n"
    "10.0.0.5 \xE3\x82\xA2\xE3\x83\xAA\r\n";

TEST(LmhostsTest, EntriesKeepFileOrderAndSkipLinesWithoutAName) {
  ScopedMachineRoot root;
  root.WriteFile("etc/lmhosts", kLmhosts);
  std::vector<std::pair<std::string, std::string>> got;
  for (const LmhostsEntry& entry : ReadLmhostsEntries())
    got.emplace_back(entry.address, entry.name);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bad-address", "Alpha"},
      {"10.0.0.2", "BRAVO"},
      {"10.0.0.4", "alpha"},
      {"10.0.0.5", "\x83\x41\x83\x8a"}};
  EXPECT_EQ(got, expected);
}

TEST(LmhostsTest, ComputerNamesAreListedOnceWithoutRegardToCase) {
  ScopedMachineRoot root;
  root.WriteFile("etc/lmhosts", kLmhosts);
  EXPECT_EQ(LmhostsComputerNames(),
            (std::vector<std::string>{"Alpha", "BRAVO", "\x83\x41\x83\x8a"}));
}

TEST(LmhostsTest, MissingFileGivesNothing) {
  ScopedMachineRoot root;
  EXPECT_TRUE(ReadLmhostsEntries().empty());
  EXPECT_TRUE(LmhostsComputerNames().empty());
}

TEST(LmhostsTest, ResolvingTakesTheFirstEntryWithAnIpv4Address) {
  ScopedMachineRoot root;
  root.WriteFile("etc/lmhosts", kLmhosts);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALPHA", "10.0.0.4"}, {"bravo", "10.0.0.2"}, {"\x83\x41\x83\x8a", "10.0.0.5"}};
  for (const auto& [host, address] : cases) {
    std::optional<std::string> resolved = ResolveComputerAddress(host);
    ASSERT_TRUE(resolved.has_value()) << host;
    EXPECT_EQ(*resolved, address) << host;
  }
}

}  // namespace
}  // namespace orv::platform
