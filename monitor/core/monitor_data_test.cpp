// The client library binding and the data fetch, against the built library and a real
// server in a machine root.
#include "monitor/core/monitor_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "monitor/core/monitor_test_support.h"
#include "monitor/core/text.h"
#include "monitor/core/uniformity.h"
#include "monitor/core/utl_library.h"

namespace orv::monitor {
namespace {

using testing::ApsysSpec;

// Binds the library built alongside the tests. 31 is the size of the name list, and the two
// spot-checked pointers must be set. Release must clear them again.
TEST(UtlLibrary, BindsEveryNameOfTheBuiltLibrary) {
  CUtlLibrary library;
  ASSERT_TRUE(library.BindPath(testing::kBuiltLibrary)) << library.BindError();
  EXPECT_TRUE(library.IsBound());
  EXPECT_EQ(UtlLibraryNames().size(), 31u);
  EXPECT_NE(library.ZUNQ_ServerChangePipeNameMode, nullptr);
  EXPECT_NE(library.ZUNQ_GetLastErrorCode, nullptr);
  library.Release();
  EXPECT_FALSE(library.IsBound());
  EXPECT_EQ(library.ZUNQ_GetLastErrorCode, nullptr);
}

// A library lacking ZUNQ_LocalExecApplication must fail to bind, name that symbol in BindError and
// leave every pointer null.
TEST(UtlLibrary, OneMissingNameLeavesNothingBound) {
  CUtlLibrary library;
  ASSERT_TRUE(std::filesystem::exists(testing::kIncompleteLibrary));
  EXPECT_FALSE(library.BindPath(testing::kIncompleteLibrary));
  EXPECT_FALSE(library.IsBound());
  EXPECT_NE(library.BindError().find("ZUNQ_LocalExecApplication"), std::string::npos);
  // Names that were found before the missing one are cleared as well.
  EXPECT_EQ(library.ZUNQ_GetLastErrorCode, nullptr);
  EXPECT_EQ(library.ZUNQ_ServerChangePipeNameMode, nullptr);
  // While unbound, LastErrorMessage yields an empty string.
  EXPECT_EQ(library.LastErrorMessage(), "");

  // A path that does not exist also fails, with a non-empty error.
  EXPECT_FALSE(library.BindPath("/nonexistent/libOrvallineUtl.so"));
  EXPECT_FALSE(library.BindError().empty());
}

TEST(UtlLibrary, TheProgramFolderComesFirstThenLibBesideIt) {
  // The test program lives in tests/, which holds no library; ../lib/ does.
  EXPECT_EQ(CUtlLibrary::LibraryCandidate(),
            std::string(ORV_BUILD_DIR) + "/tests/../lib/libOrvallineUtl.so");
}

// Each test gets a fresh simulated computer, MONSRV on a loopback address and a free port, plus a
// bound library; TearDown releases the library before the computer.
class MonitorFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<orv::testing::SimulatedComputer>(
        "MONSRV", "127.0.0.21", orv::testing::PickFreePort());
    library_ = testing::BindBuiltLibrary();
  }
  void TearDown() override {
    library_.reset();
    computer_.reset();
  }

  std::unique_ptr<orv::testing::SimulatedComputer> computer_;
  std::unique_ptr<CUtlLibrary> library_;
};

// Registers three workstations, WS03 with no systems; WS01 has PALVEX 3.4 with notation 1 and
// division 3, plus a system with a Japanese name. One module is then put in the store.
TEST_F(MonitorFetchTest, ServerModeFetchesClientsTheirSystemsAndTheStore) {
  computer_->StartServer();
  testing::RegisterWorkstation(*computer_, "WS01",
                               {{"PALVEX", MakeVersion(3, 4, 0, 0), 1, 3},
                                {Sjis("製図"), MakeVersion(1, 0, 0, 0)}});
  testing::RegisterWorkstation(*computer_, "WS02", {{"PALVEX", MakeVersion(3, 3, 0, 0)}});
  testing::RegisterWorkstation(*computer_, "WS03", {});
  const std::string module = computer_->root() + "/PALVEX3400UP3300.exe";
  // The module file must exist on disk before ZUNQ_ServerAppendUpdate is given its path.
  std::ofstream(module) << "module";
  ASSERT_EQ(library_->ZUNQ_ServerAppendUpdate(module.c_str(), 0), 0u)
      << library_->LastErrorMessage();

  MonitorData data;
  FetchOutcome outcome = FetchMonitorData(*library_, true, &data);
  EXPECT_FALSE(outcome.sync_failure_message.has_value());
  // Clients come back in registration order, and each one's systems keep their order.
  ASSERT_EQ(data.clients.size(), 3u);
  EXPECT_EQ(data.clients[0].name, "WS01");
  ASSERT_EQ(data.clients[0].apsys.size(), 2u);
  EXPECT_EQ(data.clients[0].apsys[0].version, MakeVersion(3, 4, 0, 0));
  EXPECT_EQ(data.clients[0].apsys[0].notation, 1);
  EXPECT_EQ(data.clients[0].apsys[0].division, 3);
  EXPECT_EQ(data.clients[0].apsys[1].name, Sjis("製図"));
  EXPECT_TRUE(data.clients[2].apsys.empty());
  ASSERT_EQ(data.apsys_updates.size(), 1u);
  EXPECT_EQ(data.apsys_updates[0].name, "PALVEX");
  ASSERT_EQ(data.apsys_updates[0].updates.size(), 1u);
  EXPECT_EQ(data.apsys_updates[0].updates[0].file_name, "PALVEX3400UP3300.exe");
  // Both versions of the module are read from the store's record, not from the file name.
  EXPECT_EQ(data.apsys_updates[0].updates[0].applicable_version, MakeVersion(3, 3, 0, 0));
  EXPECT_EQ(data.apsys_updates[0].updates[0].updated_version, MakeVersion(3, 4, 0, 0));

  // WS01 holds PALVEX 3.4 and WS02 PALVEX 3.3, so PALVEX is reported as differing.
  UniformityResult uniformity = FindVersionDifference(data);
  EXPECT_EQ(uniformity.kind, UniformityResult::Kind::kDiffers);
  EXPECT_EQ(uniformity.apsys_name, "PALVEX");

  // A refetch replaces what was there; a stopped server leaves every list empty.
  ASSERT_NE(library_->ZUNQ_ServerTerminate(30000), 0);
  // With the server stopped the list calls fail, so the refetch leaves both cleared lists empty.
  FetchMonitorData(*library_, true, &data);
  EXPECT_TRUE(data.clients.empty());
  EXPECT_TRUE(data.apsys_updates.empty());
}

// No agent runs here, so the local sync fails with a non-empty message; the "stale" client is
// still cleared.
TEST_F(MonitorFetchTest, LocalModeWithoutAnAgentReportsTheFailedSyncAndStaysEmpty) {
  MonitorData data;
  data.FindOrAddClient("stale");
  FetchOutcome outcome = FetchMonitorData(*library_, false, &data);
  ASSERT_TRUE(outcome.sync_failure_message.has_value());
  EXPECT_FALSE(outcome.sync_failure_message->empty());
  EXPECT_TRUE(data.clients.empty());

  // A never-bound library still clears the data before returning.
  CUtlLibrary unbound;
  data.FindOrAddClient("stale");
  outcome = FetchMonitorData(unbound, true, &data);
  EXPECT_TRUE(data.clients.empty());
}

}  // namespace
}  // namespace orv::monitor
