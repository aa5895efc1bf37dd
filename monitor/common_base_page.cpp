/*
 * Builds the status page, with the server's name, action button and version above the client count
 * and uniformity line, and fills every widget in RefreshPage, at the end of construction and at
 * each refresh. An event filter on the name field records previous_name_ on focus-in. In local
 * mode it runs TakeTypedComputerName on focus-out, which restores, keeps or asks about the typed
 * name and may change the agent's server. The action button opens the connection settings in
 * server mode and the server browse in local mode.
 */
#include "monitor/common_base_page.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/error_messages.h"
#include "common/qt/qt_text.h"
#include "common/version.h"
#include "monitor/core/command_line.h"
#include "monitor/core/connection_logic.h"
#include "monitor/core/server_actions.h"
#include "monitor/core/text.h"
#include "monitor/core/uniformity.h"
#include "monitor/message_box.h"
#include "platform/computer_name.h"

namespace orv::monitor {
namespace {

// Adds a caption in column 0 and a mouse-selectable value label spanning columns 1 and 2 of `row`,
// and returns the value label for the caller to fill.
QLabel* AddRow(QGridLayout* grid, int row, const char* label_utf8) {
  grid->addWidget(new QLabel(QString::fromUtf8(label_utf8)), row, 0);
  auto* value = new QLabel;
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(value, row, 1, 1, 2);
  return value;
}

}  // namespace

CCommonBasePage::CCommonBasePage(MonitorShell* shell, QWidget* parent)
    : CBasePage(kStatusPageId, shell, parent) {
  auto* server_group = new QGroupBox(QString::fromUtf8("Orvallineサーバー情報"));
  auto* server_grid = new QGridLayout(server_group);
  server_grid->addWidget(new QLabel(QString::fromUtf8("コンピュータ名")), 0, 0);
  computer_name_ = new QLineEdit;
  computer_name_->setObjectName("computerName");
  computer_name_->installEventFilter(this);
  server_grid->addWidget(computer_name_, 0, 1);
  action_ = new QPushButton;
  action_->setObjectName("serverAction");
  action_->setAutoDefault(false);
  server_grid->addWidget(action_, 0, 2);
  version_ = AddRow(server_grid, 1, "バージョン");
  version_->setObjectName("serverVersion");
  server_grid->setColumnStretch(1, 1);

  auto* state_group = new QGroupBox(QString::fromUtf8("現在の状態"));
  auto* state_grid = new QGridLayout(state_group);
  client_count_ = AddRow(state_grid, 0, "接続中クライアント数");
  client_count_->setObjectName("clientCount");
  uniformity_ = AddRow(state_grid, 1, "システムバージョン");
  uniformity_->setObjectName("uniformity");
  uniformity_->setWordWrap(true);
  state_grid->setColumnStretch(1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(server_group);
  layout->addWidget(state_group);
  layout->addStretch(1);

  connect(action_, &QPushButton::clicked, this, [this] { OnAction(); });
  // Called last, once every widget above exists, since it writes to all of them.
  RefreshPage();
}

void CCommonBasePage::RefreshPage() {
  const bool server_mode = shell()->IsServerMode();
  computer_name_->clear();
  version_->clear();
  client_count_->clear();
  uniformity_->clear();

  // The field is editable only in local mode, where it holds the agent's configured server; in
  // server mode it shows this computer's own name.
  computer_name_->setReadOnly(server_mode);
  action_->setText(QString::fromUtf8(server_mode ? "接続設定" : "選択"));

  previous_name_ =
      TrimBlanks(server_mode ? platform::ComputerName() : ReadConfiguredServerName());
  computer_name_->setText(ToQString(previous_name_));

  ServerInformation info{};
  // A nonzero result is a failed query, shown as dashes instead of a version.
  if (shell()->GetServerInformation(&info) != 0) {
    version_->setText(QStringLiteral("-------"));
  } else {
    version_->setText(ToQString(
        FormatVersion({info.versionHigh, info.versionLow}, kNotationDotted, 4)));
  }
  client_count_->setText(QString::number(shell()->Data().clients.size()));
  uniformity_->setText(ToQString(UniformityText(FindVersionDifference(shell()->Data()))));
}

bool CCommonBasePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == computer_name_) {
    if (event->type() == QEvent::FocusIn) {
      // The remembered name is what the field held when it got the focus; when that text cannot be
      // converted, the earlier remembered name stays.
      previous_name_ = FromQString(computer_name_->text()).value_or(previous_name_);
    } else if (event->type() == QEvent::FocusOut && !shell()->IsServerMode()) {
      // Only local mode takes a typed name; in server mode the field is read-only.
      TakeTypedComputerName();
    }
  }
  return CBasePage::eventFilter(watched, event);
}

void CCommonBasePage::TakeTypedComputerName() {
  // A question box takes the focus from the field; that is no second change.
  if (taking_name_) return;
  taking_name_ = true;
  std::optional<std::string> typed = FromQString(computer_name_->text());
  // Text that cannot be converted is judged as an empty name.
  TypedNameDecision decision = DecideTypedServerName(typed.value_or(""), previous_name_);
  switch (decision.action) {
    case TypedNameAction::kRestorePrevious:
      computer_name_->setText(ToQString(previous_name_));
      break;
    case TypedNameAction::kKeepTyped:
      previous_name_ = decision.name;
      break;
    case TypedNameAction::kAskToChange: {
      platform::PromptAnswer answer = AskQuestion(
          shell()->Window(), ChangeServerQuestion(decision.name),
          {platform::kAnswerYes, platform::kAnswerNo}, platform::PromptIcon::kQuestion);
      // Any answer but Yes puts the remembered name back in the field and leaves the server
      // unchanged.
      if (answer != platform::kAnswerYes) {
        computer_name_->setText(ToQString(previous_name_));
        break;
      }
      // Zero is success, and only then does the new name become the remembered one; any other code
      // is shown with its error text.
      uint32_t code = shell()->ChangeServer(decision.name);
      if (code == 0) {
        previous_name_ = decision.name;
      } else {
        ShowMessage(
            shell()->Window(),
            FormatText(
                Sjis("Orvallineサーバーコンピュータ名の変更に失敗しました。\n\n%s"),
                GetErrorText(code)),
            platform::PromptIcon::kError);
      }
      // Posted after success and failure alike, so the page is re-read from the data in either
      // case; a No answer posts nothing.
      shell()->PostRefresh(-1);
      break;
    }
  }
  taking_name_ = false;
}

void CCommonBasePage::OnAction() {
  if (shell()->IsServerMode()) {
    shell()->OpenConnectionSettings(this);
    return;
  }
  std::string chosen = shell()->SelectServerByBrowsing(this);
  // An empty result leaves the remembered name unchanged.
  if (!chosen.empty()) previous_name_ = chosen;
}

}  // namespace orv::monitor
