#include "tools/ctl/ctl_verbs.h"

#include <algorithm>
#include <set>

#include "common/error_messages.h"
#include "common/file_utils.h"
#include "platform/computer_name.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "tools/ctl/range_check.h"
#include "tools/ctl/shared_views.h"
#include "tools/ctl/text_output.h"
#include "utl/update_file_name.h"

namespace orv::ctl {
namespace {

constexpr uint32_t kCodeCancelled = 1;
constexpr uint32_t kCodeFileNotFound = 1003;
constexpr uint32_t kCodeCopyFailed = 1011;
constexpr uint32_t kCodeAlreadyRegistered = 7001;
constexpr uint32_t kCodeNotUpdateFile = 9012;
constexpr uint32_t kErrorFileNameTooLong = 206;

// UTF-8 of a CP932 literal's meaning: the sources hold UTF-8 already.
std::string U(std::string_view cp932) { return Utf8Of(cp932); }
std::string Sjis(std::string_view utf8) { return cp932::FromUtf8(utf8); }

std::string Version(const VersionNumber& v, int notation, int division) {
  std::string text = FormatVersion(v, notation, division);
  return text.empty() ? FormatVersion(v, 3, 4) : text;
}

// The "Ver." form of a text with "%s" replaced (CP932 formats from the monitor).
std::string Fill(std::string format, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    size_t at = format.find("%s");
    if (at == std::string::npos) break;
    format.replace(at, 2, value);
  }
  return format;
}

void PrintFailure(Console& console, uint32_t code, uint32_t extended,
                  const std::string& utf8_message) {
  console.err << "orvallinectl: ";
  if (!utf8_message.empty()) console.err << utf8_message << " ";
  console.err << "(code " << code << ", extended " << extended << ")\n";
}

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

Json VersionJson(const VersionNumber& v, int notation, int division) {
  Json json = Json::Object();
  json.Set("text", Json::String(Version(v, notation, division)))
      .Set("high", Json::Number(v.versionHigh))
      .Set("low", Json::Number(v.versionLow));
  return json;
}

bool AskYes(Console& console, const std::string& utf8_question) {
  console.err << utf8_question << " [y/N] " << std::flush;
  std::optional<std::string> line = console.read_line();
  if (!line) {
    console.err << "\n";
    return false;
  }
  std::string answer = *line;
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' '))
    answer.pop_back();
  return answer == "y" || answer == "yes";
}

// ---- status -----------------------------------------------------------------------

int Status(const Command& command, UtlRoad& road, Console& console) {
  const std::string computer =
      command.server ? *command.server : platform::ComputerName();
  VersionNumber version;
  uint32_t result = road.ServerVersion(command.server, &version);
  std::optional<RoadError> failure;
  if (result != 0) failure = road.LastError();
  const bool running = command.server ? result == 0 : road.ServerIsRunning();
  std::vector<Client> clients;
  if (!failure && road.Clients(command.server, &clients) != 0) failure = road.LastError();
  const Uniformity uniformity = FindUniformity(clients);
  const std::string version_text = failure ? "-------" : Version(version, 3, 4);

  if (command.json) {
    Json json = Json::Object();
    json.Set("computer", Json::String(U(computer)))
        .Set("running", Json::Bool(running))
        .Set("version", failure ? Json::Null() : VersionJson(version, 3, 4))
        .Set("clients", Json::Number(clients.size()));
    Json line = Json::Object();
    line.Set("state",
             Json::String(uniformity.kind == Uniformity::Kind::kNoClients ? "no-clients"
                          : uniformity.kind == Uniformity::Kind::kUniform ? "uniform"
                                                                          : "differs"))
        .Set("system", uniformity.kind == Uniformity::Kind::kDiffers
                           ? Json::String(U(uniformity.system))
                           : Json::Null())
        .Set("text", Json::String(U(uniformity.text)));
    json.Set("uniformity", std::move(line));
    json.Set("error",
             failure ? ErrorJson(failure->code, failure->extended, U(failure->message))
                     : Json::Null());
    console.out << json.Dump();
  } else {
    TextTable table;
    table.AddRow({"コンピュータ名", U(computer)});
    table.AddRow({"バージョン", version_text});
    table.AddRow({"状態", running ? "起動中" : "停止中"});
    table.AddRow({"接続中クライアント数", std::to_string(clients.size())});
    table.AddRow({"システムバージョン", failure ? "-------" : U(uniformity.text)});
    console.out << table.Render();
  }
  if (failure) return Fail(console, *failure);
  return kExitDone;
}

// ---- clients ----------------------------------------------------------------------

int Clients(const Command& command, UtlRoad& road, Console& console) {
  std::vector<Client> clients;
  if (road.Clients(command.server, &clients) != 0) return Fail(console, road.LastError());
  VersionTableText unsorted = BuildClientTable(clients, std::nullopt, false);
  std::optional<int> sort_column;
  if (command.sort) {
    const std::string& wanted = *command.sort;
    if (!wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos &&
        wanted.size() < 6) {
      sort_column = std::stoi(wanted);
    } else {
      for (size_t c = 0; c < unsorted.columns.size(); ++c) {
        if (cp932::EqualsNoCase(unsorted.columns[c], Sjis(wanted)))
          sort_column = static_cast<int>(c);
      }
    }
    if (!sort_column || static_cast<size_t>(*sort_column) >= unsorted.columns.size()) {
      console.err << "orvallinectl: no column \"" << wanted << "\" to sort by\n"
                  << "usage: "
                  << VerbHelp("clients").substr(7, VerbHelp("clients").find('\n') - 7)
                  << "\n";
      return kExitUsage;
    }
  }
  VersionTableText table = BuildClientTable(clients, sort_column, command.descending);

  if (command.json) {
    Json systems = Json::Array();
    for (size_t c = 1; c < table.columns.size(); ++c)
      systems.Push(Json::String(U(table.columns[c])));
    Json rows = Json::Array();
    for (const auto& row : table.rows) {
      const Client* client = nullptr;
      for (const Client& candidate : clients) {
        if (candidate.name == row[0]) client = &candidate;
      }
      Json entry = Json::Object();
      entry.Set("name", Json::String(U(row[0])));
      Json versions = Json::Array();
      if (client != nullptr) {
        for (const ClientSystem& system : client->systems) {
          Json item = Json::Object();
          item.Set("system", Json::String(U(system.name)))
              .Set("version",
                   VersionJson(system.version, system.notation, system.division))
              .Set("notation", Json::Number(system.notation))
              .Set("division", Json::Number(system.division));
          versions.Push(std::move(item));
        }
      }
      entry.Set("systems", std::move(versions));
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
  for (const auto& row : table.rows) {
    std::vector<std::string> cells;
    for (const std::string& cell : row) cells.push_back(U(cell));
    text.AddRow(cells);
  }
  console.out << text.Render();
  return kExitDone;
}

// ---- updates ----------------------------------------------------------------------

std::vector<StoreSystem> Selected(std::vector<StoreSystem> store,
                                  const std::optional<std::string>& system) {
  if (!system) return store;
  std::vector<StoreSystem> selected;
  for (StoreSystem& entry : store) {
    if (cp932::EqualsNoCase(entry.name, *system)) selected.push_back(std::move(entry));
  }
  return selected;
}

int Updates(const Command& command, UtlRoad& road, Console& console) {
  std::vector<StoreSystem> store;
  if (road.Store(&store) != 0) return Fail(console, road.LastError());
  store = Selected(std::move(store), command.system);
  if (command.json) {
    Json systems = Json::Array();
    for (const StoreSystem& system : store) {
      Json modules = Json::Array();
      for (const StoreModule& module : system.modules) {
        Json item = Json::Object();
        item.Set("file", Json::String(U(module.file)))
            .Set("applicable",
                 VersionJson(module.applicable, module.notation, module.division))
            .Set("updated", VersionJson(module.updated, module.notation, module.division))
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
  table.AddRow({"アプリケーションシステム名", "ファイル", "適用可能バージョン",
                "アップデート後バージョン", "表記", "区分"});
  for (const StoreSystem& system : store) {
    for (const StoreModule& module : system.modules) {
      table.AddRow({U(system.name), U(module.file),
                    Version(module.applicable, module.notation, module.division),
                    Version(module.updated, module.notation, module.division),
                    std::to_string(module.notation), std::to_string(module.division)});
    }
  }
  console.out << table.Render();
  return kExitDone;
}

// ---- check ------------------------------------------------------------------------

struct SystemReport {
  std::string name;  // CP932
  int notation = 3;
  int division = 4;
  size_t module_count = 0;
  SystemCheck check;
};

std::vector<CheckModule> CheckModulesOf(const StoreSystem& system) {
  std::vector<CheckModule> modules;
  for (const StoreModule& module : system.modules)
    modules.push_back({module.file, module.applicable, module.updated});
  return modules;
}

std::vector<CheckWorkstation> WorkstationsOf(const std::vector<Client>& clients,
                                             const std::string& system) {
  std::vector<CheckWorkstation> workstations;
  for (const Client& client : clients) {
    for (const ClientSystem& entry : client.systems) {
      if (cp932::EqualsNoCase(entry.name, system))
        workstations.push_back({client.name, entry.version});
    }
  }
  return workstations;
}

SystemReport ReportOf(const StoreSystem& system, std::vector<CheckModule> modules,
                      const std::vector<Client>& clients) {
  SystemReport report;
  report.name = system.name;
  report.module_count = modules.size();
  report.check = CheckSystem(modules, WorkstationsOf(clients, system.name));
  // Versions are shown in the style of the module that leads to the newest version.
  for (const StoreModule& module : system.modules) {
    if (module.updated == report.check.newest) {
      report.notation = module.notation;
      report.division = module.division;
    }
  }
  return report;
}

// The findings of one system as lines for people (UTF-8), workstations first.
std::vector<std::string> FindingLines(const SystemReport& report, bool problems_only) {
  auto v = [&](const VersionNumber& version) {
    return Version(version, report.notation, report.division);
  };
  std::vector<std::string> lines;
  for (const WorkstationFinding& ws : report.check.workstations) {
    std::string line = U(ws.name) + " " + v(ws.version) + ": ";
    switch (ws.state) {
      case WorkstationState::kCurrent:
        if (problems_only) continue;
        line += "最新バージョンです";
        break;
      case WorkstationState::kReaches:
        if (problems_only && !ws.too_long) continue;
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
    lines.push_back("ワークステーション " + line);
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
  static const char* kStates[] = {"current", "reaches", "stops-short", "stranded"};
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
        .Set("shadowed", Json::String(U(overlap.second)))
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
  std::vector<StoreSystem> store;
  if (road.Store(&store) != 0) return Fail(console, road.LastError());
  std::vector<Client> clients;
  if (road.Clients(std::nullopt, &clients) != 0) return Fail(console, road.LastError());
  store = Selected(std::move(store), command.system);
  if (command.system && store.empty()) store.push_back({*command.system, {}});

  std::vector<SystemReport> reports;
  for (const StoreSystem& system : store)
    reports.push_back(ReportOf(system, CheckModulesOf(system), clients));

  if (command.json) {
    Json systems = Json::Array();
    for (const SystemReport& report : reports) systems.Push(ReportJson(report));
    Json json = Json::Object();
    json.Set("maxChainModules", Json::Number(kMaxChainModules))
        .Set("systems", std::move(systems));
    console.out << json.Dump();
    return kExitDone;
  }
  if (reports.empty()) console.out << U(GetErrorText(7004)) << "\n";
  for (const SystemReport& report : reports) {
    console.out << U(report.name) << "  最新バージョン "
                << Version(report.check.newest, report.notation, report.division)
                << "  モジュール " << report.module_count << "\n";
    if (report.module_count == 0) console.out << "  " << U(GetErrorText(7004)) << "\n";
    for (const std::string& line : FindingLines(report, false))
      console.out << "  " << line << "\n";
    if (report.module_count > 0 && !report.check.HasProblems())
      console.out << "  問題はありません\n";
  }
  return kExitDone;
}

// ---- add --------------------------------------------------------------------------

// What registering `info` would change in the check of its system (lines to warn).
void PrintCheckChange(UtlRoad& road, const utl::UpdateFileInfo& info,
                      const std::string& file, Console& console, std::ostream& human) {
  std::vector<StoreSystem> store;
  std::vector<Client> clients;
  if (road.Store(&store) != 0 || road.Clients(std::nullopt, &clients) != 0) return;
  StoreSystem system{info.display_name, {}};
  for (const StoreSystem& entry : store) {
    if (cp932::EqualsNoCase(entry.name, info.display_name)) system = entry;
  }
  StoreModule added{file, info.applicable_version, info.updated_version, info.notation,
                    info.division};
  SystemReport before = ReportOf(system, CheckModulesOf(system), clients);
  StoreSystem after_system = system;
  after_system.modules.push_back(added);
  SystemReport after =
      ReportOf(after_system,
               WithModule(CheckModulesOf(system),
                          {file, info.applicable_version, info.updated_version}),
               clients);
  after.notation = before.module_count > 0 ? before.notation : info.notation;
  after.division = before.module_count > 0 ? before.division : info.division;
  std::vector<std::string> old_lines = FindingLines(before, true);
  std::vector<std::string> new_lines = FindingLines(after, true);
  std::set<std::string> old_set(old_lines.begin(), old_lines.end());
  std::set<std::string> new_set(new_lines.begin(), new_lines.end());
  for (const std::string& line : new_lines) {
    if (old_set.count(line) == 0) human << "警告: " << line << "\n";
  }
  for (const std::string& line : old_lines) {
    if (new_set.count(line) == 0) human << "解消: " << line << "\n";
  }
}

struct AddResult {
  std::string path;
  std::optional<utl::UpdateFileInfo> info;
  uint32_t code = 0;
  uint32_t extended = 0;
  std::string message;  // UTF-8
};

AddResult AddOne(const Command& command, const std::string& path, UtlRoad& road,
                 Console& console) {
  std::ostream& human = command.json ? console.err : console.out;
  AddResult result;
  result.path = path;
  const std::string cp932_path = Sjis(path);
  const std::string file = cp932::PlainFileName(cp932_path).value_or(cp932_path);
  auto fail = [&](uint32_t code, uint32_t extended, const std::string& message) {
    result.code = code;
    result.extended = extended;
    result.message = message;
    console.err << "orvallinectl: " << message << " (code " << code << ", extended "
                << extended << ")\n";
    return result;
  };

  if (!platform::IsFile(cp932_path))
    return fail(kCodeFileNotFound, platform::LastSystemError(),
                U(GetErrorText(kCodeFileNotFound)) + "\n\nファイル：" + path);
  result.info = utl::ParseUpdateFileName(cp932_path);
  if (!result.info)
    return fail(kCodeNotUpdateFile, 0,
                U(GetErrorText(kCodeNotUpdateFile)) + "\n\nファイル：" + U(file));
  const utl::UpdateFileInfo& info = *result.info;

  human << "アップデート内容確認\n";
  TextTable table;
  table.AddRow({"  ファイル", path});
  table.AddRow({"  アプリケーションシステム名", U(info.display_name)});
  table.AddRow({"  適用可能バージョン",
                Version(info.applicable_version, info.notation, info.division)});
  table.AddRow({"  アップデート後バージョン",
                Version(info.updated_version, info.notation, info.division)});
  human << table.Render();
  PrintCheckChange(road, info, file, console, human);
  if (!command.yes && !AskYes(console, "このアップデートを登録しますか？"))
    return fail(kCodeCancelled, 0, U(GetErrorText(kCodeCancelled)));

  // The server reads the module from a copy in this computer's temporary folder.
  const std::string work = platform::TempFolder() + file;
  if (platform::TempFolder().empty() || work.size() > kFileNameField - 1)
    return fail(kCodeCopyFailed, kErrorFileNameTooLong,
                U(Fill(Sjis("ファイルのコピーに失敗しました。[%s]"),
                       {std::to_string(kErrorFileNameTooLong)})));
  if (!DeleteFileRetry(work) || !CopyFileRetry(cp932_path, work, false)) {
    uint32_t error = platform::LastSystemError();
    DeleteFileRetry(work, 1, 0);
    return fail(
        kCodeCopyFailed, error,
        U(Fill(Sjis("ファイルのコピーに失敗しました。[%s]"), {std::to_string(error)})));
  }
  uint32_t code = road.AppendUpdate(work, false);
  if (code == kCodeAlreadyRegistered) {
    bool overwrite = command.overwrite;
    if (!overwrite && !command.yes) {
      overwrite = AskYes(
          console,
          U(Fill(Sjis("アップデート後のバージョンが同一のアップデートが既に登録されて"
                      "います。\n上書きしてもよろしいですか？\n\nファイル：%s"),
                 {file})));
      if (!overwrite) {
        DeleteFileRetry(work);
        return fail(kCodeCancelled, 0, U(GetErrorText(kCodeCancelled)));
      }
    }
    if (overwrite) code = road.AppendUpdate(work, true);
  }
  RoadError error = road.LastError();
  DeleteFileRetry(work);
  if (code != 0)
    return fail(error.code, error.extended,
                U(Fill(Sjis("アップデートの登録に失敗しました。「%s」\n\n%s"),
                       {file, error.message})));
  human << "登録しました: " << U(file) << "\n";
  return result;
}

int Add(const Command& command, UtlRoad& road, Console& console) {
  std::vector<AddResult> results;
  for (const std::string& path : command.paths)
    results.push_back(AddOne(command, path, road, console));
  bool all_done = std::all_of(results.begin(), results.end(),
                              [](const AddResult& r) { return r.code == 0; });
  if (command.json) {
    Json list = Json::Array();
    for (const AddResult& r : results) {
      Json item = Json::Object();
      item.Set("path", Json::String(r.path));
      if (r.info) {
        item.Set("system", Json::String(U(r.info->display_name)))
            .Set("applicable", VersionJson(r.info->applicable_version, r.info->notation,
                                           r.info->division))
            .Set("updated", VersionJson(r.info->updated_version, r.info->notation,
                                        r.info->division));
      } else {
        item.Set("system", Json::Null())
            .Set("applicable", Json::Null())
            .Set("updated", Json::Null());
      }
      item.Set("added", Json::Bool(r.code == 0))
          .Set("error",
               r.code == 0 ? Json::Null() : ErrorJson(r.code, r.extended, r.message));
      list.Push(std::move(item));
    }
    Json json = Json::Object();
    json.Set("results", std::move(list));
    console.out << json.Dump();
  }
  return all_done ? kExitDone : kExitFailed;
}

// ---- remove -----------------------------------------------------------------------

int Remove(const Command& command, UtlRoad& road, Console& console) {
  std::ostream& human = command.json ? console.err : console.out;
  std::vector<StoreSystem> store;
  if (road.Store(&store) != 0) return Fail(console, road.LastError());
  StoreSystem system{*command.system, {}};
  for (const StoreSystem& entry : store) {
    if (cp932::EqualsNoCase(entry.name, *command.system)) system = entry;
  }
  std::vector<StoreModule> targets;
  std::string question;
  if (command.all) {
    targets = system.modules;
    question = Fill(
        Sjis("「%s」の全てのアップデートを削除します。\n削除したアップデートは"
             "復帰することはできません。\n\nアップデートを削除してもよろしいですか？"),
        {system.name});
  } else {
    StoreModule target{command.file, {}, {}, 3, 4};
    std::string shown = command.file;
    for (const StoreModule& module : system.modules) {
      if (cp932::EqualsNoCase(module.file, command.file)) {
        target = module;
        shown = "Ver." + Version(module.updated, module.notation, module.division);
      }
    }
    targets.push_back(target);
    question = Fill(
        Sjis("「%s」のアップデート「%s」を削除します。\n削除したアップデートは"
             "復帰することはできません。\n\nアップデートを削除してもよろしいですか？"),
        {system.name, shown});
  }
  if (!command.yes && !AskYes(console, U(question))) {
    PrintFailure(console, kCodeCancelled, 0, U(GetErrorText(kCodeCancelled)));
    return kExitFailed;
  }
  Json list = Json::Array();
  bool all_done = true;
  for (const StoreModule& module : targets) {
    uint32_t code = road.RemoveUpdate(system.name, module.file);
    Json item = Json::Object();
    item.Set("system", Json::String(U(system.name)))
        .Set("file", Json::String(U(module.file)));
    if (code == 0) {
      human << "削除しました: " << U(module.file) << "\n";
      item.Set("removed", Json::Bool(true)).Set("error", Json::Null());
    } else {
      all_done = false;
      RoadError error = road.LastError();
      std::string message =
          command.all ? U(Fill(Sjis("アップデートの削除に失敗しました。「%s」\n\n%s"),
                               {module.file, error.message}))
                      : U(Fill(Sjis("アップデートの削除に失敗しました。\n\n%s"),
                               {error.message}));
      PrintFailure(console, error.code, error.extended, message);
      item.Set("removed", Json::Bool(false))
          .Set("error", ErrorJson(error.code, error.extended, message));
    }
    list.Push(std::move(item));
  }
  if (command.json) {
    Json json = Json::Object();
    json.Set("results", std::move(list));
    console.out << json.Dump();
  }
  return all_done ? kExitDone : kExitFailed;
}

// ---- server start | stop ----------------------------------------------------------

int Server(const Command& command, UtlRoad& road, Console& console) {
  bool done = false;
  std::optional<RoadError> error;
  if (command.verb == Verb::kServerStart) {
    done = road.ServerRun() == 0;
    if (!done) error = road.LastError();
  } else {
    done = road.ServerTerminate(command.wait_ms);
    if (!done) error = RoadError{0, 0, Sjis("Orvallineサーバーが停止しませんでした。")};
  }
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
    if (error->code == 0) {
      console.err << "orvallinectl: " << U(error->message) << "\n";
      return kExitFailed;
    }
    return Fail(console, *error);
  }
  return kExitDone;
}

}  // namespace

int RunCommand(const Command& command, UtlRoad* road, Console& console) {
  if (command.verb == Verb::kHelp) {
    console.out << (command.help_topic.empty() ? GeneralUsage() + "\n"
                                               : VerbHelp(command.help_topic));
    return kExitDone;
  }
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
    case Verb::kHelp:
      break;
  }
  return kExitFailed;
}

int RunOrvallinectl(const std::vector<std::string>& args, Console& console) {
  ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.command) {
    console.err << "orvallinectl: " << parsed.reason << "\n" << parsed.usage << "\n";
    return kExitUsage;
  }
  if (parsed.command->verb == Verb::kHelp)
    return RunCommand(*parsed.command, nullptr, console);
  std::string why;
  std::unique_ptr<UtlRoad> road = LoadLibraryRoad({}, &why);
  if (road == nullptr) {
    PrintFailure(console, 1002, platform::LastSystemError(),
                 U(GetErrorText(1002)) + " " + why);
    return kExitFailed;
  }
  return RunCommand(*parsed.command, road.get(), console);
}

}  // namespace orv::ctl
