// The main window and the status page in process, offscreen, against the built client
// library and a real server in a machine root: data shown in both modes, refresh by
// button and key, the selector's saved index and refresh events, the typed server name,
// and the round trip of IP address mode with its server restart.
#include "monitor/main_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "common/settings.h"
#include "monitor/common_base_page.h"
#include "monitor/connection_actions.h"
#include "monitor/core/monitor_test_support.h"
#include "monitor/core/profile.h"
#include "monitor/monitor_window_test_support.h"
#include "monitor/selector_list_box.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

// fontconfig, loaded by Qt's font database, keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace orv::monitor {
namespace {

using testing::App;
using testing::ApsysSpec;
using testing::Q;

constexpr char kAddress[] = "127.0.0.21";
constexpr char kSecondPipe[] = "\\\\.\\PIPE\\ZUNQ_SERVER_127.0.0.21";

CCommonBasePage* StatusPage(const COrvallineMonitorDlg& window) {
  return dynamic_cast<CCommonBasePage*>(window.Page(kStatusPageId));
}

bool PipeAnswers(const std::string& pipe) {
  auto reply = orv::testing::Exchange(pipe, orv::testing::RawHead(2101, "probe", ""));
  return reply && reply->payload.size() == 96;
}

class ServerModeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    testing::ClearProfile();
    computer_ = std::make_unique<orv::testing::SimulatedComputer>(
        "MONSRV", kAddress, orv::testing::PickFreePort());
    computer_->StartServer();
    library_ = testing::BindBuiltLibrary();
  }
  void TearDown() override {
    computer_->Use();
    // A server the service controller started is no child of the test.
    if (library_ && library_->IsBound() && library_->ZUNQ_ServerIsRunning())
      library_->ZUNQ_ServerTerminate(30000);
    library_.reset();
    computer_.reset();
  }

  std::unique_ptr<COrvallineMonitorDlg> OpenWindow() {
    auto window = std::make_unique<COrvallineMonitorDlg>(MonitorMode::kServer,
                                                         library_.get(), &profile_);
    window->Initialize();
    window->show();
    return window;
  }

  testing::RecordedMessageBoxes boxes_;
  MonitorProfile profile_;
  std::unique_ptr<orv::testing::SimulatedComputer> computer_;
  std::unique_ptr<CUtlLibrary> library_;
};

TEST_F(ServerModeWindowTest, ShowsWorkstationsUniformityAndRefreshesOnRequest) {
  testing::RegisterWorkstation(*computer_, "WS01",
                               {{"PALVEX", MakeVersion(3, 4, 0, 0), 1, 3}});
  testing::RegisterWorkstation(*computer_, "WS02", {{"PALVEX", MakeVersion(3, 4, 0, 0)}});
  auto window = OpenWindow();

  EXPECT_EQ(window->windowTitle(), Q("Orvalline管理ツール（サーバー） - Ver.3.4.0.1"));
  ASSERT_EQ(window->selector()->count(), 3);
  EXPECT_EQ(window->selector()->item(2)->text(), Q("アップデート情報"));
  EXPECT_EQ(window->selector()->currentRow(), 0);
  CCommonBasePage* page = StatusPage(*window);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isVisible());
  EXPECT_EQ(page->computer_name_edit()->text(), Q("MONSRV"));
  EXPECT_TRUE(page->computer_name_edit()->isReadOnly());
  EXPECT_EQ(page->action_button()->text(), Q("接続設定"));
  EXPECT_EQ(page->version_label()->text(), Q("3.4.0.1"));
  EXPECT_EQ(page->client_count_label()->text(), Q("2"));
  EXPECT_EQ(page->uniformity_label()->text(),
            Q("接続クライアントのシステムバージョンは統一されています。"));
  EXPECT_EQ(orv::qt::WindowTextProblems(*window), QStringList());

  // "最新表示" fetches anew.
  testing::RegisterWorkstation(*computer_, "WS03", {{"palvex", MakeVersion(3, 3, 0, 0)}});
  QTest::mouseClick(window->refresh_button(), Qt::LeftButton);
  EXPECT_EQ(page->client_count_label()->text(), Q("3"));
  EXPECT_EQ(page->uniformity_label()->text(),
            Q("palvex バージョンが統一されていません。"));

  // F5 inside the page posts a refresh that keeps the selection.
  testing::RegisterWorkstation(*computer_, "WS04", {});
  QTest::keyClick(page->computer_name_edit(), Qt::Key_F5);
  EXPECT_TRUE(
      testing::ProcessUntil([&] { return page->client_count_label()->text() == "4"; }));
  EXPECT_EQ(window->selector()->currentRow(), 0);

  // F5 on the window with the server gone: empty lists and no version.
  ASSERT_NE(library_->ZUNQ_ServerTerminate(30000), 0);
  QTest::keyClick(window.get(), Qt::Key_F5);
  EXPECT_EQ(page->client_count_label()->text(), Q("0"));
  EXPECT_EQ(page->uniformity_label()->text(), Q("接続中クライアントはありません。"));
  EXPECT_EQ(page->version_label()->text(), Q("-------"));
  EXPECT_TRUE(boxes_.questions.empty());

  // Enter does nothing; Esc closes.
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_TRUE(window->isVisible());
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->result(), QDialog::Rejected);
}

TEST_F(ServerModeWindowTest, IpAddressModeOnAndOffRestartsTheServer) {
  auto window = OpenWindow();
  CCommonBasePage* page = StatusPage(*window);
  ASSERT_NE(page, nullptr);
  ASSERT_FALSE(PipeAnswers(kSecondPipe));

  std::vector<PipeNameSettings> offered;
  PipeNameSettings answer{true, kAddress};
  ScopedConnectionHooks hooks(
      [&](const PipeNameSettings& current, const std::vector<std::string>&) {
        offered.push_back(current);
        return std::optional<PipeNameSettings>(answer);
      },
      nullptr);

  // On: the question, the change and the restart; the server then also listens on
  // the pipe named after the address.
  boxes_.answers = {platform::kAnswerOk};
  QTest::mouseClick(page->action_button(), Qt::LeftButton);
  ASSERT_EQ(boxes_.Texts(), std::vector<std::string>{
                                "OrvallineサーバーをIPアドレス対応モードに設定します。"});
  EXPECT_EQ(boxes_.questions[0].icon, platform::PromptIcon::kQuestion);
  EXPECT_EQ(platform::RegistryGetDword(kServerRegistryKey, "PipeNameMode"), 1u);
  EXPECT_EQ(platform::RegistryGetText(kServerRegistryKey, "IndicatePipeName"), kAddress);
  EXPECT_TRUE(PipeAnswers(computer_->PipePath()));
  EXPECT_TRUE(PipeAnswers(kSecondPipe));

  // The same settings again: no question, no change.
  QTest::mouseClick(page->action_button(), Qt::LeftButton);
  EXPECT_EQ(boxes_.questions.size(), 1u);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_TRUE(offered[1].ip_address_mode);
  EXPECT_EQ(offered[1].address, kAddress);

  // Off, declined: nothing changes.
  answer = {false, kAddress};
  boxes_.answers = {platform::kAnswerCancel};
  QTest::mouseClick(page->action_button(), Qt::LeftButton);
  ASSERT_EQ(boxes_.questions.size(), 2u);
  EXPECT_EQ(boxes_.questions[1].icon, platform::PromptIcon::kWarning);
  EXPECT_EQ(platform::RegistryGetDword(kServerRegistryKey, "PipeNameMode"), 1u);

  // Off, confirmed: back to the main pipe only.
  boxes_.answers = {platform::kAnswerOk};
  QTest::mouseClick(page->action_button(), Qt::LeftButton);
  ASSERT_EQ(boxes_.questions.size(), 3u);
  EXPECT_EQ(boxes_.Texts()[2],
            "Orvallineサーバーを通常モードに戻します。\n通常モードに戻すと、IPアドレスで"
            "接続していたクライアントから接続できなくなります。");
  EXPECT_EQ(platform::RegistryGetDword(kServerRegistryKey, "PipeNameMode"), 0u);
  EXPECT_TRUE(PipeAnswers(computer_->PipePath()));
  EXPECT_FALSE(PipeAnswers(kSecondPipe));
  // The refresh posted after each change runs.
  EXPECT_TRUE(
      testing::ProcessUntil([&] { return page->version_label()->text() == "3.4.0.1"; }));
}

class LocalModeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    testing::ClearProfile();
    platform::RegistrySetText(kLocalRegistryKey, "InstallDir", ORV_BUILD_DIR);
    platform::RegistrySetText(kLocalRegistryKey, "DataDir", root_.path() + "/data");
    platform::RegistrySetText(kLocalRegistryKey, "MonitorName", "WSMON");
    platform::RegistrySetText(kLocalRegistryKey, "Version", "2.1");
    root_.WriteFile("data/Settings/Settings.ini", "SERVERNAME=SERVER01\n");
    library_ = testing::BindBuiltLibrary();
  }

  std::unique_ptr<COrvallineMonitorDlg> OpenWindow() {
    auto window = std::make_unique<COrvallineMonitorDlg>(MonitorMode::kLocal,
                                                         library_.get(), &profile_);
    window->Initialize();
    window->show();
    return window;
  }

  std::string ConfiguredName() const {
    return ParseSettingsIni(root_.ReadFile("data/Settings/Settings.ini")).server_name;
  }

  platform::ScopedMachineRoot root_;
  testing::RecordedMessageBoxes boxes_;
  MonitorProfile profile_;
  std::unique_ptr<CUtlLibrary> library_;
};

TEST_F(LocalModeWindowTest, WithoutAgentThePagesShowTheirEmptyStates) {
  auto window = OpenWindow();
  EXPECT_EQ(window->windowTitle(), Q("WSMON（クライアント） - Ver.2.1.0.0"));
  ASSERT_EQ(boxes_.questions.size(), 1u);
  EXPECT_EQ(boxes_.Texts()[0].rfind("サーバとの同期に失敗しました。\n\n", 0), 0u)
      << boxes_.Texts()[0];
  EXPECT_EQ(boxes_.questions[0].icon, platform::PromptIcon::kError);
  CCommonBasePage* page = StatusPage(*window);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->computer_name_edit()->text(), Q("SERVER01"));
  EXPECT_FALSE(page->computer_name_edit()->isReadOnly());
  EXPECT_EQ(page->action_button()->text(), Q("選択"));
  EXPECT_EQ(page->version_label()->text(), Q("-------"));
  EXPECT_EQ(page->client_count_label()->text(), Q("0"));
  EXPECT_EQ(page->uniformity_label()->text(), Q("接続中クライアントはありません。"));
  EXPECT_EQ(orv::qt::WindowTextProblems(*window), QStringList());
}

TEST_F(LocalModeWindowTest, SavedSelectorIndexAndRefreshEvents) {
  profile_.WriteInt(kMainWindowSection, kLocalListIndexValue, 5);
  {
    auto window = OpenWindow();
    ASSERT_EQ(window->selector()->count(), 2);
    EXPECT_EQ(window->selector()->currentRow(), 0);  // 5 is no entry of two

    window->PostRefresh(1);
    ASSERT_TRUE(
        testing::ProcessUntil([&] { return window->selector()->currentRow() == 1; }));
    const size_t fetches = boxes_.questions.size();  // one failed sync per fetch
    window->PostRefresh(-1);
    ASSERT_TRUE(testing::ProcessUntil([&] { return boxes_.questions.size() > fetches; }));
    EXPECT_EQ(window->selector()->currentRow(), 1);
    window->PostRemake(-1);
    ASSERT_TRUE(
        testing::ProcessUntil([&] { return boxes_.questions.size() > fetches + 1; }));
    EXPECT_EQ(window->selector()->count(), 2);
    EXPECT_EQ(window->selector()->currentRow(), 1);
    // No page stands behind entry 131 yet: nothing of the status page shows.
    EXPECT_FALSE(StatusPage(*window)->isVisible());
  }
  // The index of the last close is kept for the mode.
  EXPECT_EQ(profile_.GetInt(kMainWindowSection, kLocalListIndexValue, -1), 1);
  EXPECT_EQ(profile_.GetInt(kMainWindowSection, kServerListIndexValue, -1), -1);
}

TEST_F(LocalModeWindowTest, TypedServerName) {
  auto window = OpenWindow();
  CCommonBasePage* page = StatusPage(*window);
  ASSERT_NE(page, nullptr);
  QLineEdit* edit = page->computer_name_edit();
  const size_t startup_questions = boxes_.questions.size();

  // The configured name in other letter case: no question, no change; kept as typed.
  edit->setText("server01");
  page->TakeTypedComputerName();
  EXPECT_EQ(boxes_.questions.size(), startup_questions);
  EXPECT_EQ(edit->text(), Q("server01"));
  EXPECT_EQ(page->previous_computer_name(), "server01");
  EXPECT_EQ(ConfiguredName(), "SERVER01");

  // Cleared: the previous name comes back without a question.
  edit->setText("  ");
  page->TakeTypedComputerName();
  EXPECT_EQ(edit->text(), Q("server01"));
  EXPECT_EQ(boxes_.questions.size(), startup_questions);

  // Another name, declined.
  edit->setText(" SERVER02 ");
  boxes_.answers = {platform::kAnswerNo};
  page->TakeTypedComputerName();
  ASSERT_EQ(boxes_.questions.size(), startup_questions + 1);
  EXPECT_EQ(
      boxes_.Texts().back(),
      "Orvallineサーバーコンピュータを「SERVER02」に変更します。\n\nよろしいですか？");
  EXPECT_EQ(edit->text(), Q("server01"));
  EXPECT_EQ(ConfiguredName(), "SERVER01");

  // Another program works on the settings file: the change fails with 1014.
  {
    platform::NamedMutex held;
    ASSERT_TRUE(held.Create(kSettingsGuardName));
    edit->setText("SERVER02");
    boxes_.answers = {platform::kAnswerYes};
    page->TakeTypedComputerName();
    EXPECT_EQ(boxes_.Texts().back(),
              "Orvallineサーバーコンピュータ名の変更に失敗しました。\n\n"
              "ファイルへの書き込みに失敗しました。");
  }
  EXPECT_EQ(ConfiguredName(), "SERVER01");

  // A name longer than the agent takes is refused before anything is written.
  edit->setText(QString(40, QChar('S')));
  boxes_.answers = {platform::kAnswerYes};
  page->TakeTypedComputerName();
  EXPECT_EQ(boxes_.Texts().back(),
            "Orvallineサーバーコンピュータ名の変更に失敗しました。\n\n処理に失敗しました"
            "。[87]");
  EXPECT_EQ(ConfiguredName(), "SERVER01");

  // Accepted with the agent stopped: the settings file takes the name; the refresh
  // that follows shows it.
  edit->setText("SERVER02");
  boxes_.answers = {platform::kAnswerYes};
  page->TakeTypedComputerName();
  EXPECT_EQ(ConfiguredName(), "SERVER02");
  EXPECT_EQ(page->previous_computer_name(), "SERVER02");
  EXPECT_TRUE(testing::ProcessUntil([&] { return edit->text() == Q("SERVER02"); }));
}

}  // namespace
}  // namespace orv::monitor
