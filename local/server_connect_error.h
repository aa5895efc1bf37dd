// The logic of CServerConnectErrorDlg, the question the agent asks when the server
// cannot be reached (computer not found, 53, or server not running, 2): reconnect,
// give up, or pick another server computer.
//
// The model holds the texts and decides what each button does; a window (Qt) or the
// display-less prompt shows it. Texts are CP932. The model is used by one thread at a
// time (the thread that shows the question).
#ifndef ORVALLINE_LOCAL_SERVER_CONNECT_ERROR_H_
#define ORVALLINE_LOCAL_SERVER_CONNECT_ERROR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prompt.h"

namespace orv::local {

// Results of the dialog: retry the request (the user chose to reconnect, or picked
// and stored another server) or give up.
inline constexpr uint32_t kConnectErrorRetry = 4;
inline constexpr uint32_t kConnectErrorNo = 7;

// Control ids of the dialog's buttons (the results they stand for).
inline constexpr int kConnectErrorYesButtonId = 6;
inline constexpr int kConnectErrorNoButtonId = 7;
inline constexpr int kConnectErrorReconnectButtonId = 4;

// What a button press leads to.
struct ConnectErrorOutcome {
  bool close = false;  // end the dialog with `result`
  uint32_t result = 0;
  std::string error_message;  // non-empty: show it (error icon), stay in the dialog
};

class ServerConnectErrorModel {
 public:
  // Stores a chosen server name in Settings.ini and in the agent's settings; returns
  // 0 or the system error of the failure.
  using StoreServerName = std::function<uint32_t(std::string_view name)>;

  // `title`: the agent's own application-system name; `server_name`: the server that
  // could not be reached; `extended_code`: 53 or 2.
  ServerConnectErrorModel(std::string title, std::string server_name,
                          uint32_t extended_code, StoreServerName store);

  const std::string& Title() const { return title_; }
  uint32_t extended_code() const { return extended_code_; }
  // The message for the extended code with the server name filled in; empty for a
  // code other than 53 and 2.
  std::string Message() const;

  static std::string Question();  // "Orvallineサーバコンピュータを別の…変更しますか？"
  static std::string YesLabel();        // "はい(&Y)"
  static std::string NoLabel();         // "いいえ(&N)"
  static std::string ReconnectLabel();  // "再接続(&R)"
  static std::string ChooserCaption();  // "コンピュータ選択"
  static std::string ChooserInstruction();  // "Orvallineサーバーコンピュータを指定…"
  // "Orvallineサーバーコンピュータの登録に失敗しました。[%lu]".
  static std::string StoreFailedMessage(uint32_t system_error);

  // The computers offered by the chooser: LMHOSTS names, then `earlier_choices`,
  // then the current server, each once (case-insensitive), empty names left out.
  std::vector<std::string> ComputerCandidates(
      const std::vector<std::string>& earlier_choices) const;

  // "再接続(&R)" and "いいえ(&N)".
  ConnectErrorOutcome Reconnect() const;
  ConnectErrorOutcome No() const;
  // The outcome of the computer chooser opened by "はい(&Y)": nothing (cancelled) or
  // a blank name stays in the dialog; a name is stored (no probe) and retried, or the
  // store failure is shown and the dialog stays.
  ConnectErrorOutcome ComputerChosen(const std::optional<std::string>& name);

  // The question as a message box would show it, for a display-less run: the message
  // and the question, buttons yes / no / retry, default no.
  platform::PromptQuestion AsPromptQuestion() const;

 private:
  std::string title_;
  std::string server_name_;
  uint32_t extended_code_;
  StoreServerName store_;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_SERVER_CONNECT_ERROR_H_
