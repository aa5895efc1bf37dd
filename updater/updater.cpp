/*
 * Carries out one updater run: ParseUpdaterArguments turns the parameter text into
 * UpdaterArguments, and RunUpdater checks the whole list with LoadUpdateList before it branches to
 * the agent path or the application-system path. Each path first waits for the updated program to
 * end, then runs the modules through ApplyModules, which writes the registry version after each
 * module so that a later run resumes there. After that the download-finished flag is settled and
 * the program is started again; the application path also reports to the agent through
 * SendAgentRequest. The settings files are read with bounded retries because their guarding
 * mutexes are never waited on.
 */
#include "updater/updater.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/error_codes.h"
#include "common/frame.h"
#include "common/settings.h"
#include "common/version.h"
#include "platform/cp932.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::updater {
namespace {

// The agent holds this named mutex while it runs; AgentRunning tests only whether it exists and
// never waits on it.
constexpr char kAgentRunningMutex[] = "OrvallineLocal";
// The agent's local request pipe; when RoundTrip fails at the open stage on it, SendAgentRequest
// returns kErrLocalUnreachable.
constexpr char kLocalPipe[] = "\\\\.\\PIPE\\ZUNQ_LOCAL";
constexpr uint32_t kEndUpdateCode = 1115;
constexpr uint32_t kNotifyVersionsCode = 1113;
// Width passed to AppendField for the application-system name in a request frame.
constexpr uint32_t kApsysNameSize = 64;
// The agent may be busy with a question to its user while EndUpdate waits.
constexpr uint32_t kAgentReplyTimeoutMs = 120000;
// The settings files are guarded by mutexes that are never waited on; a holder keeps
// them only for one read or write, so a few tries are enough.
constexpr int kSettingsTries = 20;
// With kSettingsTries, this bounds each settings wait at about 20 × 100 ms = 2 seconds before
// giving up.
constexpr auto kSettingsPause = std::chrono::milliseconds(100);

// Every progress and failure line goes to the debug output with this prefix; the updater writes
// nothing to standard output.
void Log(std::string_view text) {
  platform::DebugOutput("OrvallineUpdater: " + std::string(text));
}

// Cuts at the last separator and trims any trailing separators: "/a/b//c" gives "/a/b", "/c" gives
// "/" so the root stays non-empty, and a bare name gives an empty string.
std::string FolderOf(std::string_view path) {
  size_t separator = cp932::FindLastSeparator(path);
  if (separator == std::string_view::npos) return {};
  std::string_view folder = path.substr(0, separator);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.remove_suffix(1);
  return std::string(folder.empty() ? "/" : folder);
}

// Accepts exactly two characters, a '/' or '-' followed by the letter in either case; the
// lowercase arithmetic needs `letter` to be an uppercase A–Z, e.g. 'L' matches "/L" and "-l".
bool IsFlag(std::string_view argument, char letter) {
  return argument.size() == 2 && (argument[0] == '/' || argument[0] == '-') &&
         (argument[1] == letter || argument[1] == letter - 'A' + 'a');
}

// Waits until `running` reports false, looking every poll_ms; false on time-out.
template <typename Running>
bool WaitForEnd(Running running, const UpdaterTimings& timings) {
  // The deadline is fixed once. `running` is checked before any sleep, so a program that has
  // already ended returns true at once, and a zero wait time still allows one check.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timings.program_end_wait_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(timings.poll_ms));
  }
  return true;
}

// True while the agent's mutex exists.
bool AgentRunning() { return platform::NamedMutexExists(kAgentRunningMutex); }

// Notation and division of the application system's record in AppsysInfo.ini; the
// dotted four-part form when there is none.
void NotationOf(std::string_view name, int* notation, int* division) {
  *notation = kDefaultNotation;
  *division = kDefaultDivision;
  // Each attempt builds a fresh list so the file is read again; an unavailable file is retried
  // rather than waited on.
  for (int attempt = 0; attempt < kSettingsTries; ++attempt) {
    ApsysInfoList list;
    if (list.IsAvailable()) {
      if (const ApsysInfoRecord* record = list.Find(name)) {
        // The record's notation is used only when it formats a version to non-empty text;
        // otherwise the dotted defaults stay.
        if (!FormatVersion({}, record->notation, record->division).empty()) {
          *notation = record->notation;
          *division = record->division;
        }
      }
      // Returns after the first successful read, whether or not the name has a record.
      return;
    }
    std::this_thread::sleep_for(kSettingsPause);
  }
  Log("AppsysInfo.ini is not available; the version is written in dotted form");
}

// True when there is nothing to clear (no record, or the flag already false), otherwise the result
// of the write; false also when the file stayed unavailable through every try.
bool ClearApsysFlagDirectly(std::string_view name) {
  for (int attempt = 0; attempt < kSettingsTries; ++attempt) {
    ApsysInfoList list;
    if (list.IsAvailable()) {
      ApsysInfoRecord* record = list.Find(name);
      if (record == nullptr || !record->download_finished) return true;
      record->download_finished = false;
      return list.Write();
    }
    std::this_thread::sleep_for(kSettingsPause);
  }
  return false;
}

// Same contract as ClearApsysFlagDirectly, for DOWNLOADFINISHED in Settings.ini.
bool ClearAgentDownloadFinished() {
  for (int attempt = 0; attempt < kSettingsTries; ++attempt) {
    WorkstationSettings settings;
    if (settings.IsAvailable()) {
      if (!settings.DownloadFinished()) return true;
      settings.SetDownloadFinished(false);
      return settings.Write();
    }
    std::this_thread::sleep_for(kSettingsPause);
  }
  return false;
}

// Runs one module and waits for it; true when it ended with 0.
bool RunModule(const UpdaterArguments& arguments, const UpdateListEntry& entry,
               const VersionNumber& from, int notation, int division) {
  // A downloaded module may lack execute permission, so it is made executable before it is
  // started.
  if (!platform::SetExecutable(entry.path)) {
    Log("module " + entry.path + " cannot be made executable [" +
        std::to_string(platform::LastSystemError()) + "]");
    return false;
  }
  platform::StartOptions options;
  // The list's folder, the only place LoadUpdateList lets modules lie.
  options.working_folder = FolderOf(arguments.list_path);
  // Name, the version the module starts from and the version it leaves, in the application
  // system's notation; CAD in the tests receives "CAD 1.00 1.10".
  options.arguments = {arguments.name, FormatVersion(from, notation, division),
                       FormatVersion(entry.after, notation, division)};
  std::unique_ptr<platform::Process> process =
      platform::StartProgram(entry.path, options);
  if (!process) {
    Log("module " + entry.path + " cannot be started [" +
        std::to_string(platform::LastSystemError()) + "]");
    return false;
  }
  // Starts as kStillActive so the log line shows that value when the wait or the exit-code query
  // fails.
  uint32_t code = platform::kStillActive;
  if (process->Wait(platform::kWaitForever) != platform::WaitResult::kEnded ||
      !process->ExitCode(&code) || code != 0) {
    Log("module " + entry.path + " ended with " + std::to_string(code));
    return false;
  }
  return true;
}

// Runs the modules that are not installed yet and records each after version.
uint32_t ApplyModules(const UpdaterArguments& arguments,
                      const std::vector<UpdateListEntry>& modules, int notation,
                      int division) {
  // The first entry's base is the fallback; `modules` is never empty here because LoadUpdateList
  // refuses empty lists.
  VersionNumber installed = modules.front().base;
  std::optional<std::string> text =
      platform::RegistryGetText(arguments.version_key, arguments.version_value);
  VersionNumber read;
  if (text && ParseVersion(*text, &read)) {
    installed = read;
  } else {
    Log("the installed version cannot be read; the download's base version is used");
  }
  for (const UpdateListEntry& entry : modules) {
    // Resume rule: after a run stopped with 1.1 installed, m1 (after 1.1) compares equal and is
    // skipped, and m2 runs from 1.1.
    if (CompareVersion(entry.after, installed) <= 0) {
      Log("module " + entry.path + " is installed already");
      continue;
    }
    Log("applying " + entry.path);
    if (!RunModule(arguments, entry, installed, notation, division))
      return kUpdaterModuleFailed;
    // The version advances before it is written, so a failed write still leaves the module applied
    // while the registry keeps the previous version.
    installed = entry.after;
    if (!platform::RegistrySetText(arguments.version_key, arguments.version_value,
                                   FormatVersion(installed, notation, division))) {
      Log("the version cannot be written [" +
          std::to_string(platform::LastSystemError()) + "]");
      return kUpdaterVersionWrite;
    }
  }
  Log("installed version " + FormatVersion(installed, notation, division));
  return kUpdaterDone;
}

// Does not wait for the program or keep its handle; a failed start is only logged.
void StartAgain(std::string_view program) {
  platform::StartOptions options;
  options.working_folder = FolderOf(program);
  if (!platform::StartProgram(program, options)) {
    Log("cannot start " + std::string(program) + " [" +
        std::to_string(platform::LastSystemError()) + "]");
  }
}

// Nothing is applied while the agent's mutex exists. The flag is cleared only after success, but
// the agent is started again in every case that reaches ApplyModules, so after a failed module the
// update is offered again.
uint32_t RunAgentUpdate(const UpdaterArguments& arguments,
                        const std::vector<UpdateListEntry>& modules,
                        const UpdaterTimings& timings) {
  if (!WaitForEnd(AgentRunning, timings)) {
    Log("the agent did not end; nothing was applied");
    return kUpdaterStillRunning;
  }
  // The agent's own version is always written in the dotted default notation.
  uint32_t result = ApplyModules(arguments, modules, kDefaultNotation, kDefaultDivision);
  if (result == kUpdaterDone && !ClearAgentDownloadFinished())
    Log("DOWNLOADFINISHED cannot be cleared in Settings.ini");
  StartAgain(LocalProgramPath());
  return result;
}

uint32_t RunApsysUpdate(const UpdaterArguments& arguments,
                        const std::vector<UpdateListEntry>& modules,
                        const UpdaterTimings& timings) {
  // An empty program path skips both this wait and the restart at the end.
  if (!arguments.program_path.empty() &&
      !WaitForEnd(
          [&] { return platform::FindProcessByProgram(arguments.program_path) != 0; },
          timings)) {
    Log(arguments.program_path + " did not end; nothing was applied");
    return kUpdaterStillRunning;
  }
  int notation = kDefaultNotation;
  int division = kDefaultDivision;
  // Runs before ApplyModules so every registry write uses the application system's notation.
  NotationOf(arguments.name, &notation, &division);
  uint32_t result = ApplyModules(arguments, modules, notation, division);
  // A failed module or version write returns without telling the agent and without a restart.
  if (result != kUpdaterDone) return result;
  uint32_t system_error = 0;
  uint32_t end_result = SendEndUpdate(arguments.name, &system_error);
  // Only a pipe that cannot be opened counts as no agent; send or receive failures fall into the
  // logged branch below.
  if (end_result == kErrLocalUnreachable) {
    // No agent to tell: the flag is ours to clear while it does not run.
    if (!AgentRunning() && !ClearApsysFlagDirectly(arguments.name))
      Log("the download-finished flag cannot be cleared in AppsysInfo.ini");
  } else if (end_result != 0) {
    Log("EndUpdate was answered with " + std::to_string(end_result));
  } else {
    // The server learns the new version now rather than at the next connection.
    SendAgentRequest(kNotifyVersionsCode, {}, &system_error);
  }
  // Reached only after every module succeeded, whatever the agent answered.
  if (!arguments.program_path.empty()) StartAgain(arguments.program_path);
  return kUpdaterDone;
}

}  // namespace

// `expected` counts the flag too: 5 for "/L", 6 for "/A". For example "/A" with four values fails
// with "/A takes 5 values, not 4". The program path is the only value that may be empty.
std::optional<UpdaterArguments> ParseUpdaterArguments(
    const std::vector<std::string>& arguments, std::string* error) {
  UpdaterArguments parsed;
  size_t expected = 0;
  if (!arguments.empty() && IsFlag(arguments[0], 'L')) {
    parsed.mode = UpdaterMode::kAgent;
    expected = 5;
  } else if (!arguments.empty() && IsFlag(arguments[0], 'A')) {
    parsed.mode = UpdaterMode::kApsys;
    expected = 6;
  } else {
    *error = "the first argument must be /L or /A";
    return std::nullopt;
  }
  if (arguments.size() != expected) {
    *error = arguments[0] + " takes " + std::to_string(expected - 1) + " values, not " +
             std::to_string(arguments.size() - 1);
    return std::nullopt;
  }
  parsed.list_path = arguments[1];
  parsed.name = arguments[2];
  parsed.version_key = arguments[3];
  parsed.version_value = arguments[4];
  if (parsed.mode == UpdaterMode::kApsys) parsed.program_path = arguments[5];
  if (parsed.list_path.empty() || parsed.name.empty() || parsed.version_key.empty() ||
      parsed.version_value.empty()) {
    *error = "the list path, the name and the version key and value must not be empty";
    return std::nullopt;
  }
  return parsed;
}

// Every check runs before anything is executed, so one bad entry refuses the whole list and no
// module runs.
std::optional<std::vector<UpdateListEntry>> LoadUpdateList(std::string_view list_path,
                                                           std::string* error) {
  std::string content;
  if (!platform::ReadWholeFile(list_path, &content)) {
    *error = "cannot read " + std::string(list_path) + " [" +
             std::to_string(platform::LastSystemError()) + "]";
    return std::nullopt;
  }
  std::vector<UpdateListEntry> entries;
  size_t bad_line = 0;
  if (!ParseUpdateList(content, &entries, &bad_line)) {
    *error = "line " + std::to_string(bad_line) + " of the list is malformed";
    return std::nullopt;
  }
  if (entries.empty()) {
    *error = "the list names no module";
    return std::nullopt;
  }
  std::string list_folder = FolderOf(list_path);
  for (const UpdateListEntry& entry : entries) {
    size_t separator = cp932::FindLastSeparator(entry.path);
    std::optional<std::string> plain = cp932::PlainFileName(entry.path);
    // The entry must have a separator, the text after it must be a plain file name according to
    // cp932::PlainFileName, and its folder must be the same file as the list's folder; comparing
    // with IsSameFile accepts a path such as ".../CAD//m1.sh", and "sub/deeper.sh" is refused.
    bool in_list_folder = separator != std::string::npos && plain &&
                          *plain == entry.path.substr(separator + 1) &&
                          platform::IsSameFile(FolderOf(entry.path), list_folder);
    if (!in_list_folder) {
      *error = "module " + entry.path + " is not a file of the list's folder";
      return std::nullopt;
    }
    if (!platform::IsFile(entry.path)) {
      *error = "module " + entry.path + " does not exist";
      return std::nullopt;
    }
  }
  return entries;
}

// A bad list ends the run before any wait, so the updated program is neither awaited nor started
// again.
uint32_t RunUpdater(const UpdaterArguments& arguments, const UpdaterTimings& timings) {
  std::string error;
  std::optional<std::vector<UpdateListEntry>> modules =
      LoadUpdateList(arguments.list_path, &error);
  if (!modules) {
    Log(error);
    return kUpdaterBadList;
  }
  Log("updating " + arguments.name + " with " + std::to_string(modules->size()) +
      " module(s)");
  return arguments.mode == UpdaterMode::kAgent
             ? RunAgentUpdate(arguments, *modules, timings)
             : RunApsysUpdate(arguments, *modules, timings);
}

uint32_t SendEndUpdate(std::string_view name, uint32_t* system_error) {
  return SendAgentRequest(kEndUpdateCode, name, system_error);
}

// Builds the frame from a head with the code and this process id, then the name field only when
// `name` is given. An append failure is reported as kErrLocalSend with an invalid-parameter system
// error.
uint32_t SendAgentRequest(uint32_t code, std::optional<std::string_view> name,
                          uint32_t* system_error) {
  *system_error = 0;
  FrameBuffer buffer(kFrameCapacity);
  // Appending starts at the front of the buffer.
  buffer.Rewind();
  LocalRequestHead head{code, platform::CurrentProcessId(), 1};
  if (!head.AppendTo(&buffer) || (name && !buffer.AppendField(*name, kApsysNameSize))) {
    *system_error = platform::kErrorInvalidParameter;
    return kErrLocalSend;
  }
  RoundTripStage stage = RoundTripStage::kNone;
  if (!RoundTrip(kLocalPipe, &buffer, system_error, &stage, kAgentReplyTimeoutMs)) {
    if (stage == RoundTripStage::kOpen) return kErrLocalUnreachable;
    // RoundTrip's failure stage chooses the code: open gives unreachable, send gives send, and any
    // other stage gives receive.
    return stage == RoundTripStage::kSend ? kErrLocalSend : kErrLocalReceive;
  }
  ReplyHead reply;
  if (!reply.TakeFrom(&buffer)) return kErrLocalReceive;
  *system_error = reply.extended;
  return reply.result;
}

}  // namespace orv::updater
