// The version-uniformity search of the status line and the distinct system names.
#include "monitor/core/uniformity.h"

#include <gtest/gtest.h>

#include "monitor/core/text.h"

namespace orv::monitor {
namespace {

// One workstation by name, with its systems in the order they are added.
struct ClientSpec {
  std::string name;
  std::vector<MonitorClientApsys> apsys;
};

// Builds the data through FindOrAddClient and AddApsys, so names that differ only in case merge
// exactly as they do in the monitor.
MonitorData Clients(const std::vector<ClientSpec>& clients) {
  MonitorData data;
  for (const ClientSpec& spec : clients) {
    MonitorClient& client = data.FindOrAddClient(spec.name);
    for (const MonitorClientApsys& entry : spec.apsys) client.AddApsys(entry);
  }
  return data;
}

// Notation and division default to 3 and 4, so cases where they do not matter can leave them out.
MonitorClientApsys Apsys(const std::string& name, VersionNumber version,
                         uint8_t notation = 3, uint8_t division = 4) {
  return {name, version, notation, division};
}

TEST(Uniformity, SearchTable) {
  const VersionNumber v3400 = MakeVersion(3, 4, 0, 0);
  const VersionNumber v3500 = MakeVersion(3, 5, 0, 0);
  const VersionNumber v0101 = MakeVersion(0, 1, 0, 1);
  // Each case holds the clients, the expected kind and the expected name; `what` labels the
  // failure output.
  struct Case {
    const char* what;
    std::vector<ClientSpec> clients;
    UniformityResult::Kind kind;
    std::string apsys_name;
  };
  // Traces: in "two differing systems", PC1 lists QAVR first, so QAVR is searched before PALVEX
  // and is reported; in "the reference is the first client", PC1 lacks PALVEX, PC2's v3500 becomes
  // the reference, PC3 matches it and PC4's v3400 differs; in "the name as the differing client
  // records it", PC3's "Palvex" is the one that differs.
  const std::vector<Case> cases = {
      {"no clients", {}, UniformityResult::Kind::kNoClients, ""},
      {"clients without systems",
       {{"PC1", {}}, {"PC2", {}}},
       UniformityResult::Kind::kUniform,
       ""},
      {"the first and third have the system, the second lacks it",
       {{"PC1", {Apsys("PALVEX", v3400)}},
        {"PC2", {Apsys("QAVR", v0101)}},
        {"PC3", {Apsys("PALVEX", v3400)}}},
       UniformityResult::Kind::kUniform,
       ""},
      {"3.40 and 3.4.0.0 are one version; notation and division do not count",
       {{"PC1", {Apsys("PALVEX", v3400, 1, 3)}}, {"PC2", {Apsys("PALVEX", v3400, 3, 4)}}},
       UniformityResult::Kind::kUniform,
       ""},
      {"two differing systems name the first in first-appearance order",
       {{"PC1", {Apsys("QAVR", v0101), Apsys("PALVEX", v3400)}},
        {"PC2", {Apsys("PALVEX", v3500), Apsys("QAVR", v3400)}}},
       UniformityResult::Kind::kDiffers,
       "QAVR"},
      {"the name as the differing client records it",
       {{"PC1", {Apsys("PALVEX", v3400)}},
        {"PC2", {Apsys("palvex", v3400)}},
        {"PC3", {Apsys("Palvex", v3500)}}},
       UniformityResult::Kind::kDiffers,
       "Palvex"},
      {"the reference is the first client that has the system",
       {{"PC1", {Apsys("CAD", v0101)}},
        {"PC2", {Apsys("PALVEX", v3500)}},
        {"PC3", {Apsys("PALVEX", v3500)}},
        {"PC4", {Apsys("PALVEX", v3400)}}},
       UniformityResult::Kind::kDiffers,
       "PALVEX"},
  };
  // EXPECT rather than ASSERT, so every case runs and reports even after an earlier case fails.
  for (const Case& c : cases) {
    UniformityResult result = FindVersionDifference(Clients(c.clients));
    EXPECT_EQ(result.kind, c.kind) << c.what;
    EXPECT_EQ(result.apsys_name, c.apsys_name) << c.what;
  }
}

// Expected texts come from Sjis over the same literals, so any change to the wording in
// uniformity.cpp shows up here.
TEST(Uniformity, StatusLineTexts) {
  EXPECT_EQ(UniformityText({UniformityResult::Kind::kNoClients, ""}),
            Sjis("接続中クライアントはありません。"));
  EXPECT_EQ(UniformityText({UniformityResult::Kind::kUniform, ""}),
            Sjis("接続クライアントのシステムバージョンは統一されています。"));
  // A Japanese system name whose trail bytes include '%' and 's' stays intact.
  EXPECT_EQ(UniformityText({UniformityResult::Kind::kDiffers, Sjis("製図システム")}),
            Sjis("製図システム バージョンが統一されていません。"));
}

TEST(MonitorData, NamesAreUniqueWithoutRegardToCaseAndKeepTheirOrder) {
  // "pc1" and "PC1" merge into one client under the first spelling; its systems are B, a, then C,
  // with b dropped as a case duplicate of B, and PC2 adds only D because A and c repeat existing
  // names.
  MonitorData data = Clients({{"pc1", {Apsys("B", {}), Apsys("a", {}), Apsys("b", {})}},
                              {"PC1", {Apsys("C", {})}},
                              {"PC2", {Apsys("A", {}), Apsys("D", {}), Apsys("c", {})}}});
  ASSERT_EQ(data.clients.size(), 2u);
  EXPECT_EQ(data.clients[0].name, "pc1");
  ASSERT_EQ(data.clients[0].apsys.size(), 3u);  // B, a, C
  // Distinct names keep their first appearance across all clients: B, a, C, D.
  EXPECT_EQ(data.DistinctApsysNames(), (std::vector<std::string>{"B", "a", "C", "D"}));

  // Update file names are also unique without regard to case: the second spelling is refused and
  // not stored.
  MonitorApsysUpdates updates{"PALVEX", {}};
  EXPECT_TRUE(updates.AddUpdate({"PALVEX3400UP3300.exe", {}, {}, 3, 4}));
  EXPECT_FALSE(updates.AddUpdate({"palvex3400up3300.EXE", {}, {}, 3, 4}));
  EXPECT_EQ(updates.updates.size(), 1u);
}

}  // namespace
}  // namespace orv::monitor
