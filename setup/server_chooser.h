// The setup library's choice of the server computer: the agent's computer chooser
// ("コンピュータ選択") with the names of LMHOSTS, the user's earlier choices and a
// typed name.
//
// Thread safety: call from the thread that runs (or will run) the Qt application.
#ifndef ORVALLINE_SETUP_SERVER_CHOOSER_H_
#define ORVALLINE_SETUP_SERVER_CHOOSER_H_

#include <optional>
#include <string>

namespace orv::setup {

// True when a chooser can be shown: a display is present and no prompt script
// (ORVALLINE_PROMPT_SCRIPT) answers questions instead.
bool CanShowChooser();

// Shows the chooser with `initial` (CP932) as its text; the chosen name (CP932, not
// empty), or nullopt when cancelled or when no chooser can be shown. `owner` is a
// QWidget* of the caller's Qt application or null; a process without a Qt
// application gets one for the dialog's lifetime (and `owner` is then ignored).
std::optional<std::string> ChooseServerComputer(void* owner, const std::string& initial);

}  // namespace orv::setup

#endif  // ORVALLINE_SETUP_SERVER_CHOOSER_H_
