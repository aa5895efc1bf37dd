/*
 * Runs the monitor's two connection flows: changing the server's IP-address mode and address, and
 * switching which server computer the monitor uses. Each window is opened by a helper that first
 * asks a process-wide hook. Without a hook, when prompts are answered without a display, the
 * window counts as cancelled; only otherwise is the real dialog shown. ScopedConnectionHooks
 * installs hooks and puts the previous ones back on destruction. Once a change has been tried,
 * each flow posts a refresh to the shell.
 */
#include "monitor/connection_actions.h"

#include "common/error_messages.h"
#include "common/settings.h"
#include "local/qt/connect_error_dialog.h"
#include "local/server_connect_error.h"
#include "monitor/base_page.h"
#include "monitor/connect_setting_dialog.h"
#include "monitor/core/prompts.h"
#include "monitor/core/server_actions.h"
#include "monitor/core/text.h"
#include "monitor/core/utl_library.h"
#include "monitor/message_box.h"
#include "platform/event_log.h"
#include "platform/network_interfaces.h"

namespace orv::monitor {
namespace {

// A function-local static, so the hook exists at first use; an empty std::function means no hook
// is installed.
ConnectSettingsHook& SettingsHook() {
  static ConnectSettingsHook hook;
  return hook;
}

ComputerChooserHook& ChooserHook() {
  static ComputerChooserHook hook;
  return hook;
}

// The hook receives the same address list the dialog would offer.
std::optional<PipeNameSettings> RunSettingsDialog(MonitorShell& shell, QWidget* owner,
                                                  const PipeNameSettings& current) {
  std::vector<std::string> addresses = ThisComputerAddresses();
  if (SettingsHook()) return SettingsHook()(current, addresses);
  // With no display the dialog counts as cancelled, so the flow ends without a change.
  if (AnswerPromptsWithoutDisplay()) {
    platform::DebugOutput(Sjis("接続設定: cancelled without a display"));
    return std::nullopt;
  }
  CConnectSettingDlg dialog(current, addresses, shell.StatusIcon(kStatusIconInformation),
                            owner);
  // Settings are returned only on OK, and then they are what accept() left in the dialog.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.settings();
}

std::optional<std::string> ChooseComputer(QWidget* owner,
                                          const std::vector<std::string>& computers) {
  if (ChooserHook()) return ChooserHook()(computers);
  if (AnswerPromptsWithoutDisplay()) {
    platform::DebugOutput(Sjis("コンピュータ選択: cancelled without a display"));
    return std::nullopt;
  }
  local::ComputerChooserDialog chooser(computers, owner);
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  return chooser.ChosenComputer();
}

}  // namespace

std::vector<std::string> ThisComputerAddresses() {
  std::vector<InterfaceAddress> interfaces;
  for (const platform::Ipv4InterfaceAddress& entry : platform::ListIpv4Interfaces())
    interfaces.push_back({entry.address, entry.loopback});
  return OfferedAddresses(interfaces);
}

void RunConnectionSettings(MonitorShell& shell, QWidget* owner) {
  PipeNameSettings before;
  // Bit 0 of the stored mode is the IP-address mode, and a missing value reads as 0. For example,
  // 3 gives on and 2 gives off.
  before.ip_address_mode = (ServerPipeNameMode().value_or(0) & 1) != 0;
  before.address = ServerIndicatePipeName();
  std::optional<PipeNameSettings> after = RunSettingsDialog(shell, owner, before);
  // Cancel, or OK with nothing changed, ends the flow with no question and no refresh.
  if (!after || !PipeNameSettingsChanged(before, *after)) return;

  const bool on = after->ip_address_mode;
  // Turning the mode on asks with a question icon; turning it off asks with a warning icon and a
  // longer message.
  platform::PromptAnswer answer =
      on ? AskQuestion(owner,
                       Sjis("OrvallineサーバーをIPアドレス対応モードに設定します。"),
                       {platform::kAnswerOk, platform::kAnswerCancel},
                       platform::PromptIcon::kQuestion)
         : AskQuestion(
               owner,
               Sjis("Orvallineサーバーを通常モードに戻します。\n通常モードに戻すと、IP"
                    "アドレスで接続していたクライアントから接続できなくなります。"),
               {platform::kAnswerOk, platform::kAnswerCancel},
               platform::PromptIcon::kWarning);
  // Any answer other than OK stops the flow before the server is touched.
  if (answer != platform::kAnswerOk) return;

  const CUtlLibrary& library = shell.Library();
  uint32_t result =
      library.ZUNQ_ServerChangePipeNameMode(on ? 1 : 0, after->address.c_str());
  // A nonzero result is shown with its error text, and the flow stops with no restart and no
  // refresh.
  if (result != 0) {
    ShowMessage(owner,
                FormatText(Sjis("Orvallineサーバーのモード変更に失敗しました。\n\n%s"),
                           GetErrorText(result)),
                platform::PromptIcon::kError);
    return;
  }
  // By this point the mode change has been made; a failed restart is only reported and does not
  // stop the refresh below.
  RestartOutcome restart = RestartServer(library, InstallDir(InstallKey::kServer));
  if (restart.kind == RestartOutcome::Kind::kTerminateFailed) {
    ShowMessage(owner, ServerTerminateFailureMessage(), platform::PromptIcon::kError);
  } else if (restart.kind == RestartOutcome::Kind::kStartFailed) {
    std::string message = ServerStartFailureMessage(restart.code);
    // An empty message for the start code means nothing is shown.
    if (!message.empty()) ShowMessage(owner, message, platform::PromptIcon::kError);
  }
  // -1 requests no particular page, so the selector keeps or restores its earlier entry, as
  // SelectorIndexAfterRefresh decides.
  shell.PostRefresh(-1);
}

std::string RunServerSelection(MonitorShell& shell, QWidget* owner) {
  const std::string configured = ReadConfiguredServerName();
  local::ConnectErrorDialogHooks profile_hooks = local::DefaultConnectErrorDialogHooks();
  // The model is built only to compute the candidate list from the configured server name and the
  // earlier choices.
  local::ServerConnectErrorModel candidates_model(std::string(), configured, 0, nullptr);
  std::optional<std::string> chosen = ChooseComputer(
      owner, candidates_model.ComputerCandidates(profile_hooks.earlier_choices()));
  if (!chosen) return {};
  // A choice of only blanks counts as cancel: nothing changes and no refresh is posted.
  const std::string name = TrimBlanks(*chosen);
  if (name.empty()) return {};
  std::string changed;
  uint32_t code = shell.ChangeServer(name);
  if (code == 0) {
    changed = name;
    // Only a successful change is added to the earlier choices.
    profile_hooks.remember_choice(name);
  } else {
    ShowMessage(
        owner,
        FormatText(Sjis("Orvallineサーバーコンピュータ名の変更に失敗しました。\n\n%s"),
                   GetErrorText(code)),
        platform::PromptIcon::kError);
  }
  // Posted after a failed change as well as a successful one.
  shell.PostRefresh(-1);
  return changed;
}

ScopedConnectionHooks::ScopedConnectionHooks(ConnectSettingsHook settings,
                                             ComputerChooserHook chooser)
    : previous_settings_(std::move(SettingsHook())),
      previous_chooser_(std::move(ChooserHook())) {
  SettingsHook() = std::move(settings);
  ChooserHook() = std::move(chooser);
}

// Restores exactly what the constructor saved, so nested scopes must end in the reverse order of
// their creation.
ScopedConnectionHooks::~ScopedConnectionHooks() {
  SettingsHook() = std::move(previous_settings_);
  ChooserHook() = std::move(previous_chooser_);
}

}  // namespace orv::monitor
