/*
 * Runs each orvallinectl verb against the server through a UtlRoad and writes to a Console.
 * Results go to standard output as tables or JSON, failures go to standard error as "orvallinectl:
 * message (code, extended)", and each verb returns an exit status. RunOrvallinectl parses the
 * arguments, loads the road library only for verbs that send requests, and RunCommand dispatches
 * on the verb. status, clients, updates and check fetch the monitor data and render it. add and
 * remove drive the monitor's update flows through ConsoleUpdateActions, which answers their
 * dialogs from --yes, --overwrite or the input and keeps each outcome as a FlowResult; check and
 * the add preview share ReportOf and FindingLines.
 */
#include "tools/ctl/ctl_verbs.h"

#include <QString>
#include <algorithm>
#include <set>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/pinned_keys.h"
#include "common/settings.h"
#include "monitor/core/uniformity.h"
#include "monitor/core/update_registration.h"
#include "monitor/core/version_table.h"
#include "platform/computer_name.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "tools/ctl/range_check.h"
#include "tools/ctl/text_output.h"
#include "utl/update_file_name.h"

namespace orv::ctl {
namespace {

// UTF-8 of a CP932 literal's meaning: the sources hold UTF-8 already.
std::string U(std::string_view cp932) { return Utf8Of(cp932); }
// Converts UTF-8 from the user or from literals to CP932, for comparing with server data and for
// requests.
std::string Sjis(std::string_view utf8) { return cp932::FromUtf8(utf8); }

// Formats with the given notation and division; when that gives no text, it falls back to notation
// 3 and division 4, the same defaults a SystemReport starts from.
std::string Version(const VersionNumber& v, int notation, int division) {
  std::string text = FormatVersion(v, notation, division);
  return text.empty() ? FormatVersion(v, 3, 4) : text;
}

// Every failure line has this shape, e.g. "orvallinectl: text (code 5, extended 0)"; an empty
// message leaves only the bracketed codes.
void PrintFailure(Console& console, uint32_t code, uint32_t extended,
                  const std::string& utf8_message) {
  console.err << "orvallinectl: ";
  if (!utf8_message.empty()) console.err << utf8_message << " ";
  console.err << "(code " << code << ", extended " << extended << ")\n";
}

// Converts the road error's CP932 message to UTF-8 and returns kExitFailed, so a caller can return
// the result directly.
int Fail(Console& console, const RoadError& error) {
  PrintFailure(console, error.code, error.extended, U(error.message));
  return kExitFailed;
}

Json ErrorJson(uint32_t code, uint32_t extended, const std::string& utf8_message) {
  Json error = Json::Object();
  error.Set("code", Json::Number(code))
      .Set("extended", Json::Number(extended))
      .Set("message", Json::String(utf8_message));
  return error;
}

// Beside the formatted text, the raw high and low words go out, which keep the value comparable
// whatever the notation.
Json VersionJson(const VersionNumber& v, int notation, int division) {
  Json json = Json::Object();
  json.Set("text", Json::String(Version(v, notation, division)))
      .Set("high", Json::Number(v.versionHigh))
      .Set("low", Json::Number(v.versionLow));
  return json;
}

bool AskYes(Console& console, const std::string& utf8_question) {
  // The prompt goes to standard error, so it never mixes with JSON or tables on standard output.
  console.err << utf8_question << " [y/N] " << std::flush;
  std::optional<std::string> line = console.read_line();
  // End of input counts as no; the newline ends the prompt line.
  if (!line) {
    console.err << "\n";
    return false;
  }
  std::string answer = *line;
  // Lowercases the answer and strips trailing CR and spaces, so "YES\r" becomes "yes" and passes,
  // while " y" with a leading space, or "yep", does not.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' '))
    answer.pop_back();
  return answer == "y" || answer == "yes";
}

// ---- status -----------------------------------------------------------------------

int Status(const Command& command, UtlRoad& road, Console& console) {
  // Without --server the local computer name is shown, matching the requests sent with no server
  // name.
  const std::string computer =
      command.server ? *command.server : platform::ComputerName();
  VersionNumber version;
  std::optional<RoadError> failure;
  // The version request comes first. If it fails, Fetch is skipped, data stays empty, the client
  // count shows zero and the uniformity is computed over no clients.
  if (road.ServerVersion(command.server, &version) != 0) failure = road.LastError();
  // For a named server, running means it answered the version request; for the local server the
  // road is asked directly.
  const bool running = command.server ? !failure : road.ServerIsRunning();
  monitor::MonitorData data;
  if (!failure && road.Fetch(command.server, &data) != 0) failure = road.LastError();
  // Computed even on failure; the output below replaces its text with null or dashes in that case.
  const monitor::UniformityResult uniformity = monitor::FindVersionDifference(data);
  const std::string uniformity_text = monitor::UniformityText(uniformity);
  using Kind = monitor::UniformityResult::Kind;

  if (command.json) {
    Json json = Json::Object();
    json.Set("computer", Json::String(U(computer)))
        .Set("running", Json::Bool(running))
        .Set("version", failure ? Json::Null() : VersionJson(version, 3, 4))
        .Set("clients", Json::Number(data.clients.size()));
    Json line = Json::Object();
    // The system name is given only when the versions differ; otherwise it is null.
    line.Set("state", Json::String(uniformity.kind == Kind::kNoClients ? "no-clients"
                                   : uniformity.kind == Kind::kUniform ? "uniform"
                                                                       : "differs"))
        .Set("system", uniformity.kind == Kind::kDiffers
                           ? Json::String(U(uniformity.apsys_name))
                           : Json::Null())
        .Set("text", failure ? Json::Null() : Json::String(U(uniformity_text)));
    json.Set("uniformity", std::move(line));
    json.Set("error",
             failure ? ErrorJson(failure->code, failure->extended, U(failure->message))
                     : Json::Null());
    console.out << json.Dump();
  } else {
    TextTable table;
    table.AddRow({"コンピュータ名", U(computer)});
    table.AddRow({"バージョン", failure ? "-------" : Version(version, 3, 4)});
    table.AddRow({"状態", running ? "起動中" : "停止中"});
    table.AddRow({"接続中クライアント数", std::to_string(data.clients.size())});
    table.AddRow({"システムバージョン", failure ? "-------" : U(uniformity_text)});
    console.out << table.Render();
  }
  // The report is printed before the failure, so a partial status still shows while the exit
  // status is kExitFailed.
  if (failure) return Fail(console, *failure);
  return kExitDone;
}

// ---- clients ----------------------------------------------------------------------

int Clients(const Command& command, UtlRoad& road, Console& console) {
  monitor::MonitorData data;
  if (road.Fetch(command.server, &data) != 0) return Fail(console, road.LastError());
  const monitor::VersionTable table = monitor::BuildVersionTable(data);
  int sort_column = -1;
  if (command.sort) {
    const std::string& wanted = *command.sort;
    // A value of one to five digits is a column index, e.g. "--sort 2" picks the third column;
    // "123456" is too long and is matched as a column title. Titles compare case-insensitively in
    // CP932, and the last matching column wins.
    if (!wanted.empty() && wanted.size() < 6 &&
        wanted.find_first_not_of("0123456789") == std::string::npos) {
      sort_column = std::stoi(wanted);
    } else {
      for (size_t c = 0; c < table.columns.size(); ++c) {
        if (cp932::EqualsNoCase(table.columns[c], Sjis(wanted)))
          sort_column = static_cast<int>(c);
      }
    }
    // An unknown title leaves -1, and a digit index may exceed the columns; both end with
    // kExitUsage and the first line of the clients help.
    if (sort_column < 0 || static_cast<size_t>(sort_column) >= table.columns.size()) {
      const std::string help = VerbHelp("clients");
      console.err << "orvallinectl: no column \"" << wanted << "\" to sort by\n"
                  << help.substr(0, help.find('\n')) << "\n";
      return kExitUsage;
    }
  }
  // Without --sort the server's order, as the monitor shows it before a header click.
  const std::vector<size_t> order =
      monitor::SortedRowOrder(table, sort_column, command.descending);

  if (command.json) {
    Json systems = Json::Array();
    // Column 0 is left out; the other columns name the systems.
    for (size_t c = 1; c < table.columns.size(); ++c)
      systems.Push(Json::String(U(table.columns[c])));
    Json rows = Json::Array();
    // The same index serves data.clients here and table.rows in the text output, so both are taken
    // to be in step.
    for (size_t index : order) {
      const monitor::MonitorClient& client = data.clients[index];
      Json versions = Json::Array();
      // The JSON lists each client's own systems with their notation and division, not the
      // formatted table cells.
      for (const monitor::MonitorClientApsys& system : client.apsys) {
        Json item = Json::Object();
        item.Set("system", Json::String(U(system.name)))
            .Set("version", VersionJson(system.version, system.notation, system.division))
            .Set("notation", Json::Number(system.notation))
            .Set("division", Json::Number(system.division));
        versions.Push(std::move(item));
      }
      Json entry = Json::Object();
      entry.Set("name", Json::String(U(client.name))).Set("systems", std::move(versions));
      rows.Push(std::move(entry));
    }
    Json json = Json::Object();
    json.Set("systems", std::move(systems)).Set("clients", std::move(rows));
    console.out << json.Dump();
    return kExitDone;
  }
  TextTable text;
  std::vector<std::string> header;
  for (const std::string& title : table.columns) header.push_back(U(title));
  text.AddRow(header);
  for (size_t index : order) {
    std::vector<std::string> cells;
    for (const std::string& cell : table.rows[index]) cells.push_back(U(cell));
    text.AddRow(cells);
  }
  console.out << text.Render();
  return kExitDone;
}

// ---- updates ----------------------------------------------------------------------

std::vector<monitor::MonitorApsysUpdates> Selected(
    std::vector<monitor::MonitorApsysUpdates> store,
    const std::optional<std::string>& system) {
  // Without SYSTEM every entry passes; otherwise names match case-insensitively in CP932, and
  // every matching entry is kept.
  if (!system) return store;
  std::vector<monitor::MonitorApsysUpdates> selected;
  for (monitor::MonitorApsysUpdates& entry : store) {
    if (cp932::EqualsNoCase(entry.name, *system)) selected.push_back(std::move(entry));
  }
  return selected;
}

int Updates(const Command& command, UtlRoad& road, Console& console) {
  monitor::MonitorData data;
  // No server name is given, so updates always asks the local server.
  if (road.Fetch(std::nullopt, &data) != 0) return Fail(console, road.LastError());
  // apsys_updates is moved out because data is not used afterwards.
  const auto store = Selected(std::move(data.apsys_updates), command.system);
  if (command.json) {
    Json systems = Json::Array();
    for (const monitor::MonitorApsysUpdates& system : store) {
      Json modules = Json::Array();
      for (const monitor::MonitorUpdate& module : system.updates) {
        Json item = Json::Object();
        item.Set("file", Json::String(U(module.file_name)))
            .Set("applicable",
                 VersionJson(module.applicable_version, module.notation, module.division))
            .Set("updated",
                 VersionJson(module.updated_version, module.notation, module.division))
            .Set("notation", Json::Number(module.notation))
            .Set("division", Json::Number(module.division));
        modules.Push(std::move(item));
      }
      Json entry = Json::Object();
      entry.Set("name", Json::String(U(system.name))).Set("modules", std::move(modules));
      systems.Push(std::move(entry));
    }
    Json json = Json::Object();
    json.Set("systems", std::move(systems));
    console.out << json.Dump();
    return kExitDone;
  }
  TextTable table;
  // Each module makes one row, so a system with no modules adds none.
  table.AddRow({"アプリケーションシステム名", "ファイル", "適用可能バージョン",
                "アップデート後バージョン", "表記", "区分"});
  for (const monitor::MonitorApsysUpdates& system : store) {
    for (const monitor::MonitorUpdate& module : system.updates) {
      // Each row formats its versions with that module's own notation and division.
      table.AddRow({U(system.name), U(module.file_name),
                    Version(module.applicable_version, module.notation, module.division),
                    Version(module.updated_version, module.notation, module.division),
                    std::to_string(module.notation), std::to_string(module.division)});
    }
  }
  console.out << table.Render();
  return kExitDone;
}

// ---- check ------------------------------------------------------------------------

struct SystemReport {
  std::string name;  // CP932
  // These format every version in the report; ReportOf may replace the defaults.
  int notation = 3;
  int division = 4;
  // A count of 0 marks a system with no registered updates, and the text output says so.
  size_t module_count = 0;
  SystemCheck check;
};

std::vector<CheckModule> CheckModulesOf(const monitor::MonitorApsysUpdates& system) {
  std::vector<CheckModule> modules;
  for (const monitor::MonitorUpdate& module : system.updates)
    modules.push_back(
        {module.file_name, module.applicable_version, module.updated_version});
  return modules;
}

std::vector<CheckWorkstation> WorkstationsOf(const monitor::MonitorData& data,
                                             const std::string& system) {
  std::vector<CheckWorkstation> workstations;
  // Only clients that report this system count, each with its own version of it.
  for (const monitor::MonitorClient& client : data.clients) {
    if (const monitor::MonitorClientApsys* entry = client.FindApsys(system))
      workstations.push_back({client.name, entry->version});
  }
  return workstations;
}

// `style`: the updates whose notation and division show the versions (the one that
// leads to the newest version).
SystemReport ReportOf(const std::string& name, const std::vector<CheckModule>& modules,
                      const std::vector<monitor::MonitorUpdate>& style,
                      const monitor::MonitorData& data) {
  SystemReport report;
  report.name = name;
  report.module_count = modules.size();
  // CheckSystem judges the modules against the versions the workstations have.
  report.check = CheckSystem(modules, WorkstationsOf(data, name));
  // The last update in style whose updated version equals the newest sets the notation and
  // division; when none does, 3 and 4 stay.
  for (const monitor::MonitorUpdate& module : style) {
    if (module.updated_version == report.check.newest) {
      report.notation = module.notation;
      report.division = module.division;
    }
  }
  return report;
}

// The findings of one system as lines for people (UTF-8), workstations first;
// `problems_only` leaves out workstations that are current or reach the newest
// version.
std::vector<std::string> FindingLines(const SystemReport& report, bool problems_only) {
  auto v = [&](const VersionNumber& version) {
    return Version(version, report.notation, report.division);
  };
  std::vector<std::string> lines;
  // Workstation lines come first, then gaps, overlaps, modules that are never applied, and long
  // chains.
  for (const WorkstationFinding& ws : report.check.workstations) {
    std::string line = "ワークステーション " + U(ws.name) + " " + v(ws.version) + ": ";
    switch (ws.state) {
      case WorkstationState::kCurrent:
        // continue skips the push_back, so the line is dropped.
        if (problems_only) continue;
        line += "最新バージョンです";
        break;
      case WorkstationState::kReaches:
        if (problems_only) continue;
        line += "最新バージョン " + v(report.check.newest) + " に到達します（" +
                std::to_string(ws.chain_length) + " モジュール）";
        break;
      case WorkstationState::kStopsShort:
        line += "取り残されます: " + v(ws.reached) + " で止まります（" +
                std::to_string(ws.chain_length) + " モジュール）";
        break;
      case WorkstationState::kStranded:
        line += "取り残されます: 適用できるモジュールがありません";
        break;
    }
    lines.push_back(line);
  }
  for (const Gap& gap : report.check.gaps)
    lines.push_back("隙間: " + v(gap.from) + " 以上 " + v(gap.to) +
                    " 未満に適用できるモジュールがありません");
  for (const Overlap& overlap : report.check.overlaps)
    lines.push_back("重複: " + U(overlap.first) + " と " + U(overlap.second) + " が " +
                    v(overlap.from) + " 以上 " + v(overlap.to) + " 未満で重なります（" +
                    U(overlap.first) + " が適用されます）");
  for (const std::string& file : report.check.unreachable)
    lines.push_back("適用されないモジュール: " + U(file));
  for (const LongChain& chain : report.check.long_chains)
    lines.push_back("長すぎるチェーン: " + v(chain.from) + " から " +
                    std::to_string(chain.length) + " モジュール（上限 " +
                    std::to_string(kMaxChainModules) + "）");
  return lines;
}

Json ReportJson(const SystemReport& report) {
  auto v = [&](const VersionNumber& version) {
    return VersionJson(version, report.notation, report.division);
  };
  // Indexed by the state's integer value, so this array has to follow WorkstationState's
  // enumerators from zero.
  static const char* const kStates[] = {"current", "reaches", "stops-short", "stranded"};
  Json workstations = Json::Array();
  for (const WorkstationFinding& ws : report.check.workstations) {
    Json item = Json::Object();
    item.Set("name", Json::String(U(ws.name)))
        .Set("version", v(ws.version))
        .Set("state", Json::String(kStates[static_cast<int>(ws.state)]))
        .Set("reached", v(ws.reached))
        .Set("chainLength", Json::Number(ws.chain_length))
        .Set("tooLong", Json::Bool(ws.too_long));
    workstations.Push(std::move(item));
  }
  Json gaps = Json::Array();
  for (const Gap& gap : report.check.gaps) {
    Json item = Json::Object();
    item.Set("from", v(gap.from)).Set("to", v(gap.to));
    gaps.Push(std::move(item));
  }
  Json overlaps = Json::Array();
  for (const Overlap& overlap : report.check.overlaps) {
    Json item = Json::Object();
    item.Set("applied", Json::String(U(overlap.first)))
        .Set("other", Json::String(U(overlap.second)))
        .Set("from", v(overlap.from))
        .Set("to", v(overlap.to));
    overlaps.Push(std::move(item));
  }
  Json unreachable = Json::Array();
  for (const std::string& file : report.check.unreachable)
    unreachable.Push(Json::String(U(file)));
  Json long_chains = Json::Array();
  for (const LongChain& chain : report.check.long_chains) {
    Json item = Json::Object();
    item.Set("from", v(chain.from)).Set("length", Json::Number(chain.length));
    long_chains.Push(std::move(item));
  }
  Json json = Json::Object();
  json.Set("name", Json::String(U(report.name)))
      .Set("newest", v(report.check.newest))
      .Set("modules", Json::Number(report.module_count))
      .Set("problems", Json::Bool(report.check.HasProblems()))
      .Set("workstations", std::move(workstations))
      .Set("gaps", std::move(gaps))
      .Set("overlaps", std::move(overlaps))
      .Set("unreachable", std::move(unreachable))
      .Set("longChains", std::move(long_chains));
  return json;
}

int Check(const Command& command, UtlRoad& road, Console& console) {
  monitor::MonitorData data;
  if (road.Fetch(std::nullopt, &data) != 0) return Fail(console, road.LastError());
  // Copied, not moved, because ReportOf still reads data.clients for the workstations.
  auto store = Selected(data.apsys_updates, command.system);
  // A named system with no registered updates still gets a report with zero modules, judged
  // against the workstations that have it.
  if (command.system && store.empty()) store.push_back({*command.system, {}});

  std::vector<SystemReport> reports;
  for (const monitor::MonitorApsysUpdates& system : store)
    reports.push_back(
        ReportOf(system.name, CheckModulesOf(system), system.updates, data));

  if (command.json) {
    Json systems = Json::Array();
    for (const SystemReport& report : reports) systems.Push(ReportJson(report));
    Json json = Json::Object();
    json.Set("maxChainModules", Json::Number(kMaxChainModules))
        .Set("systems", std::move(systems));
    console.out << json.Dump();
    return kExitDone;
  }
  // With no SYSTEM and nothing registered, one not-registered line stands in for the reports.
  if (reports.empty()) console.out << U(GetErrorText(kErrUpdateNotRegistered)) << "\n";
  for (const SystemReport& report : reports) {
    console.out << U(report.name) << "  最新バージョン "
                << Version(report.check.newest, report.notation, report.division)
                << "  モジュール " << report.module_count << "\n";
    if (report.module_count == 0)
      console.out << "  " << U(GetErrorText(kErrUpdateNotRegistered)) << "\n";
    for (const std::string& line : FindingLines(report, false))
      console.out << "  " << line << "\n";
    // "No problems" is printed only when there is at least one module; an empty system already got
    // the not-registered line.
    if (report.module_count > 0 && !report.check.HasProblems())
      console.out << "  問題はありません\n";
  }
  return kExitDone;
}

// ---- add and remove: the monitor's update flows on the console ---------------------

// One file's or one removal's outcome, for the exit status and --json.
struct FlowResult {
  std::string subject;  // UTF-8: the path given, or the file removed
  std::string system;   // UTF-8, when known
  // Parsed from the file name during the add confirmation; FlowResultJson prefers it over system.
  std::optional<utl::UpdateFileInfo> info;
  // When done is false, code, extended and message describe the failure.
  bool done = false;
  uint32_t code = 0;
  uint32_t extended = 0;
  std::string message;  // UTF-8
};

// The update page's UpdateActions: messages to standard error, the confirmation
// and the questions answered by --yes / --overwrite or read from the input.
class ConsoleUpdateActions : public monitor::UpdateActions {
 public:
  // human_ is standard error under --json, so standard output carries only the JSON.
  ConsoleUpdateActions(const Command& command, UtlRoad& road, Console& console)
      : command_(command),
        road_(road),
        console_(console),
        human_(command.json ? console.err : console.out) {}

  // Resets the record and both step flags; Add calls it for each path, Remove once for the whole
  // walk.
  void Begin(const std::string& subject) {
    current_ = {};
    current_.subject = subject;
    confirmed_ = false;
    appended_ = false;
  }
  FlowResult& current() { return current_; }

  monitor::UpdateMessageAnswer ShowMessage(
      const QString& text, monitor::UpdateMessageIcon icon,
      monitor::UpdateMessageButtons buttons) override {
    using monitor::UpdateMessageAnswer;
    using monitor::UpdateMessageButtons;
    const std::string utf8 = text.toStdString();
    if (buttons == UpdateMessageButtons::kOk) {
      // A failure of this file: which step failed tells the code.
      if (appended_) {
        RoadError error = road_.LastError();
        Record(error.code, error.extended, utf8);
      } else if (confirmed_) {
        Record(kErrCopyFile, CodeInBrackets(utf8), utf8);
      } else {
        Record(kErrNotUpdateFile, 0, utf8);
      }
      return UpdateMessageAnswer::kOk;
    }
    if (buttons == UpdateMessageButtons::kOkCancel) {  // the overwrite question
      // --overwrite answers OK. --yes alone records the road's last error and cancels, so --yes
      // never overwrites an existing update. Otherwise the user is asked, and a no is recorded as
      // cancelled.
      if (command_.overwrite) return UpdateMessageAnswer::kOk;
      if (command_.yes) {
        RoadError error = road_.LastError();
        Record(error.code, error.extended,
               "アップデートの登録に失敗しました。「" + FileName() + "」\n\n" +
                   U(error.message));
        return UpdateMessageAnswer::kCancel;
      }
      if (Ask(utf8)) return UpdateMessageAnswer::kOk;
      Record(kErrCancelled, 0, U(GetErrorText(kErrCancelled)));
      return UpdateMessageAnswer::kCancel;
    }
    // Yes/No: the removal questions.
    if (command_.yes) {
      // With --yes the question is echoed to the human stream, so the output shows what was
      // accepted, and it is answered yes.
      human_ << utf8 << "\n";
      return UpdateMessageAnswer::kYes;
    }
    if (Ask(utf8)) return UpdateMessageAnswer::kYes;
    Record(kErrCancelled, 0, U(GetErrorText(kErrCancelled)));
    return UpdateMessageAnswer::kNo;
  }

  bool ConfirmUpdate(const monitor::UpdateConfirmation& confirmation) override {
    human_ << "アップデート内容確認\n";
    TextTable table;
    table.AddRow({"  ファイル", confirmation.path.toStdString()});
    table.AddRow({"  アプリケーションシステム名", confirmation.apsys_name.toStdString()});
    table.AddRow({"  適用可能バージョン", confirmation.applicable_version.toStdString()});
    table.AddRow(
        {"  アップデート後バージョン", confirmation.updated_version.toStdString()});
    human_ << table.Render();
    current_.system = confirmation.apsys_name.toStdString();
    // Parsed from the path as given, in CP932; a name that does not parse leaves info empty, which
    // skips the preview.
    current_.info = utl::ParseUpdateFileName(Sjis(current_.subject));
    if (current_.info) PrintCheckChange(*current_.info);
    // A declined confirmation is recorded as cancelled and leaves confirmed_ false.
    if (!command_.yes && !Ask("このアップデートを登録しますか？")) {
      Record(kErrCancelled, 0, U(GetErrorText(kErrCancelled)));
      return false;
    }
    confirmed_ = true;
    return true;
  }

  uint32_t AppendUpdate(const std::string& path, bool overwrite) override {
    // Set before the request, so a failure box that follows is taken from the server's last error.
    appended_ = true;
    return road_.AppendUpdate(path, overwrite);
  }
  uint32_t RemoveUpdate(const std::string& apsys_name,
                        const std::string& file_name) override {
    // Each removal fills the current record. On success it is stored and reset, so the next
    // removal in the walk starts fresh; failures are stored by Record from ShowMessage.
    current_.subject = U(file_name);
    current_.system = U(apsys_name);
    appended_ = true;
    uint32_t result = road_.RemoveUpdate(apsys_name, file_name);
    if (result == 0) {
      human_ << "削除しました: " << U(file_name) << "\n";
      current_.done = true;
      results_.push_back(current_);
      current_ = {};
    }
    return result;
  }
  QString LastErrorMessage() override {
    return QString::fromStdString(U(road_.LastError().message));
  }

  // Every recorded outcome so far (failures and removals).
  std::vector<FlowResult>& results() { return results_; }

 private:
  // Prints at once and stores a copy, so a failure shows on standard error as it happens, even
  // under --json.
  void Record(uint32_t code, uint32_t extended, const std::string& utf8_message) {
    current_.code = code;
    current_.extended = extended;
    current_.message = utf8_message;
    PrintFailure(console_, code, extended, utf8_message);
    results_.push_back(current_);
    // A removal walk goes on with the next update under a fresh record.
    current_ = {};
  }
  bool Ask(const std::string& utf8_question) { return AskYes(console_, utf8_question); }
  std::string FileName() const {
    // Keeps the part after the last '/', e.g. "a/b/X.exe" gives "X.exe"; with no '/', npos + 1
    // wraps to 0 and the whole subject is kept.
    return current_.subject.substr(current_.subject.find_last_of('/') + 1);
  }
  static uint32_t CodeInBrackets(const std::string& text) {
    // Takes the digits between the last '[' and the last ']', e.g. "... [32]" gives 32. A missing
    // bracket or an empty pair gives 0, and strtoul stops at the first non-digit.
    size_t open = text.rfind('['), close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1)
      return 0;
    return static_cast<uint32_t>(
        std::strtoul(text.substr(open + 1, close - open - 1).c_str(), nullptr, 10));
  }

  // What registering the file would change in the check of its system.
  void PrintCheckChange(const utl::UpdateFileInfo& info) {
    monitor::MonitorData data;
    if (road_.Fetch(std::nullopt, &data) != 0) return;  // the registration will tell
    // An unknown system starts with no updates, so the preview shows what a first module would
    // change.
    monitor::MonitorApsysUpdates system{info.display_name, {}};
    for (const monitor::MonitorApsysUpdates& entry : data.apsys_updates) {
      if (cp932::EqualsNoCase(entry.name, info.display_name)) system = entry;
    }
    const std::string file = Sjis(FileName());
    const monitor::MonitorUpdate added{file, info.applicable_version,
                                       info.updated_version, info.notation,
                                       info.division};
    // Both reports get the new module in style, so before and after format versions alike and
    // their lines compare as text.
    std::vector<monitor::MonitorUpdate> style = system.updates;
    style.push_back(added);
    const SystemReport before =
        ReportOf(system.name, CheckModulesOf(system), style, data);
    const SystemReport after =
        ReportOf(system.name,
                 WithModule(CheckModulesOf(system),
                            {file, info.applicable_version, info.updated_version}),
                 style, data);
    // Only problem lines are compared. A line found only after registering is printed as a
    // warning, a line found only before as resolved, and identical text counts as the same
    // finding.
    const std::vector<std::string> old_lines = FindingLines(before, true);
    const std::vector<std::string> new_lines = FindingLines(after, true);
    const std::set<std::string> old_set(old_lines.begin(), old_lines.end());
    const std::set<std::string> new_set(new_lines.begin(), new_lines.end());
    for (const std::string& line : new_lines) {
      if (old_set.count(line) == 0) human_ << "警告: " << line << "\n";
    }
    for (const std::string& line : old_lines) {
      if (new_set.count(line) == 0) human_ << "解消: " << line << "\n";
    }
  }

  const Command& command_;
  UtlRoad& road_;
  Console& console_;
  std::ostream& human_;
  FlowResult current_;
  bool confirmed_ = false;
  bool appended_ = false;
  std::vector<FlowResult> results_;
};

Json FlowResultJson(const FlowResult& r, const char* done_key) {
  Json item = Json::Object();
  // With parsed file info, the system and versions come from it; otherwise the recorded system, or
  // null when none was known.
  if (r.info) {
    item.Set("system", Json::String(U(r.info->display_name)))
        .Set("applicable",
             VersionJson(r.info->applicable_version, r.info->notation, r.info->division))
        .Set("updated",
             VersionJson(r.info->updated_version, r.info->notation, r.info->division));
  } else {
    item.Set("system", r.system.empty() ? Json::Null() : Json::String(r.system));
  }
  item.Set(done_key, Json::Bool(r.done))
      .Set("error", r.done ? Json::Null() : ErrorJson(r.code, r.extended, r.message));
  return item;
}

int Add(const Command& command, UtlRoad& road, Console& console) {
  std::ostream& human = command.json ? console.err : console.out;
  ConsoleUpdateActions actions(command, road, console);
  std::vector<FlowResult> results;
  for (const std::string& path : command.paths) {
    actions.Begin(path);
    const std::string cp932_path = Sjis(path);
    // The monitor offers only existing files; here a path that names none is told.
    if (!platform::IsFile(cp932_path)) {
      FlowResult missing;
      missing.subject = path;
      missing.code = kErrFileNotFound;
      // The system error is read right after IsFile fails.
      missing.extended = platform::LastSystemError();
      missing.message = U(GetErrorText(kErrFileNotFound)) + "\n\nファイル：" + path;
      PrintFailure(console, missing.code, missing.extended, missing.message);
      results.push_back(missing);
      continue;
    }
    const QString qpath = QString::fromStdString(path);
    // AddUpdateFile runs only when the confirmation succeeded; a failure at either step is in
    // actions.results().
    const bool added = monitor::ConfirmUpdateFile(actions, qpath) &&
                       monitor::AddUpdateFile(actions, qpath);
    if (added) {
      human << "登録しました: " << path << "\n";
      // The success record is the current one, holding the system and file info set by
      // ConfirmUpdate.
      FlowResult done = actions.current();
      done.done = true;
      results.push_back(done);
    } else {
      // Failures are labelled with the path as given and moved here; clearing them keeps them from
      // showing again under the next path.
      for (FlowResult& failed : actions.results()) {
        failed.subject = path;
        results.push_back(failed);
      }
      actions.results().clear();
    }
  }
  if (command.json) {
    Json list = Json::Array();
    for (const FlowResult& r : results) {
      Json item = FlowResultJson(r, "added");
      Json entry = Json::Object();
      entry.Set("path", Json::String(r.subject));
      list.Push(std::move(entry.Set("result", std::move(item))));
    }
    Json json = Json::Object();
    json.Set("results", std::move(list));
    console.out << json.Dump();
  }
  // Any failed path, including a missing file, makes the exit status kExitFailed.
  return std::all_of(results.begin(), results.end(),
                     [](const FlowResult& r) { return r.done; })
             ? kExitDone
             : kExitFailed;
}

int Remove(const Command& command, UtlRoad& road, Console& console) {
  monitor::MonitorData data;
  if (road.Fetch(std::nullopt, &data) != 0) return Fail(console, road.LastError());
  // Starts from the name as typed; a listed system replaces it with the server's spelling and its
  // updates.
  monitor::SystemUpdates system{*command.system, {}};
  for (const monitor::MonitorApsysUpdates& entry : data.apsys_updates) {
    if (!cp932::EqualsNoCase(entry.name, *command.system)) continue;
    system.name = entry.name;
    for (const monitor::MonitorUpdate& update : entry.updates) {
      system.updates.push_back({update.file_name, update.applicable_version,
                                update.updated_version, update.notation,
                                update.division});
    }
  }
  ConsoleUpdateActions actions(command, road, console);
  // One empty record serves the whole walk; RemoveUpdate and Record renew it for each file.
  actions.Begin({});
  std::optional<size_t> index;
  // With --all, index stays empty and the whole list goes to DeleteUpdates.
  if (!command.all) {
    for (size_t i = 0; i < system.updates.size(); ++i) {
      // Case-insensitive in CP932; the last match wins.
      if (cp932::EqualsNoCase(system.updates[i].file_name, command.file)) index = i;
    }
    if (!index) {
      // Not listed (another tool removed it meanwhile): the server tells.
      system.updates = {{command.file, {}, {}, kDefaultNotation, kDefaultDivision}};
      index = 0;
    }
  }
  monitor::DeleteUpdates(actions, system, index);
  // Removals and failures in the order they happened; an empty list counts as done.
  const std::vector<FlowResult>& results = actions.results();
  if (command.json) {
    Json list = Json::Array();
    for (const FlowResult& r : results) {
      Json entry = FlowResultJson(r, "removed");
      list.Push(std::move(entry.Set("file", Json::String(r.subject))));
    }
    Json json = Json::Object();
    json.Set("results", std::move(list));
    console.out << json.Dump();
  }
  return std::all_of(results.begin(), results.end(),
                     [](const FlowResult& r) { return r.done; })
             ? kExitDone
             : kExitFailed;
}

// ---- server start | stop ----------------------------------------------------------

int Server(const Command& command, UtlRoad& road, Console& console) {
  bool done = false;
  std::optional<RoadError> error;
  if (command.verb == Verb::kServerStart) {
    done = road.ServerRun() == 0;
    if (!done) error = road.LastError();
  } else {
    // ServerTerminate waits up to wait_ms and gives only true or false, so its failure carries a
    // local message and code 0.
    done = road.ServerTerminate(command.wait_ms);
    if (!done) error = RoadError{0, 0, Sjis("Orvallineサーバーが停止しませんでした。")};
  }
  // Asked after the action in both cases, so the JSON reports the resulting state even on failure.
  const bool running = road.ServerIsRunning();
  if (command.json) {
    Json json = Json::Object();
    json.Set("running", Json::Bool(running))
        .Set("error", error ? ErrorJson(error->code, error->extended, U(error->message))
                            : Json::Null());
    console.out << json.Dump();
  } else if (done) {
    console.out << (command.verb == Verb::kServerStart
                        ? "Orvallineサーバーは起動しています。"
                        : "Orvallineサーバーは停止しています。")
                << "\n";
  }
  if (error) {
    // Code 0 marks the local stop message, which is printed without the bracketed codes.
    if (error->code == 0) {
      console.err << "orvallinectl: " << U(error->message) << "\n";
      return kExitFailed;
    }
    return Fail(console, *error);
  }
  return kExitDone;
}

// The key is read from the server's data folder: no request, so it also works while
// the server is stopped.
int ServerKey(Console& console) {
  const std::string data = DataDir(InstallKey::kServer);
  const std::string path = data + kServerPublicKeyFile;
  PublicKey key{};
  // An empty data folder means no server is installed here; this is checked before any file is
  // read.
  if (data.empty()) {
    PrintFailure(console, kErrBadEnvironment, 0,
                 "no server is installed on this computer (its data folder is not set)");
    return kExitFailed;
  }
  if (!ReadPublicKeyFile(path, &key)) {
    // The system error is read right after the read fails and goes into both the extended code and
    // the composed message.
    const uint32_t error = platform::LastSystemError();
    PrintFailure(console, kErrOpenFile, error,
                 U(ComposeErrorMessage(kErrOpenFile, error)) + " (" + U(path) + ")");
    return kExitFailed;
  }
  // The key is printed as hex text on one line.
  console.out << HexText(key) << "\n";
  return kExitDone;
}

}  // namespace

int RunCommand(const Command& command, UtlRoad* road, Console& console) {
  // help and server-key never touch the server, so they run without a road.
  if (command.verb == Verb::kHelp) {
    console.out << (command.help_topic.empty() ? GeneralUsage() + "\n"
                                               : VerbHelp(command.help_topic));
    return kExitDone;
  }
  if (command.verb == Verb::kServerKey) return ServerKey(console);
  // Every other verb sends requests, so a missing road ends with kExitFailed.
  if (road == nullptr) return kExitFailed;
  switch (command.verb) {
    case Verb::kStatus:
      return Status(command, *road, console);
    case Verb::kClients:
      return Clients(command, *road, console);
    case Verb::kUpdates:
      return Updates(command, *road, console);
    case Verb::kAdd:
      return Add(command, *road, console);
    case Verb::kRemove:
      return Remove(command, *road, console);
    case Verb::kCheck:
      return Check(command, *road, console);
    case Verb::kServerStart:
    case Verb::kServerStop:
      return Server(command, *road, console);
    // Listed so the switch covers every verb; both were handled above.
    case Verb::kHelp:
    case Verb::kServerKey:
      break;
  }
  return kExitFailed;
}

int RunOrvallinectl(const std::vector<std::string>& args, Console& console) {
  ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.command) {
    // The reason and the usage line both go to standard error, and the program ends before any
    // request.
    console.err << "orvallinectl: " << parsed.reason << "\n" << parsed.usage << "\n";
    return kExitUsage;
  }
  // The road library is loaded only for verbs that send requests, so help and server-key work
  // without it.
  if (parsed.command->verb == Verb::kHelp || parsed.command->verb == Verb::kServerKey)
    return RunCommand(*parsed.command, nullptr, console);
  std::string why;
  std::unique_ptr<UtlRoad> road = LoadLibraryRoad(&why);
  if (road == nullptr) {
    // The failure joins the module-load text, the loader's own explanation and the system error.
    PrintFailure(console, kErrLoadModule, platform::LastSystemError(),
                 U(GetErrorText(kErrLoadModule)) + " " + why);
    return kExitFailed;
  }
  return RunCommand(*parsed.command, road.get(), console);
}

}  // namespace orv::ctl
