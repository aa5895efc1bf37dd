// The agent's server connection against a scripted server on a local pipe: the server
// name is this computer's own name, so "\\WS1\PIPE\ZUNQ_SERVER_WS1" is served by the
// test process.
#include "local/server_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local/agent_apsys.h"
#include "local/agent_settings.h"
#include "local/agent_test_support.h"
#include "platform/named_mutex.h"
#include "platform/pipe_network.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

using testing::ConnectReply;
using testing::ConnectUniqueReply;
using testing::ReceivedRequest;
using testing::ReplyOf;
using testing::ScriptedPrompter;
using testing::ScriptedServer;

constexpr char kServerPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_WS1";
constexpr char kStamp[] = "2024/05/06 07:08:09";

// A server that knows every request of the connection and assigns "WS1 2".
std::optional<std::string> GoodServer(const ReceivedRequest& request) {
  switch (request.code) {
    case kServerConnectClientUnique:
      return ConnectUniqueReply(kStamp, "WS1 2");
    case kServerConnectClient:
      return ConnectReply(kStamp);
    case kServerGetInformation:
      return ReplyOf(0, 0, std::string(88, '\0'));
    default:
      return ReplyOf(0);
  }
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallAgentRegistry("WS1", root_.path() + "/data");
    platform::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                               testing::PickFreePort());
    // GHOST is a computer that cannot be found (53): its address is no address. (A
    // computer that refuses the connection is up, and its missing server is 2.)
    root_.WriteFile("etc/lmhosts", "999.0.0.77 GHOST\n");
    testing::WriteServerName("WS1");
    Reload();
  }

  void Reload() {
    settings_ = LoadAgentSettings();
    ASSERT_EQ(apsys_.Load(), 0u);
  }

  platform::ScopedMachineRoot root_;
  AgentSettings settings_;
  AgentApsysList apsys_;
  ScriptedPrompter prompter_;
  ServerConnection connection_{settings_, apsys_, prompter_};
};

TEST_F(ServerConnectionTest, ConnectTakesTheAssignedNameAndDisconnectGivesItBack) {
  ScriptedServer server(kServerPipe, GoodServer);
  EXPECT_EQ(connection_.Connect(), (ErrorPair{0, 0}));
  EXPECT_TRUE(settings_.connected);
  EXPECT_EQ(settings_.connection_name, "WS1 2");
  EXPECT_EQ(settings_.server_start_stamp, kStamp);

  EXPECT_EQ(connection_.Disconnect(), (ErrorPair{0, 0}));
  EXPECT_FALSE(settings_.connected);
  EXPECT_EQ(settings_.connection_name, "WS1");
  EXPECT_EQ(settings_.server_start_stamp, "");
  // Without a connection nothing is sent.
  EXPECT_EQ(connection_.Disconnect(), (ErrorPair{kErrClientNotConnected, 0}));

  std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(server.codes(), (std::vector<uint32_t>{2124, 2010, 2003}));
  // Connect requests carry the computer name and no stamp; later ones the assigned
  // name and the stamp.
  EXPECT_EQ(requests[0].client_name, "WS1");
  EXPECT_EQ(requests[0].stamp, "");
  EXPECT_EQ(requests[1].client_name, "WS1 2");
  EXPECT_EQ(requests[1].stamp, kStamp);
  EXPECT_EQ(requests[2].client_name, "WS1 2");
  EXPECT_EQ(requests[2].stamp, kStamp);
}

TEST_F(ServerConnectionTest, ServerThatDoesNotKnow2124IsConnectedWith2002) {
  struct Case {
    const char* what;
    std::optional<std::string> reply_to_2124;
  } cases[] = {
      {"no reply", std::nullopt},
      {"refused", ReplyOf(kErrConnectionLimit, 0, std::string(56, '\0'))},
      {"reply too short", ReplyOf(0)},
      {"name without terminator",
       ReplyOf(0, 0, testing::Field(kStamp, 24) + std::string(32, 'N'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(kServerPipe, [&](const ReceivedRequest& request) {
      if (request.code == kServerConnectClientUnique) return c.reply_to_2124;
      return GoodServer(request);
    });
    EXPECT_EQ(connection_.Connect(), (ErrorPair{0, 0}));
    EXPECT_TRUE(settings_.connected);
    EXPECT_EQ(settings_.connection_name, "WS1");
    EXPECT_EQ(settings_.server_start_stamp, kStamp);
    EXPECT_EQ(server.codes(), (std::vector<uint32_t>{2124, 2002, 2010}));
    settings_.ResetConnection();
  }
  EXPECT_TRUE(prompter_.dialogs.empty());
}

TEST_F(ServerConnectionTest, FailedDisconnectKeepsTheConnection) {
  ScriptedServer server(kServerPipe, GoodServer);
  ASSERT_EQ(connection_.Connect(), (ErrorPair{0, 0}));
  server.SetResponder([](const ReceivedRequest&) { return std::nullopt; });
  EXPECT_EQ(connection_.Disconnect().code, kErrReceive);
  EXPECT_TRUE(settings_.connected);
  EXPECT_EQ(settings_.connection_name, "WS1 2");
  EXPECT_EQ(settings_.server_start_stamp, kStamp);
}

TEST_F(ServerConnectionTest, MissingServerAsksTheUserWithTheRightMessage) {
  // No server at all: the pipe is not found (2). Retry asks again, no gives up.
  prompter_.dialog_answers = {{kConnectErrorRetry, {}}, {kConnectErrorNo, {}}};
  EXPECT_EQ(connection_.Connect(), (ErrorPair{kErrServerUnreachable, 2}));
  ASSERT_EQ(prompter_.dialogs.size(), 2u);
  EXPECT_EQ(prompter_.dialogs[0].extended, 2u);
  EXPECT_EQ(prompter_.dialogs[0].title, "OrvallineLocal");
  EXPECT_EQ(cp932::ToUtf8(prompter_.dialogs[0].message),
            "Orvallineサーバーが起動していません。\n"
            "Orvallineサーバーコンピュータ WS1 を再起動後に確認してください。");
  EXPECT_FALSE(settings_.connected);

  // A computer that is not there (53); picking another computer stores it without a
  // probe and retries at once against it.
  ScriptedServer server(kServerPipe, GoodServer);
  settings_.SetServerName("GHOST");
  prompter_.dialogs.clear();
  prompter_.dialog_answers = {{kConnectErrorNo, std::string("WS1")}};
  EXPECT_EQ(connection_.Connect(), (ErrorPair{0, 0}));
  ASSERT_EQ(prompter_.dialogs.size(), 1u);
  EXPECT_EQ(prompter_.dialogs[0].extended, 53u);
  EXPECT_EQ(cp932::ToUtf8(prompter_.dialogs[0].message),
            "Orvallineサーバーコンピュータ　GHOST　が見つかりません。\n"
            "コンピュータの起動状態とネットワーク接続状態を確認してください。");
  EXPECT_EQ(ReadServerNameSetting(), "WS1");
  EXPECT_EQ(settings_.server_name, "WS1");
  EXPECT_EQ(settings_.server_request_pipe_name, "\\\\WS1\\PIPE\\ZUNQ_SERVER_WS1");
  EXPECT_TRUE(settings_.connected);
  EXPECT_EQ(server.codes(), (std::vector<uint32_t>{2124, 2010}));
}

// A server computer that is up, but whose server has stopped: its network listener
// (of another server program there) refuses the open, which the agent learns only
// with its first reply. The user still hears that the server is not running.
TEST_F(ServerConnectionTest, RemoteComputerWithoutItsServerAsksAsAMissingServer) {
  root_.WriteFile("etc/lmhosts", "127.0.0.1 OTHER\n");
  auto network = platform::PipeNetworkListener::Start(
      {platform::ReadPipeNetworkSettings().port, "127.0.0.1"});
  ASSERT_NE(network, nullptr) << platform::LastSystemError();
  settings_.SetServerName("OTHER");
  prompter_.dialog_answers = {{kConnectErrorNo, {}}};
  EXPECT_EQ(connection_.Connect(), (ErrorPair{kErrServerUnreachable, 2}));
  ASSERT_EQ(prompter_.dialogs.size(), 1u);
  EXPECT_EQ(prompter_.dialogs[0].extended, 2u);
  EXPECT_EQ(cp932::ToUtf8(prompter_.dialogs[0].message),
            "Orvallineサーバーが起動していません。\n"
            "Orvallineサーバーコンピュータ OTHER を再起動後に確認してください。");
}

TEST_F(ServerConnectionTest, ChosenComputerThatCannotBeStoredKeepsTheDialogOpen) {
  settings_.SetServerName("GHOST");
  platform::NamedMutex settings_guard;
  ASSERT_TRUE(settings_guard.Create(kSettingsGuardName));
  prompter_.dialog_answers = {{kConnectErrorNo, std::string("WS1")},
                              {kConnectErrorNo, {}}};
  EXPECT_EQ(connection_.Connect(), (ErrorPair{kErrServerUnreachable, 53}));
  ASSERT_EQ(prompter_.store_failures.size(), 1u);
  EXPECT_EQ(cp932::ToUtf8(prompter_.store_failures[0]),
            "Orvallineサーバーコンピュータの登録に失敗しました。[183]");
  EXPECT_EQ(prompter_.dialogs.size(), 2u);
  EXPECT_EQ(settings_.server_name, "GHOST");
}

TEST_F(ServerConnectionTest, EmptyServerNameFailsEveryRequestWithoutADialog) {
  settings_.SetServerName("");
  EXPECT_EQ(connection_.Connect(), (ErrorPair{kErrServerUnreachable, 0}));
  EXPECT_EQ(connection_.Sync(), (ErrorPair{kErrServerUnreachable, 0}));
  EXPECT_EQ(connection_.SendEnsuring({kServerCheckUpdate, std::string(72, '\0'), 8, {}},
                                     nullptr),
            (ErrorPair{kErrServerUnreachable, 0}));
  EXPECT_TRUE(prompter_.dialogs.empty());
}

TEST_F(ServerConnectionTest, EnsuringVariantReconnectsOnceOnAStaleConnection) {
  int refusals = 1;
  ScriptedServer server(kServerPipe, [&](const ReceivedRequest& request) {
    if (request.code == kServerCheckUpdate && refusals > 0) {
      --refusals;
      return std::optional<std::string>(ReplyOf(kErrClientNotConnected));
    }
    return GoodServer(request);
  });
  const ServerRequest check{kServerCheckUpdate, std::string(72, '\0'), 8, {}};
  // Not connected yet: connect first, then the request; refused once, reconnect and
  // repeat.
  EXPECT_EQ(connection_.SendEnsuring(check, nullptr), (ErrorPair{0, 0}));
  EXPECT_EQ(server.codes(),
            (std::vector<uint32_t>{2124, 2010, 2004, 2003, 2124, 2010, 2004}));

  // Refused every time: only one reconnect, then the refusal is the answer.
  refusals = 100;
  EXPECT_EQ(connection_.SendEnsuring(check, nullptr),
            (ErrorPair{kErrClientNotConnected, 0}));
  std::vector<uint32_t> codes = server.codes();
  EXPECT_EQ(std::vector<uint32_t>(codes.begin() + 7, codes.end()),
            (std::vector<uint32_t>{2004, 2003, 2124, 2010, 2004}));

  // Other failures end the request at once.
  server.SetResponder([](const ReceivedRequest& request) {
    return request.code == kServerCheckUpdate
               ? std::optional<std::string>(ReplyOf(kErrUpdateExists, 9))
               : GoodServer(request);
  });
  EXPECT_EQ(connection_.SendEnsuring(check, nullptr), (ErrorPair{kErrUpdateExists, 9}));
}

TEST_F(ServerConnectionTest, ReportingVariantConnectsInsteadOrAnswersWithTheReconnect) {
  bool restarted = false;
  ScriptedServer server(kServerPipe, [&](const ReceivedRequest& request) {
    if (request.code == kServerCheckConnection && restarted)
      return std::optional<std::string>(ReplyOf(kErrReconnectRequired));
    return GoodServer(request);
  });
  // Not connected: the connect is the answer; no 2011 is sent.
  EXPECT_EQ(connection_.Sync(), (ErrorPair{0, 0}));
  EXPECT_EQ(server.codes(), (std::vector<uint32_t>{2124, 2010}));
  // Connected: 2011 is sent.
  EXPECT_EQ(connection_.Sync(), (ErrorPair{0, 0}));
  EXPECT_EQ(server.codes().back(), 2011u);
  // The server needs a fresh connection: the reconnect's outcome is the answer.
  restarted = true;
  EXPECT_EQ(connection_.Sync(), (ErrorPair{0, 0}));
  std::vector<uint32_t> codes = server.codes();
  EXPECT_EQ(std::vector<uint32_t>(codes.begin() + 3, codes.end()),
            (std::vector<uint32_t>{2011, 2003, 2124, 2010}));
  EXPECT_TRUE(settings_.connected);
}

TEST_F(ServerConnectionTest, ServerRefusingEveryReportDoesNotMakeConnectLoop) {
  ScriptedServer server(kServerPipe, [](const ReceivedRequest& request) {
    if (request.code == kServerNotifyApsysVer)
      return std::optional<std::string>(ReplyOf(kErrClientNotConnected));
    return GoodServer(request);
  });
  EXPECT_EQ(connection_.Connect(), (ErrorPair{0, 0}));
  // The report inside the connect reconnects once; the report of that inner connect
  // does not reconnect again.
  EXPECT_EQ(server.codes(), (std::vector<uint32_t>{2124, 2010, 2003, 2124, 2010}));
  // A report asked for while connected: one more level of reconnects, then it stops.
  EXPECT_EQ(connection_.ReportVersions(), (ErrorPair{0, 0}));
  std::vector<uint32_t> codes = server.codes();
  EXPECT_EQ(std::vector<uint32_t>(codes.begin() + 5, codes.end()),
            (std::vector<uint32_t>{2010, 2003, 2124, 2010, 2003, 2124, 2010}));
  EXPECT_TRUE(settings_.connected);
}

TEST_F(ServerConnectionTest, VersionReportCarriesOnlySystemsWhoseVersionCanBeRead) {
  const std::string program = root_.path() + "/palvex";
  std::ofstream(program) << "x";
  root_.WriteFile(
      "data/Settings/AppsysInfo.ini",
      "$START$\nNAME=Monitor\nISMONITOR=1\n$END$\n"
      "$START$\nNAME=NoProgram\nVERREGKEY=SOFTWARE\\A\nVERREGVAL=V\n"
      "EXEREGKEY=SOFTWARE\\A\nEXEREGVAL=Missing\n$END$\n"
      "$START$\nNAME=PALVEX\nNOTATION=1\nDIVISION=3\nVERREGKEY=SOFTWARE\\A\nVERREGVAL=V\n"
      "EXEREGKEY=SOFTWARE\\A\nEXEREGVAL=Program\n$END$\n"
      "$START$\nNAME=BadVersion\nVERREGKEY=SOFTWARE\\A\nVERREGVAL=Bad\n"
      "EXEREGKEY=SOFTWARE\\A\nEXEREGVAL=Program\n$END$\n");
  platform::RegistrySetText("SOFTWARE\\A", "V", "3.40");
  platform::RegistrySetText("SOFTWARE\\A", "Bad", "3.4a");
  platform::RegistrySetText("SOFTWARE\\A", "Program", program);
  platform::RegistrySetText("SOFTWARE\\A", "Missing", root_.path() + "/nothing");
  Reload();

  std::string body = connection_.BuildVersionReport();
  ASSERT_EQ(body.size(), 4u + kApsysVersionRecordSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  EXPECT_EQ(GetU32(bytes), 1u);
  EXPECT_EQ(body.substr(4, 64), testing::Field("PALVEX", 64));
  EXPECT_EQ(GetU32(bytes + 4 + 64), 0x00030004u);
  EXPECT_EQ(GetU32(bytes + 4 + 68), 0u);
  EXPECT_EQ(bytes[4 + 72], 1);
  EXPECT_EQ(bytes[4 + 73], 3);
  EXPECT_EQ(body.substr(4 + 74, 2), std::string(2, '\0'));

  // Without a readable program the report is sent with count 0.
  std::filesystem::remove(program);
  EXPECT_EQ(connection_.BuildVersionReport(), testing::U32(0));
}

TEST_F(ServerConnectionTest, ChangeServerProbesBeforeItTouchesAnything) {
  ScriptedServer server(kServerPipe, GoodServer);
  ASSERT_EQ(connection_.Connect(), (ErrorPair{0, 0}));

  // Nobody answers: 9004, the connection and Settings.ini stay.
  EXPECT_EQ(connection_.ChangeServer("GHOST"), (ErrorPair{kErrServerConnect, 53}));
  EXPECT_EQ(connection_.ChangeServer(""), (ErrorPair{kErrServerConnect, 123}));
  // A probe reply that is not well-formed: 9006.
  server.SetResponder([](const ReceivedRequest& request) {
    return request.code == kServerGetInformation ? std::optional<std::string>(ReplyOf(0))
                                                 : GoodServer(request);
  });
  EXPECT_EQ(connection_.ChangeServer("WS1").code, kErrServerReceive);
  EXPECT_TRUE(settings_.connected);
  EXPECT_EQ(ReadServerNameSetting(), "WS1");
  EXPECT_EQ(server.codes(), (std::vector<uint32_t>{2124, 2010, 2101}));

  // A server that answers the probe, whatever its result: disconnect, store, connect.
  server.SetResponder([](const ReceivedRequest& request) {
    return request.code == kServerGetInformation
               ? std::optional<std::string>(ReplyOf(7777, 0, std::string(88, '\0')))
               : GoodServer(request);
  });
  EXPECT_EQ(connection_.ChangeServer("ws1"), (ErrorPair{0, 0}));
  std::vector<ReceivedRequest> requests = server.requests();
  std::vector<uint32_t> codes = server.codes();
  EXPECT_EQ(std::vector<uint32_t>(codes.begin() + 3, codes.end()),
            (std::vector<uint32_t>{2101, 2003, 2124, 2010}));
  EXPECT_EQ(requests[3].client_name, "WS1");  // the probe goes as the computer
  EXPECT_EQ(requests[3].stamp, "");
  EXPECT_EQ(ReadServerNameSetting(), "ws1");
  EXPECT_EQ(settings_.server_name, "ws1");
  EXPECT_TRUE(settings_.connected);

  // The name cannot be stored: 1014 with the system error, disconnected.
  platform::NamedMutex settings_guard;
  ASSERT_TRUE(settings_guard.Create(kSettingsGuardName));
  EXPECT_EQ(connection_.ChangeServer("WS1"), (ErrorPair{kErrWriteFile, 183}));
  EXPECT_FALSE(settings_.connected);
}

}  // namespace
}  // namespace orv::local
