// CConnectSettingDlg: "接続設定", whether agents may name the server by an IP address
// and which address of this computer that is.
//
// The check box enables the address box; the box offers this computer's IPv4
// addresses (loopback left out, each once) and takes a typed address too. OK with the
// box ticked checks the entry (empty, blanks, dotted quad) and, on a refusal, shows
// the warning with the dialog's title as caption and stays open; a valid address
// turns the mode on with the trimmed text. OK without the tick turns the mode off and
// keeps the address. Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_CONNECT_SETTING_DIALOG_H_
#define ORVALLINE_MONITOR_CONNECT_SETTING_DIALOG_H_

#include <QDialog>
#include <string>
#include <vector>

#include "monitor/core/connection_logic.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace orv::monitor {

class CConnectSettingDlg : public QDialog {
  Q_OBJECT

 public:
  // `addresses`: the offered addresses in order; `info_icon`: the status icon shown.
  CConnectSettingDlg(const PipeNameSettings& settings, std::vector<std::string> addresses,
                     const QIcon& info_icon, QWidget* parent = nullptr);

  // The settings after OK (unchanged before).
  const PipeNameSettings& settings() const { return settings_; }

  QCheckBox* ip_mode_check() const { return ip_mode_; }  // 9005
  QComboBox* address_box() const { return address_; }    // 9008

  void accept() override;

 private:
  PipeNameSettings settings_;
  QCheckBox* ip_mode_;
  QComboBox* address_;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CONNECT_SETTING_DIALOG_H_
