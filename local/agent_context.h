// AgentContext: the owner of all agent state, and the local request loop.
//
// The worker thread creates the context (settings, AgentLock, application-system
// list, watch lists, request frame buffer, request pipe, in this order), runs the
// request loop until a Terminate request clears the running flag, disconnects from
// the server and destroys the members in reverse order.
//
// AgentLock is the one lock of the agent's state. The request loop holds it while it
// serves one connection; process watch threads and download threads take it to hand
// over their results. Nothing else takes it, and its holders take no other lock than
// the never-waiting file guards.
//
// Thread safety: everything except running() and the lock is used by the worker
// thread, or by another thread holding AgentLock.
#ifndef ORVALLINE_LOCAL_AGENT_CONTEXT_H_
#define ORVALLINE_LOCAL_AGENT_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/error_codes.h"
#include "common/frame.h"
#include "local/agent_apsys.h"
#include "local/agent_lock.h"
#include "local/agent_settings.h"
#include "local/agent_watch_lists.h"
#include "local/local_requests.h"
#include "local/server_connection.h"

namespace orv {
class EventReporter;
class DumpWriter;
}  // namespace orv

namespace orv::local {

class AgentPrompter;

class AgentContext {
 public:
  // How long one client may take to deliver its request or take its reply; a client
  // that stalls longer is dropped so that it cannot hold the agent.
  static constexpr uint32_t kClientTimeoutMs = 10000;

  // Builds the context (start-up steps 1 to 7, including the state dump when
  // DebugMode is set). On failure the error is written to the event log through
  // `reporter` and returned: 1001 (allocation, or an AgentLock exists), 8024
  // (AppsysInfo.ini unreadable), 1006 with the system error (request pipe).
  // `reporter` and `prompter` must outlive the context.
  static ErrorPair Create(const EventReporter& reporter, AgentPrompter& prompter,
                          std::unique_ptr<AgentContext>* context);

  // Disconnects from the server (nothing is sent when not connected) and destroys
  // the members in reverse order of creation.
  ~AgentContext();
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  // Serves connections while the running flag is set.
  void RunRequestLoop();
  // Serves one connection: waits for a client, takes AgentLock, receives and checks
  // the request, answers it (or not), disconnects, releases the lock.
  void ServeOne();

  bool running() const { return running_.load(); }
  void ClearRunning() { running_.store(false); }

  // Writes the state dump: settings, applications, watches, downloads, updaters.
  void DumpState(DumpWriter& dump) const;

  AgentSettings& settings() { return *settings_; }
  AgentLock& lock() { return *lock_; }
  AgentApsysList& apsys_list() { return *apsys_list_; }
  ProcessWatchList& process_watches() { return *process_watches_; }
  UpdateDownloadList& downloads() { return *downloads_; }
  UpdaterWatchList& updater_watches() { return *updater_watches_; }
  ServerConnection& server() { return *server_; }
  LocalDispatcher& dispatcher() { return dispatcher_; }
  AgentPrompter& prompter() { return prompter_; }
  const EventReporter& reporter() const { return reporter_; }

 private:
  AgentContext(const EventReporter& reporter, AgentPrompter& prompter);
  void RegisterHandlers();

  std::optional<LocalReply> OnTerminate();
  std::optional<LocalReply> OnChangeServer(FrameBuffer& buffer);
  std::optional<LocalReply> OnDisconnectFromServer();
  std::optional<LocalReply> OnNotifyApsysVerToServer();
  std::optional<LocalReply> OnExecApplication(FrameBuffer& buffer);
  std::optional<LocalReply> OnSyncToServer();
  std::optional<LocalReply> OnGetInformation();

  // Members in order of creation.
  std::atomic<bool> running_{true};
  const EventReporter& reporter_;
  AgentPrompter& prompter_;
  std::unique_ptr<AgentSettings> settings_;
  std::unique_ptr<AgentLock> lock_;
  std::unique_ptr<AgentApsysList> apsys_list_;
  std::unique_ptr<ServerConnection> server_;
  std::unique_ptr<ProcessWatchList> process_watches_;
  std::unique_ptr<UpdateDownloadList> downloads_;
  std::unique_ptr<UpdaterWatchList> updater_watches_;
  std::unique_ptr<FrameBuffer> buffer_;
  std::unique_ptr<PipeChannel> pipe_;
  LocalDispatcher dispatcher_;
};

// Creates the context, runs its request loop and destroys it. Returns 0 after a
// normal stop, or the start-up failure code (already in the event log).
uint32_t RunAgentContext(const EventReporter& reporter, AgentPrompter& prompter);

}  // namespace orv::local

#endif  // ORVALLINE_LOCAL_AGENT_CONTEXT_H_
