/*
 * Checks where ComputerName gets its result under a temporary machine root: the registry value
 * when it is set and not empty, else the short host name. It also checks that a long value is cut
 * to 31 bytes without splitting a double-byte character.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/cp932.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace orv::platform {
namespace {

constexpr char kKey[] = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

TEST(ComputerNameTest, RegistryValueFirstThenShortHostName) {
  ScopedMachineRoot root;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string short_host(host);
  // The expected fallback keeps the host name up to its first dot, then at most 31 bytes of that.
  short_host = short_host.substr(0, short_host.find('.')).substr(0, 31);
  EXPECT_EQ(ComputerName(), short_host);

  ASSERT_TRUE(RegistrySetText(kKey, "ComputerName", "WS-PALVEX-01"));
  EXPECT_EQ(ComputerName(), "WS-PALVEX-01");

  // An empty value does not count.
  ASSERT_TRUE(RegistrySetText(kKey, "ComputerName", ""));
  EXPECT_EQ(ComputerName(), short_host);
}

TEST(ComputerNameTest, LongNamesAreCutToThirtyOneBytesOnACharacterBoundary) {
  ScopedMachineRoot root;
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {std::string(40, 'A'), std::string(31, 'A')},
      {std::string(31, 'B'), std::string(31, 'B')},
      // 30 single bytes and a double-byte character that would end at byte 32.
      {std::string(30, 'C') + cp932::FromUtf8("名前"), std::string(30, 'C')},
      {std::string(29, 'D') + cp932::FromUtf8("名前"),
       std::string(29, 'D') + cp932::FromUtf8("名")},
  };
  // Each case overwrites the same value, so one root serves all four. 29 'D' plus the two-byte 名
  // is exactly 31 bytes and fits; 前 would end at byte 33 and is dropped.
  for (const Case& c : cases) {
    ASSERT_TRUE(RegistrySetText(kKey, "ComputerName", c.value));
    EXPECT_EQ(ComputerName(), c.expected);
  }
}

}  // namespace
}  // namespace orv::platform
