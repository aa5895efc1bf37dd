// CConnectSettingDlg offscreen: the address box follows the tick, the given address is
// selected or typed in, refusals keep the dialog open, OK answers the new settings.
#include "monitor/connect_setting_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "monitor/monitor_window_test_support.h"

// Tells LeakSanitizer to ignore leaks inside libfontconfig, so they do not fail these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace orv::monitor {
namespace {

using testing::App;
using testing::Q;

const std::vector<std::string> kOffered = {"192.168.1.10", "10.0.0.5"};

TEST(ConnectSettingDialog, StartsFromTheGivenSettings) {
  App();
  CConnectSettingDlg on({true, "10.0.0.5"}, kOffered, QIcon());
  EXPECT_EQ(on.windowTitle(), Q("接続設定"));
  EXPECT_TRUE(on.ip_mode_check()->isChecked());
  EXPECT_TRUE(on.address_box()->isEnabled());
  EXPECT_EQ(on.address_box()->count(), 2);
  EXPECT_EQ(on.address_box()->currentIndex(), 1);
  EXPECT_EQ(orv::qt::WindowTextProblems(on), QStringList());

  // An address not in kOffered with the mode off: no item is selected, the address is the edit
  // text, and the box is disabled.
  CConnectSettingDlg off({false, "172.16.0.1"}, kOffered, QIcon());
  EXPECT_FALSE(off.address_box()->isEnabled());
  EXPECT_EQ(off.address_box()->currentIndex(), -1);
  EXPECT_EQ(off.address_box()->currentText(), Q("172.16.0.1"));
  // Each click toggles the check box, and the toggled connection follows it with the box's enabled
  // state.
  off.ip_mode_check()->click();
  EXPECT_TRUE(off.address_box()->isEnabled());
  off.ip_mode_check()->click();
  EXPECT_FALSE(off.address_box()->isEnabled());
}

TEST(ConnectSettingDialog, RefusalsKeepTheDialogOpen) {
  App();
  // Collects the message boxes the dialog raises; they are read back below through Texts() and
  // questions.
  testing::RecordedMessageBoxes boxes;
  CConnectSettingDlg dialog({false, ""}, kOffered, QIcon());
  // Shown so that isVisible() can tell whether accept() closed the dialog.
  dialog.show();
  dialog.ip_mode_check()->setChecked(true);
  // One input per refusal: only blanks, a blank inside, and an octet above 255; each gives its own
  // message, in this order.
  const char* refused[] = {"   ", "192.168. 1.1", "192.168.1.256"};
  for (const char* typed : refused) {
    // Clearing the index first makes the typed text, not a selected item, what accept() reads.
    dialog.address_box()->setCurrentIndex(-1);
    dialog.address_box()->setEditText(Q(typed));
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible()) << typed;
  }
  ASSERT_EQ(boxes.Texts(), (std::vector<std::string>{
                               "このコンピュータの固定IPアドレスを入力して下さい。",
                               "IPアドレスにはスペース（空白）を含めずに入力して下さい。",
                               "IPアドレスの書式が正しくありません。"}));
  for (const platform::PromptQuestion& question : boxes.questions) {
    EXPECT_EQ(cp932::ToUtf8(question.caption), "接続設定");
    EXPECT_EQ(question.icon, platform::PromptIcon::kWarning);
  }
  // No refusal touched settings_, so the mode is still the initial false.
  EXPECT_FALSE(dialog.settings().ip_address_mode);

  // Surrounding blanks and leading zeros are accepted; the stored address loses the blanks but
  // keeps the zeros.
  dialog.address_box()->setEditText(Q(" 192.168.001.010 "));
  dialog.accept();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.settings().ip_address_mode);
  EXPECT_EQ(dialog.settings().address, "192.168.001.010");
}

TEST(ConnectSettingDialog, OkWithoutTheTickKeepsTheAddress) {
  App();
  testing::RecordedMessageBoxes boxes;
  CConnectSettingDlg dialog({true, "192.168.1.10"}, kOffered, QIcon());
  dialog.ip_mode_check()->setChecked(false);
  // The invalid text raises no message because no check runs while unticked.
  dialog.address_box()->setEditText(Q("garbage"));
  dialog.accept();
  EXPECT_TRUE(boxes.questions.empty());
  EXPECT_FALSE(dialog.settings().ip_address_mode);
  EXPECT_EQ(dialog.settings().address, "192.168.1.10");
}

}  // namespace
}  // namespace orv::monitor
