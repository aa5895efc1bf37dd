#include "server/client_registry.h"

#include <gtest/gtest.h>

#include <random>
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
  registry.AddOrGet("pc 03");  // not a suffix "%d" spells
  EXPECT_EQ(registry.ChooseUniqueName("Pc"), "Pc 3");
  EXPECT_EQ(registry.ChooseUniqueName(""), "");
  registry.Remove("pc 2");
  EXPECT_EQ(registry.ChooseUniqueName("pc"), "pc 2");
}

TEST(ClientRegistryTest, LongNamesAreShortenedSoThatTheSuffixFits) {
  const std::string hyo = "\x95\x5C";  // a double-byte character whose trail is "\"
  struct Case {
    std::string name;
    std::string first_suffixed;  // what the second workstation of that name gets
  } cases[] = {
      {std::string(29, 'n'), std::string(29, 'n') + " 2"},
      {std::string(30, 'n'), std::string(29, 'n') + " 2"},
      {std::string(31, 'n'), std::string(29, 'n') + " 2"},
      // The cut never splits a double-byte character: 28 bytes + half of one would be
      // 29; the stem keeps 28.
      {std::string(28, 'k') + hyo + "z", std::string(28, 'k') + " 2"},
      {std::string(27, 'k') + hyo + "zz", std::string(27, 'k') + hyo + " 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRegistry registry;
    registry.AddOrGet(c.name);
    const std::string chosen = registry.ChooseUniqueName(c.name);
    EXPECT_EQ(chosen, c.first_suffixed);
    EXPECT_LE(chosen.size(), kClientNameFieldSize - 1);
  }

  // Two-digit suffixes shorten by one byte more, and so on.
  ClientRegistry registry;
  const std::string name30(30, 'w');
  registry.AddOrGet(name30);
  for (int n = 2; n <= 9; ++n) registry.AddOrGet(registry.ChooseUniqueName(name30));
  EXPECT_EQ(registry.ChooseUniqueName(name30), std::string(28, 'w') + " 10");
  // Only when every suffix is taken is the name refused.
  ClientRegistry full;
  full.AddOrGet("ws");
  for (int n = 2; n <= kMaxNameSuffix; ++n) full.AddOrGet("ws " + std::to_string(n));
  EXPECT_EQ(full.ChooseUniqueName("WS"), "");
  full.Remove("ws 77777");
  EXPECT_EQ(full.ChooseUniqueName("WS"), "WS 77777");
}

// The first free name by trying every suffix in order, as the indexed choice must
// answer.
std::string ReferenceUniqueName(const ClientRegistry& registry, std::string_view name) {
  if (name.empty()) return {};
  if (registry.Find(name) == nullptr) return std::string(name);
  for (int n = 2; n <= kMaxNameSuffix; ++n) {
    const std::string digits = std::to_string(n);
    std::string candidate(ShortenName(name, kClientNameFieldSize - 2 - digits.size()));
    candidate += " " + digits;
    if (registry.Find(candidate) == nullptr) return candidate;
  }
  return {};
}

TEST(ClientRegistryTest, IndexedUniqueNamesMatchTryingEverySuffixInOrder) {
  const std::string hyo = "\x95\x5C";
  const std::vector<std::string> names = {"pc",
                                          "PC",
                                          "pc 3",
                                          std::string(29, 'x'),
                                          std::string(30, 'X'),
                                          std::string(31, 'x'),
                                          std::string(28, 'x') + hyo,
                                          std::string(26, 'x') + hyo + "xx"};
  std::vector<std::string> others = {
      "pc 2", "PC 10",     "pc 010", "pc 0",
      "pc 1", "pc 100000", "pc 3 2", std::string(29, 'x') + " 4"};
  std::mt19937 random(12345);
  ClientRegistry registry;
  std::vector<std::string> registered;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t what = random() % 10;
    if (what < 6) {  // a workstation connects
      const std::string& name = names[random() % names.size()];
      const std::string chosen = registry.ChooseUniqueName(name);
      ASSERT_EQ(chosen, ReferenceUniqueName(registry, name)) << step;
      ASSERT_EQ(registry.Find(chosen), nullptr);
      registry.AddOrGet(chosen);
      registered.push_back(chosen);
    } else if (what < 7) {  // a name registered as it is
      const std::string& name = others[random() % others.size()];
      if (registry.Find(name) == nullptr) registered.push_back(name);
      registry.AddOrGet(name);
    } else if (!registered.empty()) {  // a workstation disconnects (any spelling)
      const size_t at = random() % registered.size();
      registry.Remove(cp932::NameKey(registered[at]));
      registered.erase(registered.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  EXPECT_EQ(registry.Count(), registered.size());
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
