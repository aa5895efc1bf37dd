/*
 * Lets the user pick the server computer in a Qt dialog and returns the name, or nullopt for a
 * cancel. The list is the lmhosts names followed by earlier choices from the dialog hooks, without
 * duplicates. The caller's text is shown first. An empty choice counts as cancelled, and a real
 * one is passed to the remember hook. A build without Qt, a missing display, or a nonempty
 * ORVALLINE_PROMPT_SCRIPT cancels without showing anything.
 */
#include "setup/server_chooser.h"

#include <cstdlib>
#include <memory>

#include "platform/event_log.h"
#include "platform/lmhosts.h"
#include "platform/prompt.h"

#ifdef ORV_SETUP_WITH_QT
#include <QApplication>
#include <QComboBox>

#include "common/qt/qt_text.h"
#include "local/qt/connect_error_dialog.h"
#endif

namespace orv::setup {

bool CanShowChooser() {
  const char* script = std::getenv("ORVALLINE_PROMPT_SCRIPT");
  // Only a nonempty value disables the dialog; a variable set to the empty text does not.
  if (script != nullptr && script[0] != '\0') return false;
  return platform::HasDisplay();
}

#ifdef ORV_SETUP_WITH_QT

namespace {

// A linear search keeps first-seen order. For example, lmhosts A,B followed by earlier choices B,C
// gives A,B,C.
void AddUnique(std::vector<std::string>* names, const std::string& name) {
  if (name.empty()) return;
  for (const std::string& known : *names) {
    if (known == name) return;
  }
  names->push_back(name);
}

}  // namespace

std::optional<std::string> ChooseServerComputer(void* owner, const std::string& initial) {
  if (!CanShowChooser()) {
    platform::DebugOutput("setup: no display for the computer chooser; cancelled");
    return std::nullopt;
  }
  // Widgets need a QApplication; a process without any Qt application gets one for
  // the dialog's lifetime. A core-only application cannot show widgets.
  std::unique_ptr<QApplication> own_application;
  QWidget* parent = nullptr;
  // No application gets a temporary QApplication, a core-only application cancels, and a widget
  // application uses `owner` as parent.
  if (QCoreApplication::instance() == nullptr) {
    // Static, because QApplication keeps using argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "SetupOrvallineUtl";
    static char* argv[] = {name, nullptr};
    own_application = std::make_unique<QApplication>(argc, argv);
  } else if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    platform::DebugOutput("setup: no widget application for the computer chooser");
    return std::nullopt;
  } else {
    // `owner` is used only inside the caller's widget application; with a temporary application
    // the dialog has no parent.
    parent = static_cast<QWidget*>(owner);
  }

  local::ConnectErrorDialogHooks hooks = local::DefaultConnectErrorDialogHooks();
  std::vector<std::string> names;
  for (const std::string& name : platform::LmhostsComputerNames())
    AddUnique(&names, name);
  if (hooks.earlier_choices) {
    for (const std::string& name : hooks.earlier_choices()) AddUnique(&names, name);
  }
  std::optional<std::string> chosen;
  {
    // The inner block destroys the dialog before the choice is remembered and before
    // own_application is released.
    local::ComputerChooserDialog chooser(names, parent);
    chooser.computer_list()->setEditText(orv::ToQString(initial));
    if (chooser.exec() == QDialog::Accepted) chosen = chooser.ChosenComputer();
  }
  // An accepted but empty name becomes a cancel, so SOLocalSelectServerDialog returns 0.
  if (chosen && chosen->empty()) chosen.reset();
  if (chosen && hooks.remember_choice) hooks.remember_choice(*chosen);
  return chosen;
}

#else

// Without Qt every call is a cancel, so the caller's buffer stays unchanged.
std::optional<std::string> ChooseServerComputer(void*, const std::string&) {
  platform::DebugOutput("setup: built without Qt; the computer chooser is cancelled");
  return std::nullopt;
}

#endif

}  // namespace orv::setup
