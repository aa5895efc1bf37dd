#include "server/client_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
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
  for (const auto& entry : registry.Entries()) names.push_back(entry.second.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(registry.Find("beta"), nullptr);
  // A removed name can come back and goes to the end.
  registry.AddOrGet("Beta");
  EXPECT_EQ(std::prev(registry.Entries().end())->second.name, "Beta");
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

// A channel that hands out one frame from memory, so that a buffer can hold request
// fields as received (cursor at the start).
class FrameFeed : public PipeChannel {
 public:
  explicit FrameFeed(const std::string& payload) {
    FrameHeader header;
    header.payload_length = static_cast<uint32_t>(payload.size());
    header.check = kFrameCheck;
    uint8_t bytes[FrameHeader::kSize];
    header.Encode(bytes);
    input_.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    input_ += payload;
  }
  bool Read(void* buffer, uint32_t n, uint32_t* got) override {
    const size_t take = std::min<size_t>(n, input_.size() - position_);
    std::memcpy(buffer, input_.data() + position_, take);
    position_ += take;
    *got = static_cast<uint32_t>(take);
    return take == n || Fail(109);
  }

 private:
  std::string input_;
  size_t position_ = 0;
};

std::string U32Bytes(uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// One GetClientListPage round on the handler, as the server runs it.
struct ClientPage {
  uint32_t total = 0;
  bool more = false;
  uint64_t resume_key = 0;
  std::vector<std::string> names;
};

std::optional<ClientPage> RequestPage(const ClientRegistry& registry, uint64_t resume_key,
                                      uint32_t page_size) {
  FrameBuffer buffer(kFrameCapacity);
  FrameFeed feed(U32Bytes(static_cast<uint32_t>(resume_key)) +
                 U32Bytes(static_cast<uint32_t>(resume_key >> 32)) + U32Bytes(page_size));
  EXPECT_TRUE(buffer.Receive(&feed));
  if (!HandleGetClientListPage(registry, buffer)) return std::nullopt;
  const uint8_t* reply = buffer.payload();
  EXPECT_EQ(GetU32(reply), 0u);
  ClientPage page;
  page.total = GetU32(reply + 8);
  page.more = GetU32(reply + 12) != 0;
  page.resume_key =
      GetU32(reply + 16) | (static_cast<uint64_t>(GetU32(reply + 20)) << 32);
  const uint32_t count = GetU32(reply + 24);
  EXPECT_EQ(buffer.payload_length(), 28 + 32 * count);
  for (uint32_t i = 0; i < count; ++i) {
    page.names.emplace_back(reinterpret_cast<const char*>(reply + 28 + 32 * i));
  }
  return page;
}

TEST(ClientRegistryTest, PagesListEveryNameOnceWhileTheListChanges) {
  ClientRegistry registry;
  for (const char* name : {"a", "b", "c", "d", "e"}) registry.AddOrGet(name);
  // Between two pages: what happens to the registry, and the page that follows.
  struct Step {
    const char* what;
    std::vector<std::string> remove, add;
    std::vector<std::string> page;
    bool more;
  } steps[] = {
      {"first page", {}, {}, {"a", "b"}, true},
      // The page's last entry goes: the next page still starts after it.
      {"last listed removed", {"b"}, {}, {"c", "d"}, true},
      // One listed and one unlisted go, one comes (at the end), a listed one comes
      // back (also at the end: it really went and came).
      {"changes ahead", {"a", "e"}, {"f", "A"}, {"f", "A"}, false},
  };
  uint64_t resume_key = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& name : step.remove) registry.Remove(name);
    for (const auto& name : step.add) registry.AddOrGet(name);
    auto page = RequestPage(registry, resume_key, 2);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->names, step.page);
    EXPECT_EQ(page->more, step.more);
    EXPECT_EQ(page->total, registry.Count());
    EXPECT_GT(page->resume_key, resume_key);
    resume_key = page->resume_key;
  }
  // Past the end: an empty last page that keeps the key.
  auto end = RequestPage(registry, resume_key, 2);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->names.empty());
  EXPECT_FALSE(end->more);
  EXPECT_EQ(end->resume_key, resume_key);
}

TEST(ClientRegistryTest, PagesFillTheFrameAndCoverLongLists) {
  ClientRegistry registry;
  for (int i = 0; i < 5000; ++i) registry.AddOrGet("pc" + std::to_string(i));
  // Page size 0 and one beyond the frame both give a full frame.
  for (uint32_t page_size : {0u, 100000u}) {
    std::vector<std::string> names;
    uint64_t resume_key = 0;
    std::vector<size_t> sizes;
    for (bool more = true; more;) {
      auto page = RequestPage(registry, resume_key, page_size);
      ASSERT_TRUE(page.has_value());
      sizes.push_back(page->names.size());
      names.insert(names.end(), page->names.begin(), page->names.end());
      resume_key = page->resume_key;
      more = page->more;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2047, 2047, 906}));
    ASSERT_EQ(names.size(), 5000u);
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(names[i], "pc" + std::to_string(i));
  }
  // A request without its fields gets no reply.
  FrameBuffer cut(kFrameCapacity);
  FrameFeed feed(U32Bytes(0) + U32Bytes(0));
  ASSERT_TRUE(cut.Receive(&feed));
  EXPECT_FALSE(HandleGetClientListPage(registry, cut));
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
