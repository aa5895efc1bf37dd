/*
 * Downloads an application system's update on a thread of its own and hands the result to an
 * updater process. StartDownload copies the settings and registers an UpdateDownload whose thread
 * runs RunDownloadThread. There, DownloadUpdate fills the module list; then CompleteDownload,
 * under AgentLock, writes UpdateList.ini into the update folder. For the agent itself it sets the
 * download-finished flag, starts the updater with "/L" and asks the agent to end; for a registered
 * application it marks and saves the record and starts a watched "/A" updater. Failures are shown
 * through the prompter unless the end event is set, and EndUpdate later clears the flag and drops
 * the watch.
 */
#include "local/update_download.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error_messages.h"
#include "common/file_utils.h"
#include "common/message_format.h"
#include "common/settings.h"
#include "common/update_list.h"
#include "local/agent_context.h"
#include "local/agent_program.h"
#include "local/agent_prompter.h"
#include "local/jp_text.h"
#include "local/update_lists.h"
#include "local/update_progress.h"
#include "local/update_transfer.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/system_error.h"

namespace orv::local {
namespace {

// Settings.ini is guarded by a mutex that is never waited on; its holders keep it for
// one read or write only.
constexpr int kSettingsTries = 10;
// Together these bound the wait for the settings at 10 tries with a 50 ms pause after each failed
// one, about half a second in all.
constexpr auto kSettingsPause = std::chrono::milliseconds(50);

// The same six characters as the C locale's isspace, tested directly so the result does not change
// with the set locale.
bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The nine characters SafeFolderName turns into '_'; every other byte, control characters
// included, passes unchanged.
bool IsUnsafeInFolderName(char c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// One argument of a parameter text: in double quotes, with the quotes and the
// backslashes before them escaped so that the argument splits back unchanged (a
// value without quotes and without trailing backslashes keeps its plain form).
std::string QuotedArgument(std::string_view value) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A lead byte is copied together with the byte after it, so a trail byte equal to '\\' or '"'
    // is neither counted nor escaped; a lead byte as the very last byte falls through as a single
    // byte.
    if (cp932::IsLeadByte(static_cast<unsigned char>(c)) && i + 1 < value.size()) {
      quoted += c;
      quoted += value[++i];
      backslashes = 0;
      continue;
    }
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote: a, one backslash, a
      // quote and b become a, three backslashes, a quote and b.
      quoted.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted += c;
  }
  // A trailing run is doubled so the closing quote stays a quote: a value ending in two
  // backslashes ends in four before it.
  quoted.append(backslashes, '\\');
  quoted += '"';
  return quoted;
}

// Each value is quoted, even an empty one, so an empty value still yields a "" argument and the
// positions after it do not shift.
std::string ParameterText(std::initializer_list<std::string_view> values) {
  std::string text;
  for (std::string_view value : values) {
    if (!text.empty()) text += ' ';
    text += QuotedArgument(value);
  }
  return text;
}

// One OK button, also the default; the answer of Ask is not used.
void ShowMessage(AgentPrompter& prompter, const std::string& caption, std::string text,
                 platform::PromptIcon icon) {
  platform::PromptQuestion question;
  question.caption = caption;
  question.text = std::move(text);
  question.buttons = {platform::kAnswerOk};
  question.icon = icon;
  question.default_answer = platform::kAnswerOk;
  prompter.Ask(question);
}

void ShowError(AgentContext& context, std::string text) {
  ShowMessage(context.prompter(), context.settings().own_apsys_name, std::move(text),
              platform::PromptIcon::kError);
}

// Starts the updater with `parameters`; shows why it did not start.
std::unique_ptr<platform::Process> StartUpdater(AgentContext& context,
                                                const std::string& parameters) {
  platform::StartOptions options;
  options.parameters = parameters;
  std::unique_ptr<platform::Process> updater =
      platform::StartProgram(context.settings().updater_path, options);
  if (updater) return updater;
  // Taken before anything else runs on this thread so the number shown is the start's own; a
  // cancelled start shows nothing but still gives nullptr.
  uint32_t error = platform::LastSystemError();
  if (error != platform::kErrorCancelled) {
    ShowError(context, FormatMessageText(Sjis("アップデートの起動に失敗しました。[%lu]"),
                                         {error}));
  }
  return nullptr;
}

bool SetAgentDownloadFinished() {
  // A new WorkstationSettings is made on each try; the first available one is written and its
  // Write result returned, a failed write being not retried. Only unavailable tries lead to the
  // pause.
  for (int attempt = 0; attempt < kSettingsTries; ++attempt) {
    WorkstationSettings settings;
    if (settings.IsAvailable()) {
      settings.SetDownloadFinished(true);
      return settings.Write();
    }
    std::this_thread::sleep_for(kSettingsPause);
  }
  return false;
}

// Writes UpdateList.ini into the download's folder; shows why it could not.
bool WriteUpdateList(AgentContext& context, const UpdateDownload& download,
                     const std::vector<DownloadedModule>& modules) {
  std::vector<UpdateListEntry> entries;
  for (const DownloadedModule& module : modules)
    entries.push_back({module.path, module.target, module.after, download.version});
  // update_folder ends with "/", so the list lands directly inside it.
  const std::string path = download.update_folder + kUpdateListFileName;
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kWrite)) {
    ShowError(context,
              FormatMessageText(
                  Sjis("アップデート定義ファイルのオープンに失敗しました。[%lu]\n\n%s"),
                  {platform::LastSystemError(), path}));
    return false;
  }
  // A failed Close counts like a failed write; the error is saved first because the second Close
  // and the delete may replace it.
  if (!file.Write(FormatUpdateList(entries)) || !file.Close()) {
    uint32_t error = platform::LastSystemError();
    file.Close();
    DeleteFileRetry(path);  // an updater must never read half a list
    ShowError(context,
              FormatMessageText(
                  Sjis("アップデート定義ファイルの生成に失敗しました。[%lu]"), {error}));
    return false;
  }
  return true;
}

// The completion step: UpdateList.ini, the flag, the updater.
void CompleteDownload(AgentContext& context, const UpdateDownload& download,
                      const std::vector<DownloadedModule>& modules) {
  // AgentLock is held from the list write until the updater has started, so the worker's use of
  // settings and the application list waits meanwhile.
  std::unique_lock<AgentLock> guard(context.lock());
  if (!WriteUpdateList(context, download, modules)) return;
  // The agent's own update, matched case-insensitively in CP932; a flag that cannot be written is
  // only traced and the updater still starts.
  if (cp932::EqualsNoCase(download.name, context.settings().own_apsys_name)) {
    if (!SetAgentDownloadFinished())
      platform::DebugOutput("OrvallineLocal: DOWNLOADFINISHED cannot be set");
    if (StartUpdaterForAgent(context)) {
      // The lock is released before asking the agent to end; when the updater did not start, the
      // agent keeps running.
      guard.unlock();
      SendLocalTerminate();  // the agent ends so that the updater can replace it
    }
    return;
  }
  // The record is looked up now, not when the download began.
  AgentApsys* record = context.apsys_list().Find(download.name);
  if (record == nullptr) return;  // unregistered meanwhile: nothing to start
  record->download_finished = 1;
  context.apsys_list().Save();  // the outcome does not change what follows
  std::unique_ptr<platform::Process> updater =
      StartUpdaterForApsys(context, *record, download.program_path);
  // Without an updater there is nothing to watch; StartUpdater has already shown why.
  if (updater) AddUpdaterWatch(context, download.name, std::move(updater));
}

void RunDownloadThread(AgentContext& context, const AgentSettings& connection,
                       UpdateDownload& download) {
  std::vector<DownloadedModule> modules;
  ErrorPair result;
  {
    // The progress view exists only during the transfer, so it is destroyed before the list is
    // written or any message is shown.
    std::unique_ptr<UpdateProgressView> view = context.prompter().CreateUpdateProgress();
    result = DownloadUpdate(connection, download.name, download.version,
                            download.update_folder, *view, &modules, {},
                            download.end_event.get());
  }
  // Read once here so every failure branch agrees on staying silent.
  const bool shutting_down = download.end_event->IsSet();
  if (result.code == 0) {
    CompleteDownload(context, download, modules);
  } else if (shutting_down) {
    // The agent is ending: nobody is left to read a message.
  } else if (result.code == kErrCancelled) {
    ShowMessage(context.prompter(), connection.own_apsys_name,
                FormatMessageText(Sjis("%s のアップデートの取得をキャンセルしました。"),
                                  {download.name}),
                platform::PromptIcon::kInformation);
  } else if (result.code == kErrReceive && result.extended == kErrorUntrustedUpdate) {
    ShowMessage(
        context.prompter(), connection.own_apsys_name,
        FormatMessageText(
            Sjis("%s のアップデートの取得に失敗しました。\n\n"
                 "受信したアップデートモジュールが正しいものであることを確認できない"
                 "ため、受信したファイルを削除し、アップデートを中止しました。\n"
                 "システム管理者に連絡してください。"),
            {download.name}),
        platform::PromptIcon::kError);
  } else {
    ShowMessage(context.prompter(), connection.own_apsys_name,
                FormatMessageText(
                    Sjis("%s のアップデートの取得に失敗しました。\n\n%s"),
                    {download.name, ComposeErrorMessage(result.code, result.extended)}),
                platform::PromptIcon::kError);
  }
  // Checked again because the event may have been set during completion or while a message was up;
  // then the entry is not removed here.
  if (shutting_down || download.end_event->IsSet()) return;  // the agent is ending
  std::lock_guard<AgentLock> guard(context.lock());
  // Removing this very entry lets a later StartDownload of the same name start anew instead of
  // returning at its Find check.
  context.downloads().RemoveOwn(&download);
}

}  // namespace

// Example: "  Sales/2 " loses its leading blanks, gets "/" replaced and its trailing blank cut,
// giving "Sales_2". A name of blanks only gives "".
std::string SafeFolderName(std::string_view name) {
  while (!name.empty() && IsBlank(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  std::string safe;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (cp932::IsLeadByte(static_cast<unsigned char>(c)) && i + 1 < name.size()) {
      safe += c;
      safe += name[++i];
    } else {
      safe += IsUnsafeInFolderName(c) ? '_' : c;
    }
  }
  // Trailing blanks; a trail byte is never a blank, so this cannot cut a character.
  while (!safe.empty() && IsBlank(static_cast<unsigned char>(safe.back())))
    safe.pop_back();
  return safe;
}

std::string UpdateFolderOf(const AgentSettings& settings, std::string_view name) {
  // An unknown data folder makes the folder and list path empty, which CreateUpdateFolder rejects.
  if (settings.data_folder.empty()) return {};
  return settings.data_folder + "Update/" + SafeFolderName(name) + "/";
}

std::string UpdateListPathOf(const AgentSettings& settings, std::string_view name) {
  std::string folder = UpdateFolderOf(settings, name);
  return folder.empty() ? std::string() : folder + kUpdateListFileName;
}

bool CreateUpdateFolder(std::string_view folder) {
  // An empty folder fails with path-not-found set, so callers report it like any other system
  // error.
  if (folder.empty()) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  return CreateFolderPath(folder);
}

bool StartDownload(AgentContext& context, std::string_view name,
                   const VersionNumber& version, std::string_view update_folder,
                   std::string_view program_path) {
  // A running download of that name makes this a success with no new thread; the other arguments
  // are then ignored.
  if (context.downloads().Find(name) != nullptr) return true;
  try {
    auto download = std::make_unique<UpdateDownload>();
    download->name = std::string(name);
    download->version = version;
    download->update_folder = std::string(update_folder);
    download->program_path = std::string(program_path);
    // The thread works on its own copy of the connection fields, taken now under
    // AgentLock, while the worker may change the settings.
    AgentSettings connection = context.settings();
    // The lambda holds the context by reference, so the context has to outlive the thread.
    return context.downloads().Start(
        std::move(download),
        [&context, connection = std::move(connection)](UpdateDownload& entry) {
          RunDownloadThread(context, connection, entry);
        });
  } catch (const std::bad_alloc&) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return false;
  }
}

bool StartAgentDownload(AgentContext& context) {
  const AgentSettings& settings = context.settings();
  const std::string folder = UpdateFolderOf(settings, settings.own_apsys_name);
  if (!CreateUpdateFolder(folder)) {
    ShowError(context,
              FormatMessageText(
                  Sjis("アップデート格納フォルダの作成に失敗しました。[%lu]\n\n%s"),
                  {platform::LastSystemError(), folder}));
    return false;
  }
  // The program path is the agent's own program under the install folder; a false result is
  // reported as a memory failure.
  if (!StartDownload(context, settings.own_apsys_name, settings.own_version, folder,
                     settings.install_folder + "bin/OrvallineLocal")) {
    ShowError(context, FormatMessageText(Sjis("アップデートの取得に失敗しました。\n\n%s"),
                                         {ComposeErrorMessage(kErrNoMemory, 0)}));
    return false;
  }
  return true;
}

bool StartUpdaterForAgent(AgentContext& context) {
  const AgentSettings& settings = context.settings();
  // "/L" order: list path, own name, kLocalRegistryKey, "Version".
  std::unique_ptr<platform::Process> updater = StartUpdater(
      context, ParameterText({"/L", UpdateListPathOf(settings, settings.own_apsys_name),
                              settings.own_apsys_name, kLocalRegistryKey, "Version"}));
  return updater != nullptr;  // the handle is closed here; the updater goes on
}

std::unique_ptr<platform::Process> StartUpdaterForApsys(AgentContext& context,
                                                        const AgentApsys& record,
                                                        std::string_view program_path) {
  // "/A" order: list path, name, version key, version value, program path.
  return StartUpdater(
      context,
      ParameterText({"/A", UpdateListPathOf(context.settings(), record.name), record.name,
                     record.version_key, record.version_value, program_path}));
}

bool AddUpdaterWatch(AgentContext& context, std::string_view name,
                     std::unique_ptr<platform::Process> updater) {
  return context.updater_watches().Add(name, std::move(updater));
}

ErrorPair EndUpdate(AgentContext& context, std::string_view name) {
  AgentApsys* record = context.apsys_list().Find(name);
  if (record == nullptr) return {kErrApsysNotRegistered, 0};
  // The flag is cleared before saving and restored on failure; the watch is removed only after a
  // successful save, so a failed EndUpdate leaves the updater watched.
  const uint32_t finished = record->download_finished;
  record->download_finished = 0;
  if (uint32_t error = context.apsys_list().Save(); error != 0) {
    record->download_finished = finished;  // nothing changes when the file stays
    return {error, 0};
  }
  context.updater_watches().Remove(name);
  return {};
}

void RegisterUpdateHandlers(AgentContext& context) {
  context.dispatcher().Register(
      kLocalEndUpdate,
      [&context](FrameBuffer& buffer,
                 const LocalRequestHead&) -> std::optional<LocalReply> {
        std::optional<std::string> name = TakeText(buffer, kApsysNameSize);
        // A name that cannot be taken from the buffer gives std::nullopt instead of a reply.
        if (!name) return std::nullopt;
        ErrorPair result = EndUpdate(context, *name);
        // Both codes go back as they are, with an empty body.
        return LocalReply{result.code, result.extended, {}};
      });
}

}  // namespace orv::local
