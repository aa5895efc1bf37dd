/*
 * Answers the local requests that start, end and register an application system, including the
 * update checks that StartAp runs before it records a process. StartAp refuses while the agent's
 * own update runs. It checks the agent's own update only while no process is watched, and the
 * system's update only when its monitor flag is 0 and none of its processes runs. An update that
 * is begun, or a check that fails, ends the request early with its own answer. Otherwise the
 * process id joins the record's running list and the process watches. EndAp and ProcessEnded
 * remove it, and RegisterApsysHandlers binds the three request codes.
 */
#include "local/running_apps.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/settings.h"
#include "local/agent_context.h"
#include "local/jp_text.h"
#include "local/local_requests.h"
#include "local/server_channel.h"
#include "local/server_connect_error.h"
#include "local/server_connection.h"
#include "local/update_download.h"
#include "platform/cp932.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// In both texts, FormatText puts the system's name in place of %s.
constexpr char kStartUpdateText[] =
    "「%s」のアップデートを開始します。\n\nよろしければOKをクリックして下さい。";
constexpr char kUpdateRegisteredText[] =
    "Orvallineサーバーに「%s」のアップデートが登録されています。\n\n"
    "アップデートを取得しますか？";

}  // namespace

// The OK/Cancel question asked before a finished download is installed. OK is the default.
platform::PromptQuestion StartUpdateQuestion(std::string_view caption,
                                             std::string_view name) {
  platform::PromptQuestion question;
  question.caption = std::string(caption);
  question.text = FormatText(Sjis(kStartUpdateText), name);
  question.buttons = {platform::kAnswerOk, platform::kAnswerCancel};
  question.icon = platform::PromptIcon::kInformation;
  question.default_answer = platform::kAnswerOk;
  return question;
}

platform::PromptQuestion UpdateRegisteredQuestion(std::string_view caption,
                                                  std::string_view name) {
  platform::PromptQuestion question;
  question.caption = std::string(caption);
  question.text = FormatText(Sjis(kUpdateRegisteredText), name);
  question.buttons = {platform::kAnswerYes, platform::kAnswerNo};
  question.icon = platform::PromptIcon::kQuestion;
  question.default_answer = platform::kAnswerYes;
  return question;
}

namespace {

// A task-modal, topmost question captioned with the agent's own application-system
// name. Without a display the update questions go on with OK / Yes.
bool AskOkCancel(AgentContext& context, std::string_view name) {
  return context.prompter().Ask(StartUpdateQuestion(context.settings().own_apsys_name,
                                                    name)) == platform::kAnswerOk;
}

bool AskYesNo(AgentContext& context, std::string_view name) {
  return context.prompter().Ask(UpdateRegisteredQuestion(
             context.settings().own_apsys_name, name)) == platform::kAnswerYes;
}

// An update counts as running while its updater is watched or its download is listed under the
// name.
bool UpdateInProgress(AgentContext& context, std::string_view name) {
  return context.updater_watches().Contains(name) || context.downloads().Contains(name);
}

// DOWNLOADFINISHED= of Settings.ini; a file held by another program reads as 0.
bool AgentDownloadFinished() {
  WorkstationSettings settings;
  return settings.IsAvailable() && settings.DownloadFinished();
}

void AppendU32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), 4);
}

// The agent's own update check. Returns the final answer of StartAp, or nullopt to
// go on with the application system.
std::optional<ErrorPair> CheckOwnUpdate(AgentContext& context) {
  const AgentSettings& settings = context.settings();
  // A finished download of the agent is installed by the updater. If the user refuses or the
  // updater fails to start, the system goes on without a new server check.
  if (AgentDownloadFinished()) {
    if (AskOkCancel(context, settings.own_apsys_name) && StartUpdaterForAgent(context)) {
      context.ClearRunning();  // the agent ends after this reply; the updater restarts it
      return ErrorPair{kErrUpdateStarted, 0};
    }
    return std::nullopt;
  }
  // Code 0 means there is no update. Any code other than kErrUpdateExists is a failure and becomes
  // StartAp's answer.
  ErrorPair check = CheckUpdate(context, settings.own_apsys_name, settings.own_version);
  if (check.code == 0) return std::nullopt;
  if (check.code != kErrUpdateExists) return check;
  // A refusal, or a download that does not start, still lets the application system go on.
  if (AskYesNo(context, settings.own_apsys_name) && StartAgentDownload(context)) {
    return ErrorPair{kErrUpdateStarted, 0};
  }
  return std::nullopt;
}

// The update check of the application system `record`. Returns the final answer of
// StartAp, or nullopt to register the process.
std::optional<ErrorPair> CheckApsysUpdate(AgentContext& context, AgentApsys& record,
                                          uint32_t process_id) {
  // The updater gets the program path of the requesting process and is watched under the system's
  // name, so UpdateInProgress is true for that name from then on.
  if (record.download_finished != 0) {
    if (!AskOkCancel(context, record.name)) return std::nullopt;
    std::string program = platform::ProgramPathOfProcess(process_id);
    std::unique_ptr<platform::Process> updater =
        StartUpdaterForApsys(context, record, program);
    // An updater that cannot start lets the process register as usual.
    if (!updater) return std::nullopt;
    if (!AddUpdaterWatch(context, record.name, std::move(updater))) {
      return ErrorPair{kErrNoMemory, 0};
    }
    return ErrorPair{kErrUpdateStarted, 0};
  }
  // Without a readable installed version, no server check is made and the process registers.
  if (!DetermineInstalledVersion(record)) return std::nullopt;
  const VersionNumber version = record.installed_version;
  ErrorPair check = CheckUpdate(context, record.name, version);
  if (check.code == 0) return std::nullopt;
  if (check.code != kErrUpdateExists) return check;
  if (!AskYesNo(context, record.name)) return std::nullopt;
  std::string folder = UpdateFolderOf(context.settings(), record.name);
  // LastSystemError is used when it is nonzero; otherwise kErrorPathNotFound stands in as the
  // extended code.
  if (folder.empty() || !CreateUpdateFolder(folder)) {
    uint32_t error = platform::LastSystemError();
    return ErrorPair{kErrCreateFolder, error != 0 ? error : platform::kErrorPathNotFound};
  }
  std::string program = platform::ProgramPathOfProcess(process_id);
  // A download that cannot be started is reported as kErrNoMemory.
  if (!StartDownload(context, record.name, version, folder, program)) {
    return ErrorPair{kErrNoMemory, 0};
  }
  return ErrorPair{kErrUpdateStarted, 0};
}

}  // namespace

ErrorPair CheckUpdate(AgentContext& context, std::string_view name,
                      const VersionNumber& version) {
  // The body is the name in a zero-filled field of kApsysNameSize bytes, followed by the high and
  // then the low 32-bit version words. Only the reply head is expected, and SendEnsuring's answer
  // is returned as it is.
  ServerRequest request;
  request.code = kServerCheckUpdate;
  request.body.assign(kApsysNameSize, '\0');
  // A name that WriteField rejects is reported as a send failure with an invalid-parameter code,
  // and the server is never contacted.
  if (!cp932::WriteField(request.body.data(), kApsysNameSize, name)) {
    return {kErrSend, platform::kErrorInvalidParameter};  // cannot be sent as it is
  }
  AppendU32(&request.body, version.versionHigh);
  AppendU32(&request.body, version.versionLow);
  request.reply_size = ReplyHead::kSize;
  return context.server().SendEnsuring(request, nullptr);
}

ErrorPair StartAp(AgentContext& context, uint32_t process_id, std::string_view name) {
  AgentApsys* record = context.apsys_list().Find(name);
  if (record == nullptr) return {kErrApsysNotRegistered, 0};
  // While the agent's own update runs, no system starts, whatever its name.
  if (UpdateInProgress(context, context.settings().own_apsys_name)) {
    return {kErrUpdateInProgress, 0};
  }
  if (context.process_watches().empty()) {
    if (std::optional<ErrorPair> answer = CheckOwnUpdate(context)) return *answer;
  }
  // A nonzero monitor flag skips both the in-progress refusal and the update check for this
  // system.
  if (record->monitor_flag == 0) {
    if (UpdateInProgress(context, record->name)) return {kErrUpdateInProgress, 0};
    // Only a system with no running process checks for its update. Further processes join without
    // asking.
    if (record->running_processes.empty()) {
      if (std::optional<ErrorPair> answer =
              CheckApsysUpdate(context, *record, process_id)) {
        return *answer;
      }
    }
  }
  std::vector<uint32_t>& running = record->running_processes;
  // A process id that is already listed is not added twice, but it still goes to the process
  // watches.
  if (std::find(running.begin(), running.end(), process_id) == running.end()) {
    try {
      running.push_back(process_id);
    } catch (const std::bad_alloc&) {
      return {kErrNoMemory, 0};
    }
  }
  return context.process_watches().Add(process_id);
}

ErrorPair EndAp(AgentContext& context, uint32_t process_id) {
  const std::vector<AgentApsys>& items = context.apsys_list().items();
  bool listed = std::any_of(items.begin(), items.end(), [&](const AgentApsys& record) {
    return std::find(record.running_processes.begin(), record.running_processes.end(),
                     process_id) != record.running_processes.end();
  });
  // Ids that no record lists are refused, even if they are watched.
  if (!listed) return {kErrProcessNotRegistered, 0};
  ProcessEnded(context, process_id);
  return {};
}

void ProcessEnded(AgentContext& context, uint32_t process_id) {
  // The id is removed from every record, because StartAp under different names can list the same
  // id more than once.
  for (AgentApsys& record : context.apsys_list().items()) {
    std::erase(record.running_processes, process_id);
  }
  context.process_watches().Remove(process_id);
}

// Fields are read in wire order: name, a 32-bit monitor flag, one byte each for notation and
// division, four path fields of kPathFieldSize, then two padding bytes. Any short read yields
// nullopt.
std::optional<ApsysRegistration> TakeApsysRegistration(FrameBuffer& buffer) {
  ApsysRegistration registration;
  std::optional<std::string> name = TakeText(buffer, kApsysNameSize);
  if (!name || !buffer.TakeU32(&registration.monitor_flag) ||
      !buffer.Take(&registration.notation, 1) ||
      !buffer.Take(&registration.division, 1)) {
    return std::nullopt;
  }
  registration.name = std::move(*name);
  std::string* texts[] = {&registration.version_key, &registration.version_value,
                          &registration.program_key, &registration.program_value};
  for (std::string* text : texts) {
    std::optional<std::string> taken = TakeText(buffer, kPathFieldSize);
    if (!taken) return std::nullopt;
    *text = std::move(*taken);
  }
  uint8_t padding[2];
  if (!buffer.Take(padding, sizeof padding)) return std::nullopt;
  return registration;
}

ErrorPair PutApsysRegistryKey(AgentContext& context,
                              const ApsysRegistration& registration) {
  AgentApsysList& list = context.apsys_list();
  AgentApsys* record = list.Find(registration.name);
  try {
    // An unknown name appends a new record. A known record is overwritten field by field and keeps
    // its running processes.
    if (record == nullptr) {
      list.items().emplace_back();
      record = &list.items().back();
      record->name = registration.name;
    }
    record->monitor_flag = registration.monitor_flag;
    record->notation = registration.notation;
    record->division = registration.division;
    record->version_key = registration.version_key;
    record->version_value = registration.version_value;
    record->program_key = registration.program_key;
    record->program_value = registration.program_value;
  } catch (const std::bad_alloc&) {
    return {kErrNoMemory, 0};
  }
  // These are reset before saving, so no value from before the registration is kept.
  record->installed_version = VersionNumber{};
  record->download_finished = 0;
  // A save failure is returned as its code, and the record stays changed in memory.
  if (uint32_t error = list.Save(); error != 0) return {error, 0};
  // This failure comes after the list has already been saved with the new keys.
  if (!DetermineInstalledVersion(*record)) {
    return {kErrRegistryRead, platform::LastSystemError()};
  }
  context.server().ReportVersions();  // its outcome does not change the answer
  return {};
}

void RegisterApsysHandlers(AgentContext& context) {
  LocalDispatcher& dispatcher = context.dispatcher();
  dispatcher.Register(
      kLocalStartAp,
      [&context](FrameBuffer& buffer,
                 const LocalRequestHead& head) -> std::optional<LocalReply> {
        // Only the name comes from the body. The process id is taken from the request head.
        std::optional<std::string> name = TakeText(buffer, kApsysNameSize);
        if (!name) return std::nullopt;
        ErrorPair result = StartAp(context, head.process_id, *name);
        return LocalReply{result.code, result.extended, {}};
      });
  dispatcher.Register(
      kLocalEndAp, [&context](FrameBuffer&, const LocalRequestHead& head) {
        ErrorPair result = EndAp(context, head.process_id);
        return std::optional<LocalReply>(LocalReply{result.code, result.extended, {}});
      });
  dispatcher.Register(kLocalPutApsysRegistryKey,
                      [&context](FrameBuffer& buffer,
                                 const LocalRequestHead&) -> std::optional<LocalReply> {
                        std::optional<ApsysRegistration> registration =
                            TakeApsysRegistration(buffer);
                        if (!registration) return std::nullopt;
                        ErrorPair result = PutApsysRegistryKey(context, *registration);
                        return LocalReply{result.code, result.extended, {}};
                      });
}

}  // namespace orv::local
