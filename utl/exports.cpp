// The exported functions of the library. Each one catches everything at its own
// boundary: an exception (only std::bad_alloc can arise) becomes code 1001.
#include <cstring>
#include <new>
#include <string>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/frame.h"
#include "platform/file_system.h"
#include "utl/OrvallineUtl.h"
#include "utl/client_list.h"
#include "utl/exchange.h"
#include "utl/export_support.h"
#include "utl/last_error.h"
#include "utl/server_control.h"
#include "utl/update_file_name.h"

namespace orv::utl {
namespace {

// Request codes of the server catalogue.
constexpr uint32_t kGetServerInformation = 2101;
constexpr uint32_t kGetApsysList = 2112;
constexpr uint32_t kGetApsysUpdateList = 2113;
constexpr uint32_t kAppendUpdate = 2114;
constexpr uint32_t kRemoveUpdate = 2115;
// One request code serves the three client apsys list exports, which differ only in the pipe they
// address.
constexpr uint32_t kGetClientApsysList = 2118;
constexpr uint32_t kChangePipeNameMode = 2122;

// The information reply carries 88 bytes after the ReplyHead; only the first eight, the two
// version words, are read, but all 88 must arrive.
constexpr uint32_t kInformationBlockSize = 88;

// Each layout is {wire_size, element_size, text_width, copy_end}. An apsys record is just its
// 64-byte name. An update record is a 260-byte name with bytes 260..278 (four version words,
// notation, division) copied and its last two wire bytes dropped; a client apsys record is a
// 64-byte name with bytes 64..74 (two version words, notation, division) copied, again dropping
// the final two of its 76 bytes.
constexpr ListLayout kApsysListLayout{64, sizeof(ApsysListElement), 64, 64};
constexpr ListLayout kUpdateListLayout{280, sizeof(UpdateModuleRecord), 260, 278};
constexpr ListLayout kClientApsysLayout{76, sizeof(ApsysVersionRecord), 64, 74};

// Records a refused call: a missing or too long text, a missing output.
uint32_t RefuseInvalidParameter() { return SetLibraryError(kInvalidParameter, 0); }

// ServerExchange with no fields and an answer of only ReplyHead + `block_size` bytes.
uint32_t InformationExchange(const std::string& pipe, ServerInformation* info) {
  FrameBuffer buffer;
  if (!ServerExchange(pipe, kGetServerInformation, RequestFields(), &buffer)) {
    // ServerExchange has already recorded 9004, 9005 or 9006 with its system error, so the
    // recorded code is simply passed on.
    return LastErrorCode();
  }
  // Head and block are taken in one piece: a reply shorter than ReplyHead::kSize + 88 bytes
  // records 9006 with extended 0 and leaves *info as it was.
  uint8_t reply[ReplyHead::kSize + kInformationBlockSize];
  if (!buffer.Take(reply, sizeof reply)) return SetLibraryError(kErrServerReceive, 0);
  ReplyHead head = ReplyHead::Decode(reply);
  // The versions are written only on a 0 result, so a peer failure leaves *info untouched; a null
  // info, as CommonCheckServerName passes, only tests that the server answers.
  if (head.result == 0 && info != nullptr) {
    info->versionHigh = GetU32(reply + ReplyHead::kSize);
    info->versionLow = GetU32(reply + ReplyHead::kSize + 4);
  }
  // The peer's result and extended code are recorded as they stand, so a 0 result also clears the
  // record.
  return SetLibraryError(head.result, head.extended);
}

template <typename Element>
uint32_t ListExchange(const std::string& pipe, uint32_t code, const RequestFields& fields,
                      const ListLayout& layout, int32_t* count, Element** list) {
  // Null outputs are refused before anything is written to them; once both are present they are
  // cleared first, so a later refusal of an invalid text still leaves 0 and null.
  if (count == nullptr || list == nullptr) return RefuseInvalidParameter();
  *count = 0;
  *list = nullptr;
  if (!fields.valid()) return RefuseInvalidParameter();
  FrameBuffer buffer;
  if (!ServerExchange(pipe, code, fields, &buffer)) return LastErrorCode();
  void* array = nullptr;
  // ReadListReply works from the layout alone and hands back an untyped array; on any failure it
  // leaves *count 0 and the array null, which the cast passes on.
  uint32_t result = ReadListReply(&buffer, layout, count, &array);
  *list = static_cast<Element*>(array);
  return result;
}

// Every workstation the server lists, in pages when it knows them.
uint32_t ClientListExchange(const std::string& pipe, int32_t* count,
                            ClientListElement** list) {
  // The null check comes before FetchClientList touches either output, so a call with one null
  // output leaves the other as the caller gave it.
  if (count == nullptr || list == nullptr) return RefuseInvalidParameter();
  return FetchClientList(pipe, count, list);
}

// A request whose answer is only the ReplyHead; `map` turns it into the record.
template <typename Map>
uint32_t PlainExchange(const std::string& pipe, uint32_t code,
                       const RequestFields& fields, Map map) {
  // Invalid fields, such as a null or too long text, are refused before connecting, so the server
  // sees no request.
  if (!fields.valid()) return RefuseInvalidParameter();
  FrameBuffer buffer;
  if (!ServerExchange(pipe, code, fields, &buffer)) return LastErrorCode();
  // A reply shorter than a ReplyHead is recorded as 9006; otherwise `map` decides the recorded
  // pair.
  return RecordReplyHead(&buffer, kErrServerReceive, map);
}

// A null name, or one that with its NUL exceeds ZUNQ_CLIENT_NAME_SIZE bytes, makes the returned
// fields invalid, which the list exchange then refuses with 87.
RequestFields ClientNameField(const char* client_name) {
  RequestFields fields;
  fields.AddText(client_name, ZUNQ_CLIENT_NAME_SIZE);
  return fields;
}

}  // namespace
}  // namespace orv::utl

using namespace orv;
using namespace orv::utl;

extern "C" {

// The three last-error exports skip BeginExportCall, so they read what the previous export call
// left instead of clearing it.
ZUNQ_API uint32_t ZUNQ_GetLastErrorCode(void) { return LastErrorCode(); }

ZUNQ_API uint32_t ZUNQ_GetLastExErrorCode(void) { return LastExtendedCode(); }

ZUNQ_API uint32_t ZUNQ_GetLastErrorMessage(char* buffer) {
  return CopyLastErrorMessage(buffer);
}

ZUNQ_API int32_t ZUNQ_ServerIsRunning(void) {
  // ProbeExport records (0, 0) on entry and nothing after, so the probe's answer never shows in
  // the last-error record.
  return ProbeExport([] { return IsServerRunning(); });
}

ZUNQ_API uint32_t ZUNQ_ServerRun(void) {
  BeginExportCall();
  // RunServer records its own outcome; Guarded only turns an exception into 1001.
  return Guarded([] { return RunServer(); });
}

ZUNQ_API int32_t ZUNQ_ServerTerminate(uint32_t wait_ms) {
  // wait_ms is captured by value; StopExport records 0 whether or not the server is reported gone.
  return StopExport([=] { return TerminateServer(wait_ms); });
}

ZUNQ_API uint32_t ZUNQ_ServerGetInformation(ServerInformation* info) {
  BeginExportCall();
  // An empty computer name gives an empty pipe name, which ServerExchange fails to open with 9004.
  return Guarded([&] { return InformationExchange(ThisComputerServerPipeName(), info); });
}

ZUNQ_API uint32_t ZUNQ_LocalGetServerInformation(ServerInformation* info) {
  BeginExportCall();
  // Without a configured server name the pipe name is empty, and the call fails with 9004 as with
  // a missing computer name.
  return Guarded([&] { return InformationExchange(ConfiguredServerPipeName(), info); });
}

ZUNQ_API uint32_t ZUNQ_CommonGetServerInformation(const char* server_name,
                                                  ServerInformation* info) {
  BeginExportCall();
  return Guarded([&] {
    // A null name is refused with 87; an empty name or one holding a path separator yields an
    // empty pipe name and so 9004, without any request reaching a server.
    if (server_name == nullptr) return RefuseInvalidParameter();
    return InformationExchange(NamedServerPipeName(server_name), info);
  });
}

ZUNQ_API uint32_t ZUNQ_CommonCheckServerName(const char* server_name) {
  BeginExportCall();
  return Guarded([&] {
    if (server_name == nullptr) return RefuseInvalidParameter();
    // Passing no record makes the call a reachability test: only the open, send, receive and the
    // peer's result are recorded.
    return InformationExchange(NamedServerPipeName(server_name), nullptr);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerGetApsysList(int32_t* count, ApsysListElement** list) {
  BeginExportCall();
  return Guarded([&] {
    return ListExchange(ThisComputerServerPipeName(), kGetApsysList, RequestFields(),
                        kApsysListLayout, count, list);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerGetApsysUpdateList(const char* apsys_name, int32_t* count,
                                                UpdateModuleRecord** list) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    // A null or too long apsys name marks the fields invalid; ListExchange then clears the outputs
    // and records 87 without connecting.
    fields.AddText(apsys_name, ZUNQ_APSYS_NAME_SIZE);
    return ListExchange(ThisComputerServerPipeName(), kGetApsysUpdateList, fields,
                        kUpdateListLayout, count, list);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerGetClientList(int32_t* count, ClientListElement** list) {
  BeginExportCall();
  return Guarded(
      [&] { return ClientListExchange(ThisComputerServerPipeName(), count, list); });
}

ZUNQ_API uint32_t ZUNQ_LocalGetServerClientList(int32_t* count,
                                                ClientListElement** list) {
  BeginExportCall();
  return Guarded(
      [&] { return ClientListExchange(ConfiguredServerPipeName(), count, list); });
}

ZUNQ_API uint32_t ZUNQ_CommonGetClientList(const char* server_name, int32_t* count,
                                           ClientListElement** list) {
  BeginExportCall();
  return Guarded([&] {
    if (server_name == nullptr) return RefuseInvalidParameter();
    return ClientListExchange(NamedServerPipeName(server_name), count, list);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerGetClientApsysList(const char* client_name, int32_t* count,
                                                ApsysVersionRecord** list) {
  BeginExportCall();
  return Guarded([&] {
    // The client name travels in a field of ZUNQ_CLIENT_NAME_SIZE bytes; the reply's records are
    // read with kClientApsysLayout.
    return ListExchange(ThisComputerServerPipeName(), kGetClientApsysList,
                        ClientNameField(client_name), kClientApsysLayout, count, list);
  });
}

ZUNQ_API uint32_t ZUNQ_LocalGetServerClientApsysList(const char* client_name,
                                                     int32_t* count,
                                                     ApsysVersionRecord** list) {
  BeginExportCall();
  return Guarded([&] {
    return ListExchange(ConfiguredServerPipeName(), kGetClientApsysList,
                        ClientNameField(client_name), kClientApsysLayout, count, list);
  });
}

ZUNQ_API uint32_t ZUNQ_CommonGetClientApsysList(const char* server_name,
                                                const char* client_name, int32_t* count,
                                                ApsysVersionRecord** list) {
  BeginExportCall();
  return Guarded([&] {
    // This refusal comes before ListExchange, so with a null server name the outputs keep whatever
    // the caller put there.
    if (server_name == nullptr) return RefuseInvalidParameter();
    return ListExchange(NamedServerPipeName(server_name), kGetClientApsysList,
                        ClientNameField(client_name), kClientApsysLayout, count, list);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerAppendUpdate(const char* path, uint32_t overwrite) {
  BeginExportCall();
  return Guarded([&] {
    // The checks run in this order: null path 87, missing file 1003, a name that is not an update
    // file 9012; only then can a path too long for its field make the fields invalid and give 87.
    if (path == nullptr) return RefuseInvalidParameter();
    if (!platform::PathExists(path)) return SetLibraryError(kErrFileNotFound, 0);
    std::optional<UpdateFileInfo> info = ParseUpdateFileName(path);
    if (!info) return SetLibraryError(kErrNotUpdateFile, 0);
    RequestFields fields;
    // The block is 64 + 16 + 1 + 1 + 260 + 2 + 4 = 348 bytes: name, applicable and updated
    // versions (high then low), notation, division, path, two zero bytes, overwrite.
    fields.AddText(info->display_name.c_str(), ZUNQ_APSYS_NAME_SIZE);
    fields.AddU32(info->applicable_version.versionHigh);
    fields.AddU32(info->applicable_version.versionLow);
    fields.AddU32(info->updated_version.versionHigh);
    fields.AddU32(info->updated_version.versionLow);
    fields.AddU8(info->notation);
    fields.AddU8(info->division);
    fields.AddText(path, ZUNQ_FILE_NAME_SIZE);
    // The two zero bytes put the overwrite word at offset 344 of the block.
    fields.AddZeros(2);
    fields.AddU32(overwrite);
    // AsAnswered records the peer's answer unchanged, so a 7001 reaches the caller as is.
    return PlainExchange(ThisComputerServerPipeName(), kAppendUpdate, fields, AsAnswered);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerRemoveUpdate(const char* apsys_name, const char* file_name) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    fields.AddText(apsys_name, ZUNQ_APSYS_NAME_SIZE);
    fields.AddText(file_name, ZUNQ_FILE_NAME_SIZE);
    return PlainExchange(ThisComputerServerPipeName(), kRemoveUpdate, fields,
                         MapRemoveUpdateAnswer);
  });
}

ZUNQ_API uint32_t ZUNQ_ServerChangePipeNameMode(uint32_t mode,
                                                const char* indicated_pipe_name) {
  BeginExportCall();
  return Guarded([&] {
    RequestFields fields;
    fields.AddU32(mode);
    // The block is 36 bytes: the mode word, then the text in a ZUNQ_CLIENT_NAME_SIZE field; an
    // empty text fits, a null one is refused with 87.
    fields.AddText(indicated_pipe_name, ZUNQ_CLIENT_NAME_SIZE);
    return PlainExchange(ThisComputerServerPipeName(), kChangePipeNameMode, fields,
                         AsAnswered);
  });
}

}  // extern "C"
