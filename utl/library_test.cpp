// The client library as its users see it: loaded at run time by path, every export
// bound by name, run against a scripted fake server in a fresh machine root.
#include <malloc.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/settings.h"
#include "gtest/gtest.h"
#include "platform/registry.h"
#include "utl/utl_test_support.h"

namespace orv::utl::testing {
namespace {

// The machine root's computer name; kPipe is ThisComputerServerPipeName for it, so a fake server
// there answers every export that addresses this computer's server.
constexpr char kComputer[] = "UTLTEST";
constexpr char kPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_UTLTEST";

// A reply frame: the ReplyHead's result and detail words, then the payload `rest`.
std::string Reply(uint32_t result, uint32_t detail, const std::string& rest = "") {
  return Frame(U32(result) + U32(detail) + rest);
}

// A list reply: result, detail, count, records.
std::string ListReply(uint32_t count, const std::vector<std::string>& records,
                      uint32_t result = 0, uint32_t detail = 0) {
  // The count word is written as given and the records appended raw, so a reply can claim more or
  // fewer records than it carries.
  std::string rest = U32(count);
  for (const std::string& record : records) rest += record;
  return Reply(result, detail, rest);
}

// Each test binds the library's exports by name in a fresh machine root; SetUp stops at the first
// name that could not be bound.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = UtlApi::Load();
    ASSERT_NE(api_, nullptr) << dlerror();
    ASSERT_TRUE(api_->missing.empty()) << api_->missing.front();
  }

  void ExpectLastError(uint32_t code, uint32_t extended) {
    EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), code);
    EXPECT_EQ(api_->ZUNQ_GetLastExErrorCode(), extended);
  }

  ScopedMachineRoot root_{kComputer};
  std::unique_ptr<UtlApi> api_;
};

TEST_F(LibraryTest, ExportsExactlyTheLibraryNames) {
  std::set<std::string> expected;
// Each name of the export table becomes one entry of `expected`.
#define ORV_UTL_NAME(name) expected.insert(#name);
  ORV_UTL_EXPORTS(ORV_UTL_NAME)
#undef ORV_UTL_NAME
  std::string command = "nm -D --defined-only " + LibraryPath() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400] = {};
    unsigned long long address = 0;
    // Each line is address, type letter, name; only code, data, bss and weak symbols count, and
    // lines without an address do not scan to three fields.
    if (sscanf(line, "%llx %c %399s", &address, &type, name) == 3 &&
        (type == 'T' || type == 'D' || type == 'B' || type == 'W' || type == 'V')) {
      exported.insert(name);
    }
  }
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  // Set equality fails both for a table name the library lacks and for a library symbol the table
  // lacks.
  EXPECT_EQ(exported, expected);
}

TEST_F(LibraryTest, LastErrorAfterSuccessAndFailure) {
  FakeServer server(kPipe);
  // A failure first, so that the success below has something to clear.
  ServerInformation info{};
  // An empty name yields no pipe name, so the open fails with 9004 although a server is listening.
  EXPECT_EQ(api_->ZUNQ_CommonGetServerInformation("", &info), 9004u);
  EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), 9004u);
  // A null buffer reports the message length only.
  uint32_t length = api_->ZUNQ_GetLastErrorMessage(nullptr);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(api_->LastMessage().size(), length);

  // 88 payload bytes behind the head: the two version words, then 80 filler bytes that must arrive
  // but are not used.
  server.Script({Reply(0, 0, U32(0x00030004) + U32(0x00050006) + std::string(80, 'x'))});
  EXPECT_EQ(api_->ZUNQ_ServerGetInformation(&info), 0u);
  EXPECT_EQ(info.versionHigh, 0x00030004u);
  EXPECT_EQ(info.versionLow, 0x00050006u);
  // The success replaced the earlier 9004 with (0, 0) and an empty message.
  ExpectLastError(0, 0);
  EXPECT_EQ(api_->ZUNQ_GetLastErrorMessage(nullptr), 0u);
  // The buffer is overwritten with just the NUL.
  char buffer[8] = "garbage";
  EXPECT_EQ(api_->ZUNQ_GetLastErrorMessage(buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST_F(LibraryTest, NothingListeningGivesConnectFailureWithSystemError) {
  // Preset versions show that a failed call leaves the record untouched, as checked at the end.
  ServerInformation info{1, 2};
  EXPECT_EQ(api_->ZUNQ_ServerGetInformation(&info), 9004u);
  // Nothing listens on kPipe, so the open fails; 2 is the system error that failure leaves.
  ExpectLastError(9004, 2);
  // "（エラーコード：2）"
  const std::string suffix =
      "\x81\x69\x83\x47\x83\x89\x81\x5B\x83\x52\x81\x5B\x83\x68\x81\x46"
      "2\x81\x6A";
  // The end of the composed message is compared byte for byte against the suffix above.
  std::string message = api_->LastMessage();
  ASSERT_GE(message.size(), suffix.size());
  EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
  EXPECT_EQ(info.versionHigh, 1u);
  EXPECT_EQ(info.versionLow, 2u);
  // The probe records (0, 0) on entry, clearing the 9004 left above whatever it answers.
  EXPECT_FALSE(api_->ZUNQ_ServerIsRunning());
  ExpectLastError(0, 0);
}

TEST_F(LibraryTest, ServerNamesThatCannotBeAddressedGive9004) {
  // No Settings.ini on this workstation: no configured server.
  int32_t count = -1;
  // The list output points at count, a non-null marker, to show the export replaces it with null.
  ClientListElement* clients = reinterpret_cast<ClientListElement*>(&count);
  // No Settings.ini means no configured server name and so no pipe name: 9004, with both outputs
  // cleared.
  EXPECT_EQ(api_->ZUNQ_LocalGetServerClientList(&count, &clients), 9004u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(clients, nullptr);
  ServerInformation info{1, 2};
  EXPECT_EQ(api_->ZUNQ_LocalGetServerInformation(&info), 9004u);
  ApsysVersionRecord* records = nullptr;
  EXPECT_EQ(api_->ZUNQ_LocalGetServerClientApsysList("PC", &count, &records), 9004u);
  // An empty name, or one that would lead the request to another pipe of this computer.
  FakeServer server(kPipe);
  // An empty name; one whose backslashes would make the path lead to this computer's own server
  // pipe; one with a forward slash. Each yields no pipe name.
  for (const char* name : {"", ".\\PIPE\\ZUNQ_SERVER_UTLTEST\\x", "a/b"}) {
    EXPECT_EQ(api_->ZUNQ_CommonGetServerInformation(name, &info), 9004u) << name;
    EXPECT_EQ(api_->ZUNQ_CommonCheckServerName(name), 9004u) << name;
  }
  EXPECT_EQ(info.versionHigh, 1u);
  // None of these names reached the listening server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(LibraryTest, ConfiguredAndNamedServerOfThisComputer) {
  // This computer's own name addresses its local pipe, whichever way it is given.
  FakeServer server(kPipe);
  // Points the workstation's data directory into the machine root, where the Settings.ini written
  // below names the server in lower case.
  platform::RegistrySetText("SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "DataDir",
                            root_.path() + "/data/");
  std::filesystem::create_directories(root_.path() + "/data/Settings");
  WorkstationSettingsContent settings;
  settings.server_name = "utltest";
  std::ofstream(root_.path() + "/data/Settings/Settings.ini")
      << FormatSettingsIni(settings);
  const std::string info_reply = Reply(0, 0, U32(7) + U32(8) + std::string(80, '\0'));
  // One reply for each of the three calls below; each exchange consumes one.
  server.Script({info_reply, info_reply, info_reply});
  ServerInformation info{};
  // The mixed-case name reaches the same pipe as the upper-case computer name and the lower-case
  // configured one.
  EXPECT_EQ(api_->ZUNQ_CommonGetServerInformation("UtlTest", &info), 0u);
  EXPECT_EQ(info.versionLow, 8u);
  EXPECT_EQ(api_->ZUNQ_CommonCheckServerName("UTLTEST"), 0u);
  info = {};
  EXPECT_EQ(api_->ZUNQ_LocalGetServerInformation(&info), 0u);
  EXPECT_EQ(info.versionHigh, 7u);
}

TEST_F(LibraryTest, InformationReplies) {
  FakeServer server(kPipe);
  // Cases: a full reply; a peer failure with a full block, recorded as answered; a payload of four
  // bytes, too short for the block (9006, extended 0); no reply at all; and a frame cut after 30
  // of its bytes, the last two failing inside the receive itself.
  struct Case {
    const char* what;
    std::string reply;
    uint32_t code, extended;
    bool filled;
  } cases[] = {
      {"success", Reply(0, 0, U32(0x10002) + U32(0x30004) + std::string(80, '\0')), 0, 0,
       true},
      {"peer failure", Reply(6001, 5, std::string(88, '\0')), 6001, 5, false},
      {"short reply", Reply(0, 0, U32(1)), 9006, 0, false},
      {"no reply", "", 9006, 109, false},
      {"cut mid-reply", Frame(std::string(96, '\0')).substr(0, 30), 9006, 109, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.Script({c.reply});
    ServerInformation info{11, 12};
    EXPECT_EQ(api_->ZUNQ_ServerGetInformation(&info), c.code);
    EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), c.code);
    // 109 marks the cases whose extended code is the read's system error, whose value is not
    // fixed; only nonzero is checked there.
    if (c.extended == 109) {
      EXPECT_NE(api_->ZUNQ_GetLastExErrorCode(), 0u);  // the system error of the read
    } else {
      EXPECT_EQ(api_->ZUNQ_GetLastExErrorCode(), c.extended);
    }
    if (c.filled) {
      EXPECT_EQ(info.versionHigh, 0x10002u);
      EXPECT_EQ(info.versionLow, 0x30004u);
    } else {
      // A failed call leaves the preset 11 and 12.
      EXPECT_EQ(info.versionHigh, 11u);
      EXPECT_EQ(info.versionLow, 12u);
    }
    // A null record is allowed.
    server.Script({c.reply});
    // With a null record the recorded code is the same in every case.
    EXPECT_EQ(api_->ZUNQ_ServerGetInformation(nullptr), c.code);
  }
}

TEST_F(LibraryTest, RequestHeadAndFieldsOnTheWire) {
  FakeServer server(kPipe);
  // A file whose name the update-name parser accepts; only its existing matters, not its content.
  std::string file = root_.path() + "/PALVEX340UP3301.exe";
  std::ofstream(file) << "module";
  // One ReplyHead-only answer for each of the three requests.
  server.Script({Reply(0, 0), Reply(0, 0), Reply(0, 0)});
  EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(file.c_str(), 1), 0u);
  EXPECT_EQ(api_->ZUNQ_ServerRemoveUpdate("PALVEX", "PALVEX340UP3301.exe"), 0u);
  EXPECT_EQ(api_->ZUNQ_ServerChangePipeNameMode(1, "192.168.0.10"), 0u);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);

  // RequestHead: code, this computer's name, the placeholder stamp, time, version 1.
  const std::string& append = requests[0];
  // The 68-byte head plus the 348-byte update block.
  ASSERT_EQ(append.size(), 68u + 348u);
  EXPECT_EQ(append.substr(0, 4), U32(2114));
  // This computer's name in a zero-filled 32-byte field.
  EXPECT_EQ(append.substr(4, 32), Field(kComputer, 32));
  EXPECT_EQ(append.substr(36, 24), Field("--------_------", 24));
  uint32_t sent_at = GetU32(reinterpret_cast<const uint8_t*>(append.data() + 60));
  // The head's time word is checked only to lie within a minute of now.
  EXPECT_LE(std::abs(static_cast<int64_t>(sent_at) - time(nullptr)), 60);
  EXPECT_EQ(append.substr(64, 4), U32(1));
  // The update block: name, versions, notation, division, path, zeros, overwrite.
  const std::string block = append.substr(68);
  EXPECT_EQ(block.substr(0, 64), Field("PALVEX", 64));
  EXPECT_EQ(block.substr(64, 16),
            U32(0x00030003) + U32(0x00000001) + U32(0x00030004) + U32(0));
  EXPECT_EQ(block[80], 1);  // notation of three digits
  EXPECT_EQ(block[81], 3);  // division
  // The path is sent as given, in a 260-byte field.
  EXPECT_EQ(block.substr(82, 260), Field(file, 260));
  EXPECT_EQ(block.substr(342, 2), std::string(2, '\0'));
  EXPECT_EQ(block.substr(344, 4), U32(1));

  // Head, 64-byte apsys name, 260-byte file name.
  ASSERT_EQ(requests[1].size(), 68u + 64u + 260u);
  EXPECT_EQ(requests[1].substr(0, 4), U32(2115));
  EXPECT_EQ(requests[1].substr(68),
            Field("PALVEX", 64) + Field("PALVEX340UP3301.exe", 260));

  // Head, mode word, 32-byte text field.
  ASSERT_EQ(requests[2].size(), 68u + 36u);
  EXPECT_EQ(requests[2].substr(0, 4), U32(2122));
  EXPECT_EQ(requests[2].substr(68), U32(1) + Field("192.168.0.10", 32));
}

TEST_F(LibraryTest, AnswersMappedOrRecordedAsAnswered) {
  FakeServer server(kPipe);
  std::string file = root_.path() + "/KRN1000UP0900.exe";
  std::ofstream(file) << "module";
  // Each case pairs the peer's result and detail with the code and extended code the export must
  // record.
  struct Case {
    const char* what;
    uint32_t result, detail;
    uint32_t code, extended;
  } remove_cases[] = {
      {"removed", 0, 9, 0, 0},
      {"not registered", 7004, 3, 9013, 0},
      {"locked", 7006, 3, 9014, 0},
      {"other", 1012, 5, 1012, 5},
  };
  for (const Case& c : remove_cases) {
    SCOPED_TRACE(c.what);
    // Each remove call consumes one scripted answer.
    server.Script({Reply(c.result, c.detail)});
    EXPECT_EQ(api_->ZUNQ_ServerRemoveUpdate("KRN-DSX", "KRN1000UP0900.exe"), c.code);
    ExpectLastError(c.code, c.extended);
  }
  // "アップデートが登録されていません。他ユーザによって削除された可能性があります。"
  server.Script({Reply(7004, 0)});
  api_->ZUNQ_ServerRemoveUpdate("KRN-DSX", "KRN1000UP0900.exe");
  EXPECT_EQ(api_->LastMessage(),
            "\x83\x41\x83\x62\x83\x76\x83\x66\x81\x5B\x83\x67\x82\xAA\x93\x6F\x98\x5E"
            "\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1\x81\x42\x91\xBC"
            "\x83\x86\x81\x5B\x83\x55\x82\xC9\x82\xE6\x82\xC1\x82\xC4\x8D\xED\x8F\x9C"
            "\x82\xB3\x82\xEA\x82\xBD\x89\xC2\x94\x5C\x90\xAB\x82\xAA\x82\xA0\x82\xE8"
            "\x82\xDC\x82\xB7\x81\x42");

  // Append and pipe name mode keep the answer as it is; 7001 lets the caller ask.
  server.Script({Reply(7001, 0), Reply(1011, 32), Reply(6001, 4)});
  EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(file.c_str(), 0), 7001u);
  ExpectLastError(7001, 0);
  EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(file.c_str(), 1), 1011u);
  ExpectLastError(1011, 32);
  // An empty text fits the field, so this request is sent and the peer's answer recorded.
  EXPECT_EQ(api_->ZUNQ_ServerChangePipeNameMode(0, ""), 6001u);
  ExpectLastError(6001, 4);
}

TEST_F(LibraryTest, AppendUpdateRefusesBeforeConnecting) {
  FakeServer server(kPipe);
  // The lower-case "up" keeps this existing file from being an update file name.
  std::string not_update = root_.path() + "/PALVEX3400up3300.exe";
  std::ofstream(not_update) << "x";
  // The first path has the pattern but no file, so existence is checked before the name and gives
  // 1003; the second exists and fails the name check with 9012.
  struct Case {
    std::string path;
    uint32_t code;
  } cases[] = {
      {root_.path() + "/PALVEX3400UP3300.exe", 1003},  // follows the pattern, missing
      {not_update, 9012},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_->ZUNQ_ServerAppendUpdate(c.path.c_str(), 0), c.code) << c.path;
    ExpectLastError(c.code, 0);
  }
  // Both refusals came before connecting.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(LibraryTest, TextsTooLongOrMissingAreRefusedWithoutRequest) {
  FakeServer server(kPipe);
  // Enough answers that any call wrongly sent would still be answered; the check below shows none
  // was sent.
  server.Script({Reply(0, 0), Reply(0, 0), Reply(0, 0), Reply(0, 0), Reply(0, 0)});
  // 64 bytes plus the NUL need 65, one more than the field holds.
  const std::string name64(64, 'A');  // one byte too many for a 64-byte field
  const std::string name32(32, 'B');
  // A 250-character directory pushes the full path past 260 bytes while the file exists and its
  // name fits the pattern, so only the width check can refuse it.
  std::string long_path = root_.path() + "/" + std::string(250, 'd');
  std::filesystem::create_directories(long_path);
  long_path += "/PALVEX3400UP3300.exe";
  std::ofstream(long_path) << "x";
  // A nonzero count shows that the list exports clear it.
  int32_t count = 5;
  UpdateModuleRecord* modules = nullptr;
  ApsysVersionRecord* records = nullptr;
  ClientListElement* clients = nullptr;
  // Every call runs while the array is built, in order, and each must return 87.
  struct Case {
    const char* what;
    uint32_t code;
  } cases[] = {
      {"update list name",
       api_->ZUNQ_ServerGetApsysUpdateList(name64.c_str(), &count, &modules)},
      {"client apsys name",
       api_->ZUNQ_ServerGetClientApsysList(name32.c_str(), &count, &records)},
      {"configured client apsys name",
       api_->ZUNQ_LocalGetServerClientApsysList(nullptr, &count, &records)},
      {"remove apsys", api_->ZUNQ_ServerRemoveUpdate(name64.c_str(), "x.exe")},
      {"remove file",
       api_->ZUNQ_ServerRemoveUpdate("PALVEX", std::string(260, 'f').c_str())},
      {"remove null", api_->ZUNQ_ServerRemoveUpdate(nullptr, "x.exe")},
      {"pipe name", api_->ZUNQ_ServerChangePipeNameMode(1, name32.c_str())},
      {"pipe name null", api_->ZUNQ_ServerChangePipeNameMode(1, nullptr)},
      {"append path", api_->ZUNQ_ServerAppendUpdate(long_path.c_str(), 0)},
      {"append null", api_->ZUNQ_ServerAppendUpdate(nullptr, 0)},
      {"named server null", api_->ZUNQ_CommonCheckServerName(nullptr)},
      {"list count null", api_->ZUNQ_ServerGetClientList(nullptr, &clients)},
      {"list array null", api_->ZUNQ_ServerGetClientList(&count, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, 87u) << c.what;
  // The record left by the last call of the table.
  ExpectLastError(87, 0);
  // Count was cleared by the list refusals that had both outputs; the refusals for a null output
  // left it alone.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(modules, nullptr);
  EXPECT_EQ(records, nullptr);
  EXPECT_TRUE(server.Requests().empty());
  // Exactly one byte shorter fits.
  server.Script({ListReply(0, {})});
  EXPECT_EQ(
      api_->ZUNQ_ServerGetApsysUpdateList(name64.substr(1).c_str(), &count, &modules),
      0u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Client list records: 32-byte names, handed back as 40-byte elements.
TEST_F(LibraryTest, ClientListReplies) {
  FakeServer server(kPipe);
  // Thirty letters, a lead byte, then the NUL as its trail byte, so the 32-byte field holds no
  // terminating NUL.
  const std::string second_with_lead_byte_before_end =
      std::string(30, 'n') + "\x83" + std::string(1, '\0');  // the NUL is a trail byte
  // A negative count gives an empty list, not a failure; a count beyond the records sent, a
  // missing count word or an unterminated name fails the whole list with 9006 and hands nothing
  // back.
  struct Case {
    const char* what;
    std::string reply;
    uint32_t code, extended;
    std::vector<std::string> names;
  } cases[] = {
      {"empty", ListReply(0, {}, 0, 0), 0, 0, {}},
      {"negative count", ListReply(0xFFFFFFFFu, {}), 0, 0, {}},
      {"two",
       ListReply(2, {Field("WS1", 32), Field("WS2 2", 32)}),
       0,
       0,
       {"WS1", "WS2 2"}},
      {"double-byte name",
       ListReply(1, {Field("\x83\x5C\x83\x5C", 32)}),
       0,
       0,
       {"\x83\x5C\x83\x5C"}},
      {"longest name",
       ListReply(1, {Field(std::string(31, 'L'), 32)}),
       0,
       0,
       {std::string(31, 'L')}},
      {"second without NUL",
       ListReply(2, {Field("WS1", 32), std::string(32, 'Z')}),
       9006,
       0,
       {}},
      {"NUL only as trail byte",
       ListReply(2, {Field("WS1", 32), second_with_lead_byte_before_end}),
       9006,
       0,
       {}},
      {"fewer records than counted", ListReply(3, {Field("WS1", 32)}), 9006, 0, {}},
      {"count beyond any reply", ListReply(0x7FFFFFFF, {Field("WS1", 32)}), 9006, 0, {}},
      {"no count", Reply(0, 0), 9006, 0, {}},
      {"peer failure", ListReply(2, {Field("WS1", 32)}, 6001, 3), 6001, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A server of the original catalogue: the page request goes unanswered.
    server.Script({"", c.reply});
    int32_t count = -7;
    // The list output points at count, a non-null marker, so each case shows it is replaced.
    ClientListElement* list = reinterpret_cast<ClientListElement*>(&count);
    EXPECT_EQ(api_->ZUNQ_ServerGetClientList(&count, &list), c.code);
    ExpectLastError(c.code, c.extended);
    ASSERT_EQ(count, static_cast<int32_t>(c.names.size()));
    if (c.names.empty()) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < c.names.size(); ++i) {
      // Each name comes back in its element with the reserved 8 bytes zero.
      EXPECT_EQ(std::string(list[i].name), c.names[i]);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(list[i].reserved), 8),
                std::string(8, '\0'));
    }
    // The array is malloc'ed by the library and freed here.
    free(list);
  }
}

// A GetClientListPage reply: total, more, resume key, count, names.
std::string PageReply(uint32_t more, uint64_t resume_key,
                      const std::vector<std::string>& names, uint32_t result = 0,
                      uint32_t listed = UINT32_MAX) {
  // The last word is the record count the page claims; `listed` overrides it so a page can claim
  // more names than it carries.
  std::string rest =
      U32(static_cast<uint32_t>(names.size())) + U32(more) +
      U32(static_cast<uint32_t>(resume_key)) +
      U32(static_cast<uint32_t>(resume_key >> 32)) +
      U32(listed == UINT32_MAX ? static_cast<uint32_t>(names.size()) : listed);
  for (const std::string& name : names) rest += Field(name, 32);
  return Reply(result, 0, rest);
}

// The request code and resume key of a recorded page (or plain list) request.
std::pair<uint32_t, uint64_t> PageRequest(const std::string& payload) {
  // Shorter than a RequestHead: there is no code to read.
  if (payload.size() < 68) return {0, 0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  uint64_t key = 0;
  // The key is read only when the request carries fields after the 68-byte head; the plain list
  // request carries none, so its key is 0.
  if (payload.size() >= 68 + 12) {
    key = GetU32(bytes + 68) | (static_cast<uint64_t>(GetU32(bytes + 72)) << 32);
  }
  return {GetU32(bytes), key};
}

// Client lists read in pages: every page asked after the last key, names that come
// twice kept once, and every fault of a page failing the whole list.
TEST_F(LibraryTest, ClientListPages) {
  FakeServer server(kPipe);
  using Request = std::pair<uint32_t, uint64_t>;
  // A key with a nonzero upper word, to show all 64 bits are sent back.
  const uint64_t high_key = 0x100000005ull;  // the key's upper word travels too
  // The first page is asked with key 0 and each next page with the previous reply's key; "ws1" is
  // dropped as a repeat of "WS1", so repeats compare without case. A page that claims more but
  // keeps the key or comes back empty fails with 9006, as does a fault on a later page.
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    uint32_t code;
    std::vector<std::string> names;
    std::vector<Request> requests;
  } cases[] = {
      {"one page", {PageReply(0, 2, {"WS1", "WS2"})}, 0, {"WS1", "WS2"}, {{2119, 0}}},
      {"empty", {PageReply(0, 0, {})}, 0, {}, {{2119, 0}}},
      {"three pages, one name twice",
       {PageReply(1, 2, {"WS1", "WS2"}), PageReply(1, high_key, {"ws1", "WS3"}),
        PageReply(0, high_key + 1, {"WS4"})},
       0,
       {"WS1", "WS2", "WS3", "WS4"},
       {{2119, 0}, {2119, 2}, {2119, high_key}}},
      {"first page unanswered: the plain list",
       {"", ListReply(1, {Field("WS1", 32)})},
       0,
       {"WS1"},
       {{2117, 0}}},
      {"later page unanswered", {PageReply(1, 2, {"WS1"}), ""}, 9006, {}, {{2119, 2}}},
      {"more without moving on", {PageReply(1, 0, {"WS1"})}, 9006, {}, {{2119, 0}}},
      {"more with an empty page", {PageReply(1, 4, {})}, 9006, {}, {{2119, 0}}},
      {"unterminated name",
       {PageReply(0, 2, {"WS1", std::string(32, 'Z')})},
       9006,
       {},
       {{2119, 0}}},
      {"count beyond the reply", {PageReply(0, 2, {"WS1"}, 0, 3)}, 9006, {}, {{2119, 0}}},
      {"short page head", {Reply(0, 0, U32(1))}, 9006, {}, {{2119, 0}}},
      {"peer failure", {PageReply(0, 2, {"WS1"}, 1001)}, 1001, {}, {{2119, 0}}},
  };
  // Replies served across all cases, since the fake server keeps counting.
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.Script(c.replies);
    // Requests recorded before this case, so that only its own are compared.
    const size_t before = server.Requests().size();
    int32_t count = -7;
    ClientListElement* list = reinterpret_cast<ClientListElement*>(&count);
    EXPECT_EQ(api_->ZUNQ_ServerGetClientList(&count, &list), c.code);
    // (An unanswered page carries the system error of the receive.)
    EXPECT_EQ(api_->ZUNQ_GetLastErrorCode(), c.code);
    served += c.replies.size();
    // Waits until the server has used every scripted reply, so that every request of the case is
    // recorded.
    ASSERT_TRUE(server.WaitServed(served));
    std::vector<Request> requests;
    auto recorded = server.Requests();
    for (size_t i = before; i < recorded.size(); ++i)
      requests.push_back(PageRequest(recorded[i]));
    // The last requests of the case are the ones it names.
    ASSERT_GE(requests.size(), c.requests.size());
    EXPECT_EQ(std::vector<Request>(
                  requests.end() - static_cast<std::ptrdiff_t>(c.requests.size()),
                  requests.end()),
              c.requests);
    ASSERT_EQ(count, static_cast<int32_t>(c.names.size()));
    if (c.names.empty()) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(std::string(list[i].name), c.names[i]);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(list[i].reserved), 8),
                std::string(8, '\0'));
    }
    free(list);
  }
}

TEST_F(LibraryTest, RecordListsCopyTheirFields) {
  FakeServer server(kPipe);
  // Bytes after a name's NUL and in the trailing zero bytes are not handed on.
  std::string update_record = Field(std::string("PALVEX3400UP3300.exe\0junk", 25), 260) +
                              U32(0x00030003) + U32(0) + U32(0x00030004) + U32(0) +
                              "\x03\x04" + "\xEE\xEE";
  // 64 + 8 + 2 + 2 = 76 bytes; the two 0xEE bytes past copy_end 74 are dropped.
  std::string apsys_record =
      Field("PALVEX", 64) + U32(0x00030004) + U32(0x00010002) + "\x01\x03" + "\xEE\xEE";
  // The replies are used in call order: update list, client apsys list, apsys list.
  server.Script({ListReply(1, {update_record}),
                 ListReply(2, {apsys_record, apsys_record}),
                 ListReply(1, {Field("KRN-DSX", 64)}),
                 ListReply(2, {apsys_record, Field("X", 64) + std::string(12, '\0')})});

  int32_t count = 0;
  UpdateModuleRecord* modules = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetApsysUpdateList("PALVEX", &count, &modules), 0u);
  ASSERT_EQ(count, 1);
  UpdateModuleRecord expected_module{};
  strcpy(expected_module.fileName, "PALVEX3400UP3300.exe");
  expected_module.applicableVersionHigh = 0x00030003;
  expected_module.updatedVersionHigh = 0x00030004;
  expected_module.notation = 3;
  expected_module.division = 4;
  // Compared against an element built from zero, so every byte not copied from the record must be
  // zero in the handed-back element.
  EXPECT_EQ(memcmp(modules, &expected_module, sizeof expected_module), 0);
  free(modules);

  ApsysVersionRecord* records = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetClientApsysList("WS1", &count, &records), 0u);
  ASSERT_EQ(count, 2);
  ApsysVersionRecord expected_record{};
  strcpy(expected_record.name, "PALVEX");
  expected_record.versionHigh = 0x00030004;
  expected_record.versionLow = 0x00010002;
  expected_record.notation = 1;
  expected_record.division = 3;
  EXPECT_EQ(memcmp(&records[0], &expected_record, sizeof expected_record), 0);
  EXPECT_EQ(memcmp(&records[1], &expected_record, sizeof expected_record), 0);
  free(records);

  ApsysListElement* names = nullptr;
  ASSERT_EQ(api_->ZUNQ_ServerGetApsysList(&count, &names), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0].name, "KRN-DSX");
  free(names);

  // The request carried the client name in its 32-byte field.
  std::vector<std::string> requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  // The second request is the client apsys list: its code, then the client name.
  EXPECT_EQ(requests[1].substr(0, 4), U32(2118));
  EXPECT_EQ(requests[1].substr(68), Field("WS1", 32));
}

TEST_F(LibraryTest, BadRecordLeavesNoMemoryAllocated) {
  FakeServer server(kPipe);
  // Requests are not kept, so the fake server's growing record adds nothing to the measured heap.
  server.KeepRequests(false);
  std::string good = Field("PALVEX", 64) + std::string(12, '\0');
  std::string bad = std::string(64, 'P') + std::string(12, '\0');
  // Two good records, then one whose 64-byte name has no NUL: the whole list fails with 9006, and
  // nothing may stay allocated.
  const std::string reply = ListReply(3, {good, good, bad});
  auto call = [&] {
    server.Script({reply});
    // A preset count shows that it is reset to 0.
    int32_t count = 1;
    ApsysVersionRecord* records = nullptr;
    EXPECT_EQ(api_->ZUNQ_ServerGetClientApsysList("WS1", &count, &records), 9006u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(records, nullptr);
  };
  // The first calls set up lasting state (message, pipe machinery); after them every
  // further failing call must give back all it took.
  for (int i = 0; i < 10; ++i) call();
  ASSERT_TRUE(server.WaitServed(10));
  // uordblks counts the bytes the heap has handed out and not taken back.
  size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 40; ++i) call();
  ASSERT_TRUE(server.WaitServed(50));
  // Forty more failing calls must leave that figure as it was.
  EXPECT_EQ(mallinfo2().uordblks, before);
}

TEST_F(LibraryTest, LastErrorIsOneRecordSafeAcrossThreads) {
  // Threads that record failures while others read: every read sees a whole record.
  FakeServer server(kPipe);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      char buffer[256];
      uint32_t length = api_->ZUNQ_GetLastErrorMessage(buffer);
      // CopyLastErrorMessage copies under the record's lock, so the reported length matches the
      // copied text unless one copy mixed two records.
      if (length != strlen(buffer)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          // An empty server name records 9004.
          api_->ZUNQ_CommonCheckServerName("");  // 9004
        } else {
          // A missing file records 1003 before any request.
          api_->ZUNQ_ServerAppendUpdate("/nonexistent/PALVEX3400UP3300.exe", 0);  // 1003
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  uint32_t code = api_->ZUNQ_GetLastErrorCode();
  // Whichever writer recorded last decides the final code.
  EXPECT_TRUE(code == 9004 || code == 1003) << code;
}

}  // namespace
}  // namespace orv::utl::testing
