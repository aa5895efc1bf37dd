/*
 * Builds a modal dialog with a check box that turns IP-address mode on or off and an editable
 * combo box that picks or takes this computer's address, then checks the entry on OK. The
 * constructor lays out the widgets and ties the check box to the box's enabled state. It then
 * selects the offered address that matches the stored one, or types the stored one in. accept()
 * writes the outcome into settings_, which settings() returns; a refused entry shows a warning and
 * leaves the dialog open.
 */
#include "monitor/connect_setting_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/qt/qt_text.h"
#include "monitor/core/prompts.h"
#include "monitor/core/text.h"
#include "monitor/message_box.h"

namespace orv::monitor {

CConnectSettingDlg::CConnectSettingDlg(const PipeNameSettings& settings,
                                       std::vector<std::string> addresses,
                                       const QIcon& info_icon, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setWindowTitle(QString::fromUtf8("接続設定"));
  auto* group = new QGroupBox(QString::fromUtf8("Orvallineクライアントからの接続"));
  auto* grid = new QGridLayout(group);
  ip_mode_ = new QCheckBox(QString::fromUtf8(
      "OrvallineクライアントからIPアドレスによるサーバー指定を有効にする"));
  ip_mode_->setObjectName("ipAddressMode");
  grid->addWidget(ip_mode_, 0, 0, 1, 2);
  grid->addWidget(new QLabel(QString::fromUtf8("サーバーコンピュータIPアドレス")), 1, 0);
  address_ = new QComboBox;
  address_->setObjectName("address");
  address_->setEditable(true);
  // NoInsert keeps typed text out of the item list, so the items stay exactly the addresses passed
  // in.
  address_->setInsertPolicy(QComboBox::NoInsert);
  grid->addWidget(address_, 1, 1);
  auto* icon = new QLabel;
  icon->setPixmap(info_icon.pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  grid->addWidget(icon, 2, 0, Qt::AlignRight | Qt::AlignTop);
  auto* note = new QLabel(QString::fromUtf8(
      "このオプションは、クライアントコンピュータからコンピュータ名でこのコンピュータを指"
      "定で"
      "きない場合にのみ指定します。\n\nコンピュータ名で指定できる場合は、有効にする必要は"
      "ありません。"));
  note->setWordWrap(true);
  grid->addWidget(note, 2, 1);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QDialogButtonBox::Ok);
  buttons->addButton(QString::fromUtf8("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);

  ip_mode_->setChecked(settings.ip_address_mode);
  address_->setEnabled(settings.ip_address_mode);
  // The initial enabled state comes from the settings just above; from here on each tick or untick
  // enables or disables the box.
  connect(ip_mode_, &QCheckBox::toggled, address_, &QWidget::setEnabled);
  int selected = -1;
  for (const std::string& address : addresses) {
    address_->addItem(ToQString(address));
    if (address == settings.address) selected = address_->count() - 1;
  }
  address_->setCurrentIndex(selected);
  // With no match, the stored address appears as typed text with no item selected, whether it is
  // unoffered or empty.
  if (selected < 0) address_->setEditText(ToQString(settings.address));
}

void CConnectSettingDlg::accept() {
  // When unticked, only the mode flag changes and no check runs, so the stored address survives
  // whatever text is in the box.
  if (!ip_mode_->isChecked()) {
    settings_.ip_address_mode = false;
    QDialog::accept();
    return;
  }
  // The edit part holds the selected entry's text, or what was typed.
  AddressEntryCheck check =
      CheckAddressEntry(FromQString(address_->currentText()).value_or(""));
  // Returning without QDialog::accept keeps the dialog open and leaves settings_ as it was, mode
  // flag included.
  if (!check.accepted) {
    AskMessageBox(this, MonitorQuestion(check.refusal, {}, platform::PromptIcon::kWarning,
                                        Sjis("接続設定")));
    return;
  }
  settings_.ip_address_mode = true;
  // The checked address is stored, not the raw text; the tests show blanks around it removed.
  settings_.address = check.address;
  QDialog::accept();
}

}  // namespace orv::monitor
