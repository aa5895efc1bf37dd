// CServerConnectErrorDlg and the computer chooser it opens, as Qt dialogs.
//
// The dialog shows ServerConnectErrorModel (local/server_connect_error.h): icon,
// message, question and the buttons "はい(&Y)", "いいえ(&N)" and "再接続(&R)". exec()
// returns kConnectErrorRetry (4) or kConnectErrorNo (7); closing the window counts as
// "いいえ". The chooser, the error message box and the list of earlier choices are
// hooks, so that tests can answer them; by default they are the real windows and the
// user's profile (QSettings, organisation "Tarsel-Brouck").
//
// Thread safety: GUI thread only.
#ifndef ORVALLINE_LOCAL_QT_CONNECT_ERROR_DIALOG_H_
#define ORVALLINE_LOCAL_QT_CONNECT_ERROR_DIALOG_H_

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local/server_connect_error.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace orv::local {

struct ConnectErrorDialogHooks {
  // Shows the chooser with these computers; the chosen name or nullopt (cancelled).
  std::function<std::optional<std::string>(const std::vector<std::string>& computers,
                                           QWidget* parent)>
      choose_computer;
  // Shows an error message box (title, text).
  std::function<void(const std::string& title, const std::string& text, QWidget* parent)>
      show_error;
  // Earlier choices, most recent first, and how a new choice is remembered.
  std::function<std::vector<std::string>()> earlier_choices;
  std::function<void(const std::string& name)> remember_choice;
};

// The hooks that show the real windows and use the user's profile.
ConnectErrorDialogHooks DefaultConnectErrorDialogHooks();

class ServerConnectErrorDialog : public QDialog {
 public:
  ServerConnectErrorDialog(ServerConnectErrorModel& model, ConnectErrorDialogHooks hooks,
                           QWidget* parent = nullptr);

  QLabel* icon_label() const { return icon_; }
  QLabel* message_label() const { return message_; }
  QLabel* question_label() const { return question_; }
  QPushButton* yes_button() const { return yes_; }
  QPushButton* no_button() const { return no_; }
  QPushButton* reconnect_button() const { return reconnect_; }

  // Closing by the window or Escape answers "いいえ".
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Apply(const ConnectErrorOutcome& outcome);
  void OnYes();

  ServerConnectErrorModel& model_;
  ConnectErrorDialogHooks hooks_;
  QLabel* icon_;
  QLabel* message_;
  QLabel* question_;
  QPushButton* yes_;
  QPushButton* no_;
  QPushButton* reconnect_;
};

// "コンピュータ選択": an instruction and an editable list of computers.
class ComputerChooserDialog : public QDialog {
 public:
  ComputerChooserDialog(const std::vector<std::string>& computers,
                        QWidget* parent = nullptr);

  QLabel* instruction_label() const { return instruction_; }
  QComboBox* computer_list() const { return computers_; }
  // The text of the list (CP932); nullopt when it has characters outside CP932.
  std::optional<std::string> ChosenComputer() const;

 private:
  QLabel* instruction_;
  QComboBox* computers_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_QT_CONNECT_ERROR_DIALOG_H_
