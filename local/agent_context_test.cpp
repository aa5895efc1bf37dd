// The agent's context and local request loop, served on a thread of the test in a
// fresh machine root.
#include "local/agent_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "local/agent_test_support.h"
#include "platform/named_mutex.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

using testing::Field;
using testing::InProcessAgent;
using testing::LocalExchange;
using testing::LocalHead;
using testing::ReplyCodes;
using testing::ScriptedPrompter;

// Each test gets its own machine root with the agent registry installed for computer "WS1" and
// data under root/data. The scripted prompter records every dialog, so a test can check that none
// was raised.
class AgentContextTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InstallAgentRegistry("WS1", root_.path() + "/data"); }

  // The debug log in the machine root, where the state dump is written.
  std::string DebugLog() const { return root_.ReadFile("log/debug.log"); }

  // GetInformation: {result, extended, high, low, name}.
  struct Information {
    ErrorPair codes;
    uint32_t high = 0;
    uint32_t low = 0;
    std::string name;
  };
  // Sends GetInformation and decodes the reply. The result is nullopt when no reply arrives, or
  // when the size differs from kInformationReplySize, which also fails the test. The codes come
  // first (ReplyCodes), then high at byte 8, low at byte 12, and the name from byte 16 up to the
  // first zero.
  static std::optional<Information> GetInformation() {
    std::optional<std::string> reply = LocalExchange(LocalHead(kLocalGetInformation));
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->size(), kInformationReplySize);
    if (reply->size() != kInformationReplySize) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply->data());
    // When no zero follows byte 16, find gives npos, and npos - 16 still exceeds the rest of the
    // reply, so substr takes everything up to the end.
    return Information{ReplyCodes(*reply), GetU32(bytes + 8), GetU32(bytes + 12),
                       reply->substr(16, reply->find('\0', 16) - 16)};
  }

  platform::ScopedMachineRoot root_;
  ScriptedPrompter prompter_;
};

// The default install gives high 0x00020001 and low 3. After the registry Version is set to
// "3.40", the test expects high 0x00030004 and low 0. Text that does not parse gives zero in both.
TEST_F(AgentContextTest, GetInformationGivesTheComputerNameAndTheVersionReadNow) {
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  std::optional<Information> info = GetInformation();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->codes, (ErrorPair{0, 0}));
  EXPECT_EQ(info->name, "WS1");
  EXPECT_EQ(info->high, 0x00020001u);
  EXPECT_EQ(info->low, 0x00000003u);

  // The version is read at the request, not at start-up; unreadable gives 0.0.
  platform::RegistrySetText(kLocalRegistryKey, "Version", "3.40");
  // Asked again without restarting the agent: the new registry value must show, because the
  // version is read for each request.
  info = GetInformation();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->high, 0x00030004u);
  EXPECT_EQ(info->low, 0u);
  platform::RegistrySetText(kLocalRegistryKey, "Version", "not a version");
  info = GetInformation();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->high, 0u);
  EXPECT_EQ(info->low, 0u);
}

// Malformed requests get no reply and change nothing; the next request is served.
TEST_F(AgentContextTest, MalformedRequestsGetNoReplyAndTheNextIsServed) {
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  // 30 letters, a lead byte and a zero: the zero is the lead byte's trail byte.
  std::string cut_name = std::string(30, 'A') + '\x82' + '\0';
  // Program and working-folder fields are well formed. The 780 parameter bytes are all 'x', so
  // that field has no terminator anywhere.
  std::string exec_cut = Field("/bin/true", 260) + Field("", 260) + std::string(780, 'x');
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"head version 2", LocalHead(kLocalGetInformation, 0, 2)},
      {"head version 0", LocalHead(kLocalTerminate, 0, 0)},
      {"code outside the catalogue", LocalHead(1200)},
      {"application name without terminator", LocalHead(kLocalStartAp) + std::string(64, 'A')},
      {"head cut short", LocalHead(kLocalGetInformation).substr(0, 11)},
      {"server name without terminator",
       LocalHead(kLocalChangeServer) + std::string(32, 'A')},
      {"server name cut inside a double-byte character",
       LocalHead(kLocalChangeServer) + cut_name},
      {"server name body missing", LocalHead(kLocalChangeServer) + "SRV"},
      {"parameters without terminator", LocalHead(kLocalExecApplication) + exec_cut},
      {"program body short", LocalHead(kLocalExecApplication) + Field("/bin/true", 200)},
  };
  // After each malformed payload, a GetInformation proves that the loop still serves and that the
  // computer name is unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> reply = LocalExchange(c.payload);
    // No reply means the agent closed the connection without writing anything.
    EXPECT_FALSE(reply.has_value())
        << "a reply of " << (reply ? reply->size() : 0) << " bytes";
    std::optional<Information> info = GetInformation();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "WS1");
  }
  // Nothing was stored by the refused change of server, and the agent still runs.
  EXPECT_TRUE(agent.context().running());
  // The server name setting stays empty, so none of the refused ChangeServer requests stored a
  // name.
  EXPECT_EQ(ReadServerNameSetting(), "");
}

// LocalExchange is bypassed so that frame headers can be built by hand. The header is 16 bytes:
// magic at 0, length at 4, check at 12.
TEST_F(AgentContextTest, RawFramesThatFailTheirChecksAreDropped) {
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  // A header with a wrong check, and one announcing more than the capacity.
  std::string head(16, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(head.data());
  PutU32(bytes, kFrameMagic);
  PutU32(bytes + 4, 12);
  PutU32(bytes + 12, kFrameCheck ^ 1u);
  std::string too_long = head;
  PutU32(reinterpret_cast<uint8_t*>(too_long.data()) + 4, kFrameCapacity + 1);
  PutU32(reinterpret_cast<uint8_t*>(too_long.data()) + 12, kFrameCheck);
  for (const std::string& header : {head, too_long}) {
    PipeChannel channel;
    ASSERT_TRUE(OpenPipe(kLocalRequestPipeName, &channel));
    // With 10 s timeouts, a read the agent never answers ends instead of hanging the test.
    channel.SetTimeouts(10000, 10000);
    std::string frame = header + LocalHead(kLocalGetInformation);
    uint32_t written = 0;
    ASSERT_TRUE(
        channel.Write(frame.data(), static_cast<uint32_t>(frame.size()), &written));
    char byte;
    uint32_t got = 0;
    // The one-byte read fails with nothing read: the agent dropped the frame and closed the
    // connection without a reply.
    EXPECT_FALSE(channel.Read(&byte, 1, &got));
    EXPECT_EQ(got, 0u);
  }
  // The agent still answers after both bad frames.
  EXPECT_TRUE(GetInformation().has_value());
}

TEST_F(AgentContextTest, TerminateIsAnsweredBeforeTheLoopEnds) {
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  // The head carries 4242 instead of 0 in its second field, and the reply is still 8 bytes of {0,
  // 0}.
  std::optional<std::string> reply = LocalExchange(LocalHead(kLocalTerminate, 4242));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 8u);
  EXPECT_EQ(ReplyCodes(*reply), (ErrorPair{0, 0}));
  // Stop only waits here, since the loop ended by itself after sending the reply.
  agent.Stop();  // the loop has ended by itself
  EXPECT_FALSE(agent.context().running());
}

// With no server name configured, Sync and Notify fail with kErrServerUnreachable and extended
// code 0, and Disconnect succeeds. No dialog is raised for any of them.
TEST_F(AgentContextTest, ServerRequestsWithoutAServerNameFailWith2006AndNoDialog) {
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  struct Case {
    uint32_t code;
    ErrorPair expected;
  } cases[] = {
      {kLocalSyncToServer, {kErrServerUnreachable, 0}},
      {kLocalNotifyApsysVerToServer, {kErrServerUnreachable, 0}},
      {kLocalDisconnectFromServer, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::optional<std::string> reply = LocalExchange(LocalHead(c.code));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 8u);
    EXPECT_EQ(ReplyCodes(*reply), c.expected);
  }
  EXPECT_TRUE(prompter_.dialogs.empty());
}

// The script writes pwd and each argument in brackets to a temporary file and then renames it, so
// out.txt appears only when complete. WaitUntil on its existence therefore never reads a partial
// file.
TEST_F(AgentContextTest, ExecApplicationStartsInTheProgramsFolderUnlessOneIsGiven) {
  // A program that records its working folder and its arguments.
  const std::string folder = root_.path() + "/apps";
  const std::string program = folder + "/record.sh";
  const std::string out = root_.path() + "/out.txt";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(root_.path() + "/elsewhere");
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"" << out
           << ".tmp\" && mv \"" << out << ".tmp\" \"" << out << "\"\n";
  }
  // owner_all includes execute, so the agent can start the script directly.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());

  // out.txt is removed first, so the wait sees this run's output and not that of the previous
  // call.
  auto exec = [&](const std::string& working_folder, const std::string& parameters) {
    std::filesystem::remove(out);
    std::optional<std::string> reply =
        LocalExchange(LocalHead(kLocalExecApplication) + Field(program, 260) +
                      Field(working_folder, 260) + Field(parameters, 780));
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply ? ReplyCodes(*reply) : ErrorPair{}, (ErrorPair{0, 0}));
    EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(out); }));
    return root_.ReadFile("out.txt");
  };
  // An empty working folder makes the program start in its own folder; empty parameters give no
  // arguments.
  EXPECT_EQ(exec("", ""), folder + "\n");
  // A working folder that is given is used. The quoted "two three" arrives as one argument, so the
  // parameters are split with double quotes respected.
  EXPECT_EQ(exec(root_.path() + "/elsewhere", "one \"two three\""),
            root_.path() + "/elsewhere\n[one]\n[two three]\n");

  // A program that does not exist: 1004 with the system error.
  std::optional<std::string> reply =
      LocalExchange(LocalHead(kLocalExecApplication) + Field(folder + "/missing", 260) +
                    Field("", 260) + Field("", 780));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyCodes(*reply),
            (ErrorPair{kErrCreateProcess, platform::kErrorFileNotFound}));
}

// Four threads send 10 GetInformation requests each. All 40 must get a full-size reply, so clients
// that overlap wait their turn instead of being refused.
TEST_F(AgentContextTest, TwoClientsAtOnceAreServedOneAfterTheOther) {
  InProcessAgent agent(prompter_);
  ASSERT_TRUE(agent.ok());
  // Atomic because four client threads count into it.
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        std::optional<std::string> reply = LocalExchange(LocalHead(kLocalGetInformation));
        if (reply && reply->size() == kInformationReplySize) ++served;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(served.load(), 40);
}

// The event source key is created before any report; the three failures are looked for in
// log/eventlog at the end.
TEST_F(AgentContextTest, StartUpFailuresAreReportedWithTheirCodes) {
  platform::RegistryCreateKey(
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvallineLocalServic"
      "e");
  EventReporter reporter(kLocalEventSource);
  std::unique_ptr<AgentContext> context;

  // AppsysInfo.ini held by another program at that moment: 8024.
  {
    // While the AppsysInfo.ini guard mutex is held here, Create fails with 8024 and extended 0,
    // and leaves the context null.
    platform::NamedMutex guard;
    ASSERT_TRUE(guard.Create(kApsysInfoGuardName));
    EXPECT_EQ(AgentContext::Create(reporter, prompter_, &context),
              (ErrorPair{kErrApsysInfoRead, 0}));
    EXPECT_EQ(context, nullptr);
  }
  // The request pipe is served by someone else: 1006 with the system error.
  {
    std::unique_ptr<PipeChannel> other;
    // A foreign server end already holds the request pipe, so Create fails with
    // kErrCreateReceivePipe and kErrorPipeBusy.
    ASSERT_TRUE(CreateServerPipe(kLocalRequestPipeName, 0, &other));
    EXPECT_EQ(AgentContext::Create(reporter, prompter_, &context),
              (ErrorPair{kErrCreateReceivePipe, platform::kErrorPipeBusy}));
  }
  // A second context in one process cannot own AgentLock: 1001.
  ASSERT_EQ(AgentContext::Create(reporter, prompter_, &context), (ErrorPair{0, 0}));
  std::unique_ptr<AgentContext> second;
  // AgentLock::Create gives nullptr while one exists, and Create reports that as 1001
  // (kErrNoMemory).
  EXPECT_EQ(AgentContext::Create(reporter, prompter_, &second),
            (ErrorPair{kErrNoMemory, 0}));
  // Destroying the first context releases its AgentLock and pipe before the log is read.
  context.reset();

  std::string events = root_.ReadFile("log/eventlog");
  // Event log lines carry tab-separated fields, so "\terror\t<code>\t" matches an error event with
  // that code.
  for (const char* id : {"\terror\t8024\t", "\terror\t1006\t", "\terror\t1001\t"})
    EXPECT_NE(events.find(id), std::string::npos) << id << " in\n" << events;
  EXPECT_NE(events.find("（エラーコード：231）"), std::string::npos) << events;
}

TEST_F(AgentContextTest, DebugModeDumpsTheStateOnceAtStartUp) {
  // Two application systems: PALVEX, whose version is read from the registry value
  // SOFTWARE\Palvex\Version, and a monitor entry (ISMONITOR=1).
  root_.WriteFile("data/Settings/AppsysInfo.ini",
                  "$START$\nNAME=PALVEX\nVERREGKEY=SOFTWARE\\Palvex\nVERREGVAL=Version\n"
                  "$END$\n$START$\nNAME=Monitor\nISMONITOR=1\n$END$\n");
  platform::RegistrySetText("SOFTWARE\\Palvex", "Version", "1.2");
  // The dump contains this rule line; if it is missing, no dump was written.
  const std::string rule = "────────────";
  {
    InProcessAgent agent(prompter_);
    ASSERT_TRUE(agent.ok());
  }
  EXPECT_EQ(DebugLog().find(rule), std::string::npos) << "no dump without DebugMode";

  // DebugMode 0 still gives no dump; the value 7 below does.
  platform::RegistrySetDword(kLocalRegistryKey, "DebugMode", 0);
  { InProcessAgent agent(prompter_); }
  EXPECT_EQ(DebugLog().find(rule), std::string::npos) << "no dump with DebugMode 0";

  platform::RegistrySetDword(kLocalRegistryKey, "DebugMode", 7);
  { InProcessAgent agent(prompter_); }
  // The sections must appear in the order DumpState writes them: settings, applications, watches,
  // downloads, updaters. The settings heading must appear only once, so the dump runs once at
  // start-up and not on later requests.
  const std::string log = DebugLog();
  size_t settings = log.find("クライアント設定情報");
  size_t apsys = log.find("アプリケーション管理情報");
  size_t watches = log.find("クライアント監視管理情報");
  size_t downloads = log.find("アップデートダウンロード管理情報");
  size_t updaters = log.find("アップデートプロセス管理情報");
  ASSERT_NE(settings, std::string::npos) << log;
  EXPECT_LT(settings, apsys);
  EXPECT_LT(apsys, watches);
  EXPECT_LT(watches, downloads);
  EXPECT_LT(downloads, updaters);
  EXPECT_EQ(log.find("クライアント設定情報", settings + 1), std::string::npos) << "once";
  EXPECT_NE(log.find("　├ コンピュータ名：WS1\n"), std::string::npos);
  EXPECT_NE(log.find("　├ アプリケーション要求受信パイプパス：\\\\.\\PIPE\\ZUNQ_LOCAL\n"),
            std::string::npos);
  // The count 2 matches the two $START$…$END$ blocks written above.
  EXPECT_NE(log.find("　├ アプリケーションシステム数：2\n"), std::string::npos);
  // Nested sections are indented by one ideographic space; the version of PALVEX comes
  // from its registry value, the monitor's from the agent's own version.
  EXPECT_NE(log.find("　　├ アプリケーションシステム名：PALVEX\n"
                     "　　├ モニタフラグ：0\n"
                     "　　├ バージョン(上位)：0x00010002\n"),
            std::string::npos);
  // The monitor's version equals the default that GetInformation reports, 0x00020001 and 3;
  // PALVEX's "1.2" gives high 0x00010002.
  EXPECT_NE(log.find("　　├ モニタフラグ：1\n"
                     "　　├ バージョン(上位)：0x00020001\n"
                     "　　├ バージョン(下位)：0x00000003\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::local
