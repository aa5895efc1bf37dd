/*
 * Supplies the default progress view for an update download and the prompter that answers without
 * a display. Plain questions go straight to platform::AskWithoutDisplay. The connection error
 * dialog is asked again and again until the model's outcome says to close.
 */
#include "local/agent_prompter.h"

#include <optional>

#include "local/update_progress.h"
#include "platform/event_log.h"

namespace orv::local {

std::unique_ptr<UpdateProgressView> AgentPrompter::CreateUpdateProgress() {
  return std::make_unique<DebugOutputProgressView>();
}

platform::PromptAnswer PromptScriptPrompter::Ask(
    const platform::PromptQuestion& question) {
  return platform::AskWithoutDisplay(question);
}

uint32_t PromptScriptPrompter::ShowServerConnectError(ServerConnectErrorModel& model) {
  // Each round turns the answer into a model call: retry reconnects, yes reports that no computer
  // was chosen, and anything else counts as No. The loop ends only when an outcome closes the
  // dialog.
  for (;;) {
    platform::PromptAnswer answer = platform::AskWithoutDisplay(model.AsPromptQuestion());
    ConnectErrorOutcome outcome;
    if (answer == platform::kAnswerRetry) {
      outcome = model.Reconnect();
    } else if (answer == platform::kAnswerYes) {
      platform::DebugOutput(
          "[prompt] no computer chooser without a display; asking again");
      outcome = model.ComputerChosen(std::nullopt);
    } else {
      outcome = model.No();
    }
    if (outcome.close) return outcome.result;
  }
}

}  // namespace orv::local
