#include "server/client_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/event_report.h"
#include "common/frame.h"
#include "platform/cp932.h"

namespace orv {
namespace {

std::string Utf8(std::string_view cp932) { return cp932::ToUtf8(cp932); }

TEST(ClientRegistryTest, OrderIndexAndRemoval) {
  ClientRegistry registry;
  registry.AddOrGet("alpha").AddApsys({"CAD", 1, 2, 3, 4});
  registry.AddOrGet("beta");
  // Same name in another case: the existing entry, list untouched.
  EXPECT_EQ(registry.AddOrGet("ALPHA").apsys.size(), 1u);
  registry.AddOrGet("gamma");
  registry.Remove("BETA");
  registry.Remove("nobody");
  std::vector<std::string> names;
  for (const auto& entry : registry.Entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(registry.Find("beta"), nullptr);
  // A removed name can come back and goes to the end.
  registry.AddOrGet("Beta");
  EXPECT_EQ(registry.Entries().back().name, "Beta");
  EXPECT_EQ(registry.Count(), 3u);
}

TEST(ClientRegistryTest, UniqueNameSkipsTakenSuffixes) {
  ClientRegistry registry;
  EXPECT_EQ(registry.ChooseUniqueName("pc"), "pc");
  registry.AddOrGet("pc");
  registry.AddOrGet("PC 2");
  registry.AddOrGet("pc 4");
  EXPECT_EQ(registry.ChooseUniqueName("Pc"), "Pc 3");
  EXPECT_EQ(registry.ChooseUniqueName(""), "");
  // 29 bytes + " 2" still fits the 31 usable bytes; " 10" would not.
  const std::string name29(29, 'n');
  registry.AddOrGet(name29);
  EXPECT_EQ(registry.ChooseUniqueName(name29), name29 + " 2");
  for (int n = 2; n <= 9; ++n) registry.AddOrGet(name29 + " " + std::to_string(n));
  EXPECT_EQ(registry.ChooseUniqueName(name29), "");
}

TEST(ClientRegistryTest, ListRepliesStayWithinOneFrame) {
  ClientRegistry registry;
  for (int i = 0; i < 3000; ++i) registry.AddOrGet("pc" + std::to_string(i));
  FrameBuffer buffer(kFrameCapacity);
  ASSERT_TRUE(HandleGetClientList(registry, buffer));
  const uint32_t count = GetU32(buffer.payload() + 8);
  EXPECT_EQ(count, (kFrameCapacity - 12) / 32);
  EXPECT_EQ(buffer.payload_length(), 12 + 32 * count);
}

TEST(ClientRegistryTest, DumpNestsClientsAndSystems) {
  ClientRegistry registry;
  registry.AddOrGet("pc1").AddApsys({"CAD", 0x00030004, 0x00000001, 3, 4});
  registry.AddOrGet("pc2");
  std::vector<std::string> lines;
  registry.Dump(DumpWriter([&](std::string_view line) { lines.push_back(Utf8(line)); }));
  const std::vector<std::string> expected = {
      "────────────",
      "クライアント管理情報",
      "　├ クライアント数：2",
      "　────────────",
      "　クライアント情報",
      "　　├ クライアント名：pc1",
      "　　├ アプリケーションシステム数：1",
      "　　────────────",
      "　　アプリケーションシステム情報",
      "　　　├ アプリケーションシステム名：CAD",
      "　　　├ バージョン番号(上位)：0x00030004",
      "　　　├ バージョン番号(下位)：0x00000001",
      "　　　├ バージョン表記方法：3",
      "　　　├ バージョン表記階層：4",
      "　────────────",
      "　クライアント情報",
      "　　├ クライアント名：pc2",
      "　　├ アプリケーションシステム数：0",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace orv
