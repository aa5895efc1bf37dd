// Test support for the monitor: a server computer (a machine root running the real
// server program) with workstations registered through raw requests, and the built
// client library bound as the monitor binds it.
#ifndef ORVALLINE_MONITOR_CORE_MONITOR_TEST_SUPPORT_H_
#define ORVALLINE_MONITOR_CORE_MONITOR_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/version.h"
#include "monitor/core/utl_library.h"
#include "server/server_test_support.h"

namespace orv::monitor::testing {

inline constexpr char kBuiltLibrary[] = ORV_BUILD_DIR "/lib/libOrvallineUtl.so";
// A library with every name but ZUNQ_LocalExecApplication.
inline constexpr char kIncompleteLibrary[] =
    ORV_BUILD_DIR "/tests/incomplete_utl/libOrvallineUtl.so";

struct ApsysSpec {
  std::string name;
  VersionNumber version;
  uint8_t notation = 3;
  uint8_t division = 4;
};

inline std::string ApsysRecordBytes(const ApsysSpec& spec) {
  std::string record(76, '\0');
  std::memcpy(record.data(), spec.name.data(), std::min<size_t>(spec.name.size(), 63));
  PutU32(reinterpret_cast<uint8_t*>(record.data()) + 64, spec.version.versionHigh);
  PutU32(reinterpret_cast<uint8_t*>(record.data()) + 68, spec.version.versionLow);
  record[72] = static_cast<char>(spec.notation);
  record[73] = static_cast<char>(spec.division);
  return record;
}

// Registers a workstation with the running server of `computer` (ConnectClientUnique,
// then NotifyApsysVer) and answers the name the server gave it.
inline std::string RegisterWorkstation(orv::testing::SimulatedComputer& computer,
                                       const std::string& name,
                                       const std::vector<ApsysSpec>& apsys) {
  auto connected = computer.Request(orv::testing::RawHead(2124, name, ""));
  EXPECT_TRUE(connected && connected->payload.size() == 64 && connected->result() == 0)
      << "ConnectClientUnique of " << name;
  if (!connected || connected->payload.size() != 64) return {};
  const std::string registered = connected->TextAt(32, 32);
  std::string payload = orv::testing::RawHead(2010, registered, "") +
                        orv::testing::U32Bytes(static_cast<uint32_t>(apsys.size()));
  for (const ApsysSpec& spec : apsys) payload += ApsysRecordBytes(spec);
  auto notified = computer.Request(payload);
  EXPECT_TRUE(notified && notified->result() == 0) << "NotifyApsysVer of " << name;
  return registered;
}

inline std::unique_ptr<CUtlLibrary> BindBuiltLibrary() {
  auto library = std::make_unique<CUtlLibrary>();
  EXPECT_TRUE(library->BindPath(kBuiltLibrary)) << library->BindError();
  return library;
}

}  // namespace orv::monitor::testing

#endif  // ORVALLINE_MONITOR_CORE_MONITOR_TEST_SUPPORT_H_
