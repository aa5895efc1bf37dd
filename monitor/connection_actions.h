// The flows of the connection settings (server mode) and the server selection
// (local mode), started from the status page through the main window.
//
// Their windows (CConnectSettingDlg, the agent's computer chooser) go through hooks
// that tests can answer. With ORVALLINE_PROMPT_SCRIPT set or without a display the
// chooser counts as cancelled. Thread safety: the user-interface thread only.
#ifndef ORVALLINE_MONITOR_CONNECTION_ACTIONS_H_
#define ORVALLINE_MONITOR_CONNECTION_ACTIONS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/core/connection_logic.h"

class QWidget;

namespace orv::monitor {

class MonitorShell;

// Server mode: read PipeNameMode and IndicatePipeName, run the dialog, and when OK
// changed either: ask, hand the change to the server, restart it and post a refresh.
void RunConnectionSettings(MonitorShell& shell, QWidget* owner);

// Local mode: the computer chooser, then the change of server without a question; a
// failure shows its message; a refresh follows in both cases. The chosen name after a
// successful change, else empty.
std::string RunServerSelection(MonitorShell& shell, QWidget* owner);

// Test hooks. The settings dialog answers the settings after OK, or nullopt (cancel);
// the chooser answers a name or nullopt.
using ConnectSettingsHook = std::function<std::optional<PipeNameSettings>(
    const PipeNameSettings& current, const std::vector<std::string>& addresses)>;
using ComputerChooserHook =
    std::function<std::optional<std::string>(const std::vector<std::string>& computers)>;

class ScopedConnectionHooks {
 public:
  ScopedConnectionHooks(ConnectSettingsHook settings, ComputerChooserHook chooser);
  ~ScopedConnectionHooks();
  ScopedConnectionHooks(const ScopedConnectionHooks&) = delete;
  ScopedConnectionHooks& operator=(const ScopedConnectionHooks&) = delete;

 private:
  ConnectSettingsHook previous_settings_;
  ComputerChooserHook previous_chooser_;
};

// This computer's addresses as the dialog offers them.
std::vector<std::string> ThisComputerAddresses();

}  // namespace orv::monitor

#endif  // ORVALLINE_MONITOR_CONNECTION_ACTIONS_H_
