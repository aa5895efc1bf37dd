/*
 * Builds and runs the local agent. AgentContext::Create puts together, in order, the settings, the
 * single AgentLock, the application-system list, the server connection, the watch and download
 * lists, the frame buffer and the request pipe, and then registers the request handlers.
 * RunRequestLoop serves one pipe client at a time under AgentLock while running() holds. Each
 * handler reads its body from the shared frame buffer and returns a LocalReply, or nullopt when
 * the body cannot be taken. The destructor stops worker threads before it frees the lists they
 * reach.
 */
#include "local/agent_context.h"

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "common/event_report.h"
#include "local/agent_prompter.h"
#include "common/settings.h"
#include "local/running_apps.h"
#include "local/update_download.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/local_access.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// Set while an AgentLock exists, so the process can hold at most one at a time.
std::atomic<bool> g_agent_lock_exists{false};

// Pause after a failed wait for a client, so that a broken pipe instance does not
// make the loop spin.
constexpr auto kFailedConnectPause = std::chrono::milliseconds(100);

// The folder part of a program path (up to and including its last separator); empty
// when it has none.
std::string FolderOf(std::string_view path) {
  // For "C:\App\run.exe" the last separator is at index 6, which gives "C:\App\". A bare "run.exe"
  // gives an empty folder.
  size_t separator = cp932::FindLastSeparator(path);
  if (separator == std::string_view::npos) return {};
  return std::string(path.substr(0, separator + 1));
}

std::string InformationFields(const VersionNumber& version, const std::string& name) {
  // The reply fields after the head: the high and low version words as 32-bit values, then the
  // name in a 32-byte field. A name that WriteField rejects is written empty rather than failing
  // the reply.
  std::string fields(kInformationReplySize - ReplyHead::kSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(fields.data());
  PutU32(bytes, version.versionHigh);
  PutU32(bytes + 4, version.versionLow);
  if (!cp932::WriteField(bytes + 8, 32, name)) cp932::WriteField(bytes + 8, 32, "");
  return fields;
}

LocalReply ReplyOf(const ErrorPair& error) { return {error.code, error.extended, {}}; }

}  // namespace

std::unique_ptr<AgentLock> AgentLock::Create() {
  bool expected = false;
  // Only the first caller wins the exchange, so a second Create returns nullptr while a lock
  // lives. A failed allocation resets the flag so that a later try can succeed.
  if (!g_agent_lock_exists.compare_exchange_strong(expected, true)) return nullptr;
  std::unique_ptr<AgentLock> lock(new (std::nothrow) AgentLock());
  if (!lock) g_agent_lock_exists.store(false);
  return lock;
}

AgentLock::~AgentLock() { g_agent_lock_exists.store(false); }

AgentContext::AgentContext(const EventReporter& reporter, AgentPrompter& prompter)
    : reporter_(reporter), prompter_(prompter) {}

ErrorPair AgentContext::Create(const EventReporter& reporter, AgentPrompter& prompter,
                               std::unique_ptr<AgentContext>* context) {
  std::unique_ptr<AgentContext> created;
  try {
    // Every early return leaves *context untouched, and the destructor of created tears down
    // whatever was already built.
    created.reset(new AgentContext(reporter, prompter));
    created->settings_ = std::make_unique<AgentSettings>(LoadAgentSettings());
    created->lock_ = AgentLock::Create();
    // A null lock also results when another AgentLock is alive, and that case too is reported as
    // out of memory.
    if (!created->lock_) return {reporter.Report(kEventError, kErrNoMemory), 0};
    // A write killed with the agent leaves the old or the new file in place and
    // perhaps a backup or a temporary file beside it.
    if (int recovered = RecoverSettingsFiles(); recovered > 0) {
      platform::DebugOutput("OrvallineLocal: settings files recovered: " +
                            std::to_string(recovered));
    }
    created->apsys_list_ = std::make_unique<AgentApsysList>();
    // The diagnostic tells an empty DataDir apart from an unreadable AppsysInfo.ini. Either way,
    // start-up fails with the error code from Load.
    if (uint32_t error = created->apsys_list_->Load(); error != 0) {
      platform::DebugOutput(
          created->settings_->data_folder.empty()
              ? std::string("OrvallineLocal: cannot start: the registry value DataDir "
                            "(REG_SZ, the data folder) of HKLM\\") +
                    kLocalRegistryKey + " is missing or empty in " +
                    platform::RegistryHivePath()
              : "OrvallineLocal: cannot start: " + ApsysInfoIniPath() +
                    " cannot be read (the folder of DataDir missing, or the file held "
                    "by another program)");
      return {reporter.Report(kEventError, error), 0};
    }
    created->server_ = std::make_unique<ServerConnection>(
        *created->settings_, *created->apsys_list_, prompter);
    // The callback keeps a raw pointer to the context; the destructor stops the process watches
    // before releasing the members that ProcessEnded reaches.
    AgentContext* owner = created.get();
    created->process_watches_ = std::make_unique<ProcessWatchList>(
        *created->lock_, [owner](uint32_t pid) { ProcessEnded(*owner, pid); });
    created->downloads_ = std::make_unique<UpdateDownloadList>(*created->lock_);
    created->updater_watches_ = std::make_unique<UpdaterWatchList>(*created->lock_);
    created->buffer_ = std::make_unique<FrameBuffer>(kFrameCapacity);
    // A buffer without a payload area is treated as a failed allocation.
    if (!created->buffer_->has_payload_area())
      return {reporter.Report(kEventError, kErrNoMemory), 0};
  } catch (const std::bad_alloc&) {
    return {reporter.Report(kEventError, kErrNoMemory), 0};
  }
  // A pipe that cannot be created returns both the agent error and the system error, and the event
  // report carries the system error as well.
  if (!CreateServerPipe(created->settings_->request_pipe_name,
                        created->settings_->request_pipe_timeout, &created->pipe_)) {
    uint32_t error = platform::LastSystemError();
    platform::DebugOutput("OrvallineLocal: cannot start: the request pipe " +
                          created->settings_->request_pipe_name +
                          " cannot be created (system error " + std::to_string(error) +
                          ")");
    reporter.Report(kEventError, kErrCreateReceivePipe, error);
    return {kErrCreateReceivePipe, error};
  }
  created->pipe_->SetTimeouts(kClientTimeoutMs, kClientTimeoutMs);
  created->RegisterHandlers();
  // With debug set, the full state is dumped once, after the handlers are registered and before
  // the context is handed out.
  if (created->settings_->debug) {
    DumpWriter dump;
    created->DumpState(dump);
  }
  *context = std::move(created);
  return {};
}

AgentContext::~AgentContext() {
  if (server_ && settings_ && settings_->connected) server_->Disconnect();
  pipe_.reset();
  buffer_.reset();
  // Download, updater watch and process watch threads reach the lists through this
  // context: all of them are stopped and joined before any list goes (a released list
  // reads as null here). Downloads before updater watches: a download that completes
  // now still hands its updater to the watch list. AgentLock is not held here, so a
  // thread waiting for it can finish.
  if (downloads_) downloads_->StopAll();
  if (updater_watches_) updater_watches_->StopAll();
  if (process_watches_) process_watches_->StopAll();
  downloads_.reset();
  updater_watches_.reset();
  process_watches_.reset();
  // The server connection, the list, the lock and the settings are released only after every
  // thread has been joined; the lock outlives each list built over it.
  server_.reset();
  apsys_list_.reset();
  lock_.reset();
  settings_.reset();
}

void AgentContext::RegisterHandlers() {
  // Each handler is keyed by its request code and captures this, which is safe because the
  // dispatcher is a member that goes with the context.
  dispatcher_.Register(kLocalTerminate, [this](FrameBuffer&, const LocalRequestHead&) {
    return OnTerminate();
  });
  dispatcher_.Register(kLocalChangeServer,
                       [this](FrameBuffer& buffer, const LocalRequestHead&) {
                         return OnChangeServer(buffer);
                       });
  dispatcher_.Register(
      kLocalDisconnectFromServer,
      [this](FrameBuffer&, const LocalRequestHead&) { return OnDisconnectFromServer(); });
  dispatcher_.Register(kLocalNotifyApsysVerToServer,
                       [this](FrameBuffer&, const LocalRequestHead&) {
                         return OnNotifyApsysVerToServer();
                       });
  dispatcher_.Register(kLocalExecApplication,
                       [this](FrameBuffer& buffer, const LocalRequestHead&) {
                         return OnExecApplication(buffer);
                       });
  dispatcher_.Register(kLocalSyncToServer, [this](FrameBuffer&, const LocalRequestHead&) {
    return OnSyncToServer();
  });
  dispatcher_.Register(
      kLocalGetInformation,
      [this](FrameBuffer&, const LocalRequestHead&) { return OnGetInformation(); });
  RegisterUpdateHandlers(*this);  // EndUpdate (1115)
  RegisterApsysHandlers(
      *this);  // StartAp (1002), EndAp (1003), PutApsysRegistryKey (1110)
}

void AgentContext::RunRequestLoop() {
  while (running()) ServeOne();
}

void AgentContext::ServeOne() {
  if (!pipe_->Connect()) {
    std::this_thread::sleep_for(kFailedConnectPause);
    return;
  }
  // AgentLock is held from the peer check through to the disconnect, so each request runs with the
  // shared lists locked.
  std::lock_guard<AgentLock> guard(*lock_);
  const platform::PipePeer* peer = pipe_->Peer();
  // A null peer, or a peer of another user other than root, gets no reply, but its pipe is still
  // disconnected below.
  if (peer == nullptr || !platform::IsSameUserOrRoot(*peer)) {
    platform::DebugOutput(
        "OrvallineLocal: a client of another user or computer was refused");
  } else if (buffer_->Receive(pipe_.get()) && HandleLocalFrame(dispatcher_, *buffer_)) {
    buffer_->Send(pipe_.get());  // a failed send is not reported anywhere
  }
  pipe_->Disconnect();
}

void AgentContext::DumpState(DumpWriter& dump) const {
  settings_->Dump(dump);
  apsys_list_->Dump(dump);
  process_watches_->Dump(dump);
  downloads_->Dump(dump);
  updater_watches_->Dump(dump);
}

std::optional<LocalReply> AgentContext::OnTerminate() {
  // Clearing running ends RunRequestLoop once this reply has been sent, because the loop checks
  // running() only after ServeOne returns.
  ClearRunning();
  return LocalReply{};
}

std::optional<LocalReply> AgentContext::OnChangeServer(FrameBuffer& buffer) {
  std::optional<std::string> name = TakeText(buffer, kServerNameSize);
  if (!name) return std::nullopt;
  return ReplyOf(server_->ChangeServer(*name));
}

std::optional<LocalReply> AgentContext::OnDisconnectFromServer() {
  server_->Disconnect();
  return LocalReply{};
}

std::optional<LocalReply> AgentContext::OnNotifyApsysVerToServer() {
  return ReplyOf(server_->ReportVersions());
}

std::optional<LocalReply> AgentContext::OnExecApplication(FrameBuffer& buffer) {
  std::optional<ExecApplicationRequest> request = TakeExecApplication(buffer);
  if (!request) return std::nullopt;
  platform::StartOptions options;
  // An empty working folder falls back to the program's own folder: "C:\App\run.exe" runs in
  // "C:\App\".
  options.working_folder = request->working_folder.empty() ? FolderOf(request->program)
                                                           : request->working_folder;
  options.parameters = request->parameters;
  std::unique_ptr<platform::Process> process =
      platform::StartProgram(request->program, options);
  if (process) return LocalReply{};  // the started program is not watched
  uint32_t error = platform::LastSystemError();
  // A cancelled start gives kErrCancelled with no extended code. Any other failure gives
  // kErrCreateProcess with the system error.
  if (error == platform::kErrorCancelled) return LocalReply{kErrCancelled, 0, {}};
  return LocalReply{kErrCreateProcess, error, {}};
}

std::optional<LocalReply> AgentContext::OnSyncToServer() {
  return ReplyOf(server_->Sync());
}

std::optional<LocalReply> AgentContext::OnGetInformation() {
  return LocalReply{0, 0,
                    InformationFields(ReadOwnVersion(), settings_->connection_name)};
}

uint32_t RunAgentContext(const EventReporter& reporter, AgentPrompter& prompter) {
  std::unique_ptr<AgentContext> context;
  ErrorPair error = AgentContext::Create(reporter, prompter, &context);
  // Only the agent error code is returned; the extended part of the pair is dropped.
  if (error.code != 0) return error.code;
  context->RunRequestLoop();
  // The context is released before the return, so its threads are stopped and joined within this
  // call.
  context.reset();
  return 0;
}

}  // namespace orv::local
