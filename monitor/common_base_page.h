// CCommonBasePage: the status page "基本情報" (template 129) of both modes.
//
// Shows the server's computer name (server mode: this computer, read-only; local mode:
// the agent's configured server, editable), the server's version ("-------" when it
// cannot be asked), the number of connected workstations and the version-uniformity
// line. Button 2005 opens the connection settings (server mode, "接続設定") or the
// server selection (local mode, "選択"). In local mode a name typed into the field is
// taken when the field loses the focus: an empty field gets the previous name back,
// the same name in other letter case is kept as typed without a question, another
// name is asked about and, on Yes, handed to the change of server; a refresh follows
// either answer of the change.
//
// Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_COMMON_BASE_PAGE_H_
#define ORVALLINE_MONITOR_COMMON_BASE_PAGE_H_

#include <string>

#include "monitor/base_page.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orv::monitor {

class CCommonBasePage : public CBasePage {
  Q_OBJECT

 public:
  CCommonBasePage(MonitorShell* shell, QWidget* parent);

  void RefreshPage() override;

  QLineEdit* computer_name_edit() const { return computer_name_; }  // 2003
  QPushButton* action_button() const { return action_; }            // 2005
  QLabel* version_label() const { return version_; }                // 2004
  QLabel* client_count_label() const { return client_count_; }      // 2007
  QLabel* uniformity_label() const { return uniformity_; }          // 2010
  const std::string& previous_computer_name() const { return previous_name_; }

  // The focus-out flow of the name field (local mode); public for tests.
  void TakeTypedComputerName();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnAction();

  QLineEdit* computer_name_;
  QPushButton* action_;
  QLabel* version_;
  QLabel* client_count_;
  QLabel* uniformity_;
  std::string previous_name_;  // CP932
  bool taking_name_ = false;
};

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_COMMON_BASE_PAGE_H_
