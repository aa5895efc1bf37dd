// The computer chooser of the setup library with a display (offscreen Qt): the
// initial text, LMHOSTS names, a typed choice, and cancel.
#include "setup/server_chooser.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QTimer>

#include "gtest/gtest.h"
#include "platform/cp932.h"
#include "platform/scoped_machine_root.h"

namespace orv::setup {
namespace {

// Answers the next modal dialog: reads its list, sets `text` (when given) and
// accepts, or rejects.
void AnswerNextDialog(std::vector<QString>* shown, QString* initial,
                      std::optional<QString> text) {
  QTimer::singleShot(0, [=] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      AnswerNextDialog(shown, initial, text);  // not shown yet
      return;
    }
    auto* list = dialog->findChild<QComboBox*>("computerList");
    if (list != nullptr) {
      *initial = list->currentText();
      for (int i = 0; i < list->count(); ++i) shown->push_back(list->itemText(i));
    }
    if (text) {
      if (list != nullptr) list->setEditText(*text);
      dialog->accept();
    } else {
      dialog->reject();
    }
  });
}

class ServerChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DISPLAY", ":99", 1);
    unsetenv("ORVALLINE_PROMPT_SCRIPT");
    setenv("XDG_CONFIG_HOME", (root_.path() + "/config").c_str(), 1);
    root_.WriteFile("etc/lmhosts", "127.0.0.1 SRVPC\n127.0.0.2 BUILD01 # build host\n");
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  platform::ScopedMachineRoot root_;
};

TEST_F(ServerChooserTest, ChoosesATypedNameAndCancels) {
  int argc = 1;
  char name[] = "server_chooser_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);

  std::vector<QString> shown;
  QString initial;
  AnswerNextDialog(&shown, &initial, QString::fromUtf8("サーバ2"));
  std::optional<std::string> chosen = ChooseServerComputer(nullptr, "SRVPC");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, cp932::FromUtf8("サーバ2"));
  EXPECT_EQ(initial, "SRVPC");
  EXPECT_EQ(shown, (std::vector<QString>{"SRVPC", "BUILD01"}));

  // The choice is remembered for the next time.
  shown.clear();
  AnswerNextDialog(&shown, &initial, std::nullopt);
  EXPECT_EQ(ChooseServerComputer(nullptr, ""), std::nullopt);
  EXPECT_NE(std::find(shown.begin(), shown.end(), QString::fromUtf8("サーバ2")),
            shown.end());

  // An empty choice counts as cancelled.
  AnswerNextDialog(&shown, &initial, QString("  "));
  EXPECT_EQ(ChooseServerComputer(nullptr, "X"), std::nullopt);
}

}  // namespace
}  // namespace orv::setup
