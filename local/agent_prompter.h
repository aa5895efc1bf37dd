// AgentPrompter: everything the agent asks its user, and PromptScriptPrompter, the
// answers without a display. A window-based prompter lives in local/qt/.
#ifndef ORVALLINE_LOCAL_AGENT_PROMPTER_H_
#define ORVALLINE_LOCAL_AGENT_PROMPTER_H_

#include <cstdint>
#include <memory>

#include "local/server_connect_error.h"
#include "platform/prompt.h"

namespace orv::local {

class UpdateProgressView;

// Everything the agent asks its user. The worker and the download threads call it;
// implementations show windows on the user-interface thread or answer without a
// display. Calls block until the user has answered.
class AgentPrompter {
 public:
  virtual ~AgentPrompter() = default;
  // A message box; returns the button pressed.
  virtual platform::PromptAnswer Ask(const platform::PromptQuestion& question) = 0;
  // CServerConnectErrorDlg; returns kConnectErrorRetry or kConnectErrorNo.
  virtual uint32_t ShowServerConnectError(ServerConnectErrorModel& model) = 0;
  // The progress window of one update download, owned by the download thread. The
  // default writes the progress to the debug output (DebugOutputProgressView).
  virtual std::unique_ptr<UpdateProgressView> CreateUpdateProgress();
};

// Answers without a display (platform/prompt.h): questions go to the debug output and
// are answered by the prompt script or the defaults. There is no computer chooser
// without a display, so "yes" in the connection question counts as a cancelled
// chooser and the question is asked again.
class PromptScriptPrompter : public AgentPrompter {
 public:
  platform::PromptAnswer Ask(const platform::PromptQuestion& question) override;
  uint32_t ShowServerConnectError(ServerConnectErrorModel& model) override;
};

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_PROMPTER_H_
