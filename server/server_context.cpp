#include "server/server_context.h"

#include <ctime>
#include <new>
#include <string>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/event_limiter.h"
#include "common/event_report.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/event_log.h"
#include "platform/pipe_network.h"
#include "platform/registry.h"
#include "platform/system_error.h"
#include "server/request_listener.h"
#include "server/server_key.h"

namespace orv {

ServerContext::ServerContext() = default;

ServerContext::~ServerContext() { Release(); }

uint32_t ServerContext::Run() {
  try {
    settings = std::make_unique<ServerSettings>(ServerSettings::Read());
    request_lock = std::make_unique<std::mutex>();
  } catch (const std::bad_alloc&) {
    return ReportEvent(kEventError, kErrNoMemory);
  }
  if (settings->data_folder.empty()) {
    platform::DebugOutput(std::string("OrvallineServer: cannot start: the registry value "
                                      "DataDir (REG_SZ, the data folder) of HKLM\\") +
                          kServerRegistryKey + " is missing or empty in " +
                          platform::RegistryHivePath());
    return ReportEvent(kEventError, kErrBadEnvironment);
  }
  start_stamp = FormatStartStamp(std::time(nullptr));
  SecretKey key{};
  if (LoadOrCreateServerKey(settings->data_folder, &key)) {
    signing_key = key;
  } else {
    const uint32_t error = platform::LastSystemError();
    WriteEventText(kEventError, kErrOpenFile,
                   ComposeErrorMessage(kErrOpenFile, error) + " (" +
                       settings->data_folder + kServerSecretKeyFile + ")");
  }
  try {
    clients = std::make_unique<ClientRegistry>();
    update_store = std::make_unique<UpdateStore>();
    update_store->Load(settings->update_info_path);
    main_listener = std::make_unique<RequestListener>();
  } catch (const std::bad_alloc&) {
    return ReportEvent(kEventError, kErrNoMemory);
  }

  // Remote clients reach the pipes of this process through the network listener.
  // It listens before the request pipe exists: whoever sees the pipe open (the
  // library's ZUNQ_ServerRun waits for that) can reach it from another computer as
  // well. Until the pipe exists a remote open finds no pipe, as before the start.
  // Without the listener the server still serves local clients.
  network_listener =
      platform::PipeNetworkListener::Start(platform::ReadPipeNetworkSettings());
  if (network_listener == nullptr) {
    ReportEvent(kEventWarning, kErrCreateReceivePipe, platform::LastSystemError());
  }

  main_listener->pipe_name = settings->request_pipe_name;
  if (settings->request_pipe_name.empty()) {
    return ReportEvent(kEventError, kErrCreateReceivePipe, platform::kErrorInvalidName);
  }
  if (!CreateServerPipe(settings->request_pipe_name, settings->pipe_default_timeout,
                        &main_listener->channel)) {
    const uint32_t error = platform::LastSystemError();
    platform::DebugOutput(
        "OrvallineServer: cannot start: the request pipe " + settings->request_pipe_name +
        " cannot be created (system error " + std::to_string(error) + ")");
    return ReportEvent(kEventError, kErrCreateReceivePipe, error);
  }
  AddStoppableChannel(main_listener->channel.get());
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    started_pipe_name_ = settings->request_pipe_name;
  }

  try {
    request_buffer = std::make_unique<FrameBuffer>(kFrameCapacity);
  } catch (const std::bad_alloc&) {
    return ReportEvent(kEventError, kErrNoMemory);
  }
  if (!request_buffer->has_payload_area()) return ReportEvent(kEventError, kErrNoMemory);

  if (settings->debug_mode != 0) {
    DumpWriter dump;
    settings->Dump(dump);
    clients->Dump(dump);
    update_store->Dump(dump);
    // Only a server that runs several downloads at once has this section; the dump
    // of a server with one is the one it always was.
    if (const uint32_t max_downloads = ReadMaxDownloads(); max_downloads > 1) {
      DumpDownloads(dump, download_sessions, max_downloads);
    }
  }

  if ((settings->pipe_name_mode & 1) != 0) {
    try {
      secondary_listener = StartSecondaryListener(*this, settings->indicate_pipe_name);
    } catch (const std::bad_alloc&) {
      return ReportEvent(kEventError, kErrNoMemory);
    }
  }

  ServeRequests(*this, *main_listener);
  return kErrSuccess;
}

void ServerContext::Release() {
  RequestStop();
  network_listener.reset();
  RemoteWarningLimiter().FlushAll();  // counts of left-out warnings are not lost
  if (secondary_listener) {
    StopSecondaryListener(*this, *secondary_listener);
    secondary_listener.reset();
  }
  download_sessions.clear();
  request_buffer.reset();
  if (main_listener) {
    RemoveStoppableChannel(main_listener->channel.get());
    main_listener.reset();
  }
  update_store.reset();
  clients.reset();
  request_lock.reset();
  settings.reset();
}

void ServerContext::RequestStop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stopping_ = true;
  // Stopping the accept leaves a connection being served alone: its request is
  // answered, then its loop sees the flag.
  for (PipeChannel* channel : stoppable_) channel->StopAccepting();
}

void ServerContext::StopFromServiceControl() {
  std::string pipe_name;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    pipe_name = started_pipe_name_;
  }
  // Through the pipe like any requester, so that the request being served finishes
  // first; the name is the one the pipe was created with, whatever the computer is
  // called now.
  if (!pipe_name.empty() && SendTerminate(pipe_name, kStopReplyTimeoutMs)) return;
  RequestStop();
}

void ServerContext::AddStoppableChannel(PipeChannel* channel) {
  if (channel == nullptr) return;
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stoppable_.push_back(channel);
  if (stopping_) channel->StopAccepting();
}

void ServerContext::RemoveStoppableChannel(PipeChannel* channel) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  std::erase(stoppable_, channel);
}

}  // namespace orv
