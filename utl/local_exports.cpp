// The agent-road exports: each one is a single request to the local agent of this
// workstation, except the probe, the start and the stop of the agent itself. Every
// export catches everything at its own boundary: an exception (only std::bad_alloc
// can arise) becomes code 1001, or is swallowed by the exports that record nothing.
#include <cstring>
#include <string>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/frame.h"
#include "common/settings.h"
#include "common/version.h"
#include "platform/computer_name.h"
#include "platform/cp932.h"
#include "platform/process.h"
#include "utl/OrvallineUtl.h"
#include "utl/agent_control.h"
#include "utl/exchange.h"
#include "utl/export_support.h"
#include "utl/last_error.h"

namespace orv::utl {
namespace {

// Request codes of the local catalogue.
constexpr uint32_t kStartAp = 1002;
constexpr uint32_t kEndAp = 1003;
constexpr uint32_t kChangeServer = 1109;
constexpr uint32_t kPutApsysRegistryKey = 1110;
constexpr uint32_t kDisconnectFromServer = 1112;
constexpr uint32_t kNotifyApsysVerToServer = 1113;
constexpr uint32_t kExecApplication = 1114;
constexpr uint32_t kSyncToServer = 1116;
constexpr uint32_t kGetInformation = 1120;

constexpr uint32_t kPathSize = 260;
constexpr uint32_t kParametersSize = 780;
constexpr uint32_t kInformationReplySize = 48;  // ReplyHead, version, name

// One request whose reply is only the ReplyHead; `map` turns the answer into the
// record. A text that does not fit its field is refused with 87 before connecting.
template <typename Map>
uint32_t AgentRequest(uint32_t code, const RequestFields& fields, Map map) {
  if (!fields.valid()) return SetLibraryError(kInvalidParameter, 0);
  FrameBuffer buffer;
  if (!LocalExchange(code, fields, &buffer)) return LastErrorCode();
  return RecordReplyHead(&buffer, kErrLocalReceive, map);
}

// This computer's view of its agent, used when the agent does not answer.
void FillFromThisComputer(LocalInformation* info) {
  VersionNumber version = ParseVersionOrZero(VersionText(InstallKey::kLocal));
  info->versionHigh = version.versionHigh;
  info->versionLow = version.versionLow;
  memset(info->name, 0, sizeof info->name);
  cp932::WriteField(info->name, sizeof info->name, platform::ComputerName());
}

// Asks the running agent for its information; overwrites *info (when not null) only
// with a complete answer whose name is terminated. Records nothing.
void FillFromAgent(LocalInformation* info) {
  FrameBuffer buffer;
  LocalRequestHead head;
  head.code = kGetInformation;
  head.process_id = platform::CurrentProcessId();
  if (!head.AppendTo(&buffer)) return;
  uint32_t system_error = 0;
  if (!RoundTrip(LocalPipeName(), &buffer, &system_error)) return;
  uint8_t reply[kInformationReplySize];
  if (!buffer.Take(reply, sizeof reply)) return;
  const uint8_t* name = reply + 16;
  if (info == nullptr || !IsTerminated(name, ZUNQ_CLIENT_NAME_SIZE)) return;
  info->versionHigh = GetU32(reply + 8);
  info->versionLow = GetU32(reply + 12);
  memcpy(info->name, name, ZUNQ_CLIENT_NAME_SIZE);
}

}  // namespace
}  // namespace orv::utl

using namespace orv;
using namespace orv::utl;

extern "C" {

ZUNQ_API int32_t ZUNQ_LocalIsRunning(void) {
  return ProbeExport([] { return IsAgentRunning(); });
}

ZUNQ_API uint32_t ZUNQ_LocalRun(void) {
  BeginExportCall();
  return Guarded([] { return RunAgent(); });
}

ZUNQ_API int32_t ZUNQ_LocalTerminate(uint32_t wait_ms) {
  return StopExport([=] { return TerminateAgent(wait_ms); });
}

ZUNQ_API uint32_t ZUNQ_LocalGetInformation(LocalInformation* info) {
  BeginExportCall();
  try {
    if (info != nullptr) FillFromThisComputer(info);
    FillFromAgent(info);
  } catch (...) {
    // Nothing is recorded; the record keeps what it was given so far.
  }
  SetLibraryError(0, 0);
  return 0;
}

ZUNQ_API uint32_t ZUNQ_LocalStartAp(const char* apsys_name) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    fields.AddText(apsys_name, ZUNQ_APSYS_NAME_SIZE);
    return AgentRequest(kStartAp, fields, MapStartApAnswer);
  });
}

ZUNQ_API uint32_t ZUNQ_LocalEndAp(void) {
  BeginExportCall();
  return Guarded([] { return AgentRequest(kEndAp, RequestFields(), MapEndApAnswer); });
}

ZUNQ_API uint32_t ZUNQ_LocalChangeServer(const char* server_name) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    fields.AddText(server_name, ZUNQ_CLIENT_NAME_SIZE);
    return AgentRequest(kChangeServer, fields, AsAnswered);
  });
}

ZUNQ_API uint32_t ZUNQ_LocalPutApsysRegistryKey(const char* apsys_name,
                                                uint32_t monitor_flag, uint8_t notation,
                                                uint8_t division, const char* version_key,
                                                const char* version_value_name,
                                                const char* program_key,
                                                const char* program_value_name) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    fields.AddText(apsys_name, ZUNQ_APSYS_NAME_SIZE);
    fields.AddU32(monitor_flag);
    fields.AddU8(notation);
    fields.AddU8(division);
    fields.AddText(version_key, kPathSize);
    fields.AddText(version_value_name, kPathSize);
    fields.AddText(program_key, kPathSize);
    fields.AddText(program_value_name, kPathSize);
    fields.AddZeros(2);
    return AgentRequest(kPutApsysRegistryKey, fields, AsAnswered);
  });
}

ZUNQ_API uint32_t ZUNQ_LocalDisconnectFromServer(void) {
  BeginExportCall();
  return Guarded(
      [] { return AgentRequest(kDisconnectFromServer, RequestFields(), AsAnswered); });
}

ZUNQ_API uint32_t ZUNQ_LocalNotifyApsysVerToServer(void) {
  BeginExportCall();
  return Guarded([] {
    return AgentRequest(kNotifyApsysVerToServer, RequestFields(), MapEndApAnswer);
  });
}

ZUNQ_API uint32_t ZUNQ_LocalExecApplication(const char* program,
                                            const char* working_folder,
                                            const char* parameters) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    fields.AddText(program, kPathSize);
    fields.AddText(working_folder != nullptr ? working_folder : "", kPathSize);
    fields.AddText(parameters != nullptr ? parameters : "", kParametersSize);
    return AgentRequest(kExecApplication, fields, AsAnswered);
  });
}

ZUNQ_API uint32_t ZUNQ_LocalSyncToServer(void) {
  BeginExportCall();
  return Guarded([] { return AgentRequest(kSyncToServer, RequestFields(), AsAnswered); });
}

}  // extern "C"
