/*
 * Turns orvallinectl argument lists into a Command, and builds usage and help text from one verb
 * table. ParseCommandLine first sorts the arguments into positionals, valued options and flags,
 * with "--" ending the options. It then takes the verb from the first positional and answers help
 * requests early. Next it checks that each option belongs to the verb, converts names to CP932 and
 * checks their field sizes. Last come each verb's own positionals. Every failure returns a reason
 * plus the verb's usage line, or the usage of all verbs when no verb is known yet.
 */
#include "tools/ctl/ctl_command.h"

#include <algorithm>
#include <map>

#include "platform/cp932.h"

namespace orv::ctl {
namespace {

// One table row: the exact name matched against the first positional, the one-line usage, and the
// help lines that VerbHelp prints.
struct VerbSpec {
  const char* name;
  const char* usage;
  const char* help;
};

// GeneralUsage lists the verbs in this order, and only names in this table are accepted as verbs.
const VerbSpec kVerbs[] = {
    {"status", "orvallinectl status [--server NAME] [--json]",
     "  Server computer, version, whether it runs, connected workstations and\n"
     "  whether they all run the same version of every application system.\n"
     "  --server NAME  read the server on computer NAME (default: this computer)\n"},
    {"clients",
     "orvallinectl clients [--server NAME] [--sort COLUMN [--descending]] [--json]",
     "  One row per connected workstation with the version of each application\n"
     "  system, in the server's order or sorted by a column (natural order).\n"
     "  --server NAME  read the server on computer NAME (default: this computer)\n"
     "  --sort COLUMN  a column title or number (0 is the workstation name)\n"
     "  --descending   sort from the highest value down\n"},
    {"updates", "orvallinectl updates [SYSTEM] [--json]",
     "  The update modules of the server on this computer, by application system:\n"
     "  file, applicable version, version after update, notation and division.\n"},
    {"add", "orvallinectl add PATH... [--overwrite] [--yes] [--json]",
     "  Registers update programs with the server on this computer. Each file name\n"
     "  names its system and versions (PALVEX3400UP3300.exe). Shows the update and\n"
     "  what it changes in the version-range check, then asks before it registers.\n"
     "  --overwrite  replace a registered update with the same version after update\n"
     "  --yes        do not ask; register\n"},
    {"remove",
     "orvallinectl remove SYSTEM FILE [--yes] | orvallinectl remove SYSTEM --all [--yes]",
     "  Deletes one update module, or all modules of a system, from the server on\n"
     "  this computer. Asks first.\n"
     "  --all  every module of SYSTEM\n"
     "  --yes  do not ask; delete\n"},
    {"check", "orvallinectl check [SYSTEM] [--json]",
     "  The version-range check of the update chains: which workstations reach the\n"
     "  newest version, which are stranded, gaps and overlaps between the modules'\n"
     "  ranges, modules that never apply, chains longer than one download carries.\n"},
    {"server", "orvallinectl server start | orvallinectl server stop [--wait MS]",
     "  Starts or stops the server on this computer.\n"
     "  --wait MS  how long stop waits for the server to end (default 30000)\n"},
    {"server-key", "orvallinectl server-key",
     "  Prints the public key of the server on this computer (64 hexadecimal digits).\n"
     "  Workstations trust downloads signed with it; pin it on a workstation with\n"
     "  orvalline-setup server-key FILE.\n"},
    {"help", "orvallinectl help [VERB] | orvallinectl VERB --help",
     "  Shows the usage of every verb or the help of one.\n"},
};

// Linear, case-sensitive search. It returns null for unknown names, including the empty string
// that callers pass when no positional has been seen yet.
const VerbSpec* FindVerb(const std::string& name) {
  for (const VerbSpec& spec : kVerbs) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// The returned outcome carries a default Command. Callers read only reason and usage, and usage
// falls back to every verb's line when the verb is unknown.
ParseOutcome Bad(std::string reason, const VerbSpec* verb) {
  ParseOutcome outcome;
  outcome.reason = std::move(reason);
  outcome.usage = verb != nullptr ? std::string("usage: ") + verb->usage : GeneralUsage();
  return outcome;
}

// Converts a name to CP932 and checks that it fits `field` bytes with its NUL.
bool ToField(const std::string& utf8, size_t field, const char* what, std::string* cp932,
             std::string* reason) {
  if (utf8.empty()) {
    *reason = std::string(what) + " is empty";
    return false;
  }
  if (!cp932::FromUtf8(utf8, cp932)) {
    *reason =
        std::string(what) + " \"" + utf8 + "\" has characters that Shift-JIS cannot hold";
    return false;
  }
  // The field size counts the NUL, so a 32-byte field holds at most 31 bytes. With SIZE_MAX, as
  // used for paths, this limit never triggers.
  if (cp932->size() > field - 1) {
    *reason = std::string(what) + " \"" + utf8 + "\" is longer than " +
              std::to_string(field - 1) + " bytes in Shift-JIS";
    return false;
  }
  return true;
}

// Accepts only 1 to 10 decimal digits, with no sign or spaces. Ten digits can exceed 32 bits, so
// the number is built in 64 bits: "4294967295" passes and "4294967296" fails.
bool ParseMilliseconds(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

// One indented line per verb under "usage:", in table order.
std::string GeneralUsage() {
  std::string usage = "usage:";
  for (const VerbSpec& spec : kVerbs) usage += std::string("\n  ") + spec.usage;
  return usage;
}

// Returns an empty string for an unknown verb, which callers can tell apart from real help text.
std::string VerbHelp(const std::string& verb) {
  const VerbSpec* spec = FindVerb(verb);
  if (spec == nullptr) return {};
  return std::string("usage: ") + spec->usage + "\n\n" + spec->help;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  // Options that take a value, and the verbs that accept each option.
  static const std::map<std::string, std::vector<std::string>> kValued = {
      {"--server", {"status", "clients"}},
      {"--sort", {"clients"}},
      {"--wait", {"server"}},
  };
  // Flags take no value. "--help" lists no verbs because it returns before the per-verb option
  // check.
  static const std::map<std::string, std::vector<std::string>> kFlags = {
      {"--json", {"status", "clients", "updates", "add", "remove", "check", "server"}},
      {"--overwrite", {"add"}},
      {"--yes", {"add", "remove"}},
      {"--all", {"remove"}},
      {"--descending", {"clients"}},
      {"--help", {}},
  };

  Command command;
  std::vector<std::string> positionals;
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  // Once set by "--", every later argument is positional, even one that starts with "-".
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words not starting with "-", a lone "-", and any argument shorter than two characters are
    // positionals.
    if (options_end || arg.size() < 2 || arg[0] != '-' || arg == "-") {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only long options split at "=": "--wait=500" gives "--wait" and "500". "-x=1" keeps its
    // whole text as the name and is then reported as unknown.
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // "-h" is the only short option, and it is rewritten so that it counts as "--help" everywhere
    // below.
    if (name == "-h") name = "--help";
    // Without "=", the next argument is taken as the value even if it starts with "-", so
    // "--server --json" sets the server name to "--json".
    if (kValued.count(name) != 0) {
      if (!inline_value) {
        if (i + 1 >= args.size())
          return Bad("option " + name + " needs a value",
                     FindVerb(positionals.empty() ? "" : positionals[0]));
        inline_value = args[++i];
      }
      // A valued option given twice is rejected rather than letting the last value win.
      if (values.count(name) != 0)
        return Bad("option " + name + " is given twice",
                   FindVerb(positionals.empty() ? "" : positionals[0]));
      values[name] = *inline_value;
    } else if (kFlags.count(name) != 0 && !inline_value) {
      flags.push_back(name);
    } else {
      // Errors in this loop name the verb seen so far. An option placed before the verb therefore
      // gets the general usage.
      return Bad("unknown option " + arg,
                 FindVerb(positionals.empty() ? "" : positionals[0]));
    }
  }

  const bool wants_help = std::find(flags.begin(), flags.end(), "--help") != flags.end();
  // A bare "--help" or "-h" with no verb asks for general help with no topic.
  if (positionals.empty()) {
    if (wants_help) {
      command.verb = Verb::kHelp;
      return {command, {}, {}};
    }
    return Bad("no verb given", nullptr);
  }
  // A copy, because the verb is erased from positionals below.
  const std::string verb_name = positionals[0];
  const VerbSpec* verb = FindVerb(verb_name);
  if (verb == nullptr) return Bad("unknown verb \"" + verb_name + "\"", nullptr);
  // From here on, positionals holds only the verb's own arguments.
  positionals.erase(positionals.begin());
  // Help wins over every later check. For example, "add --help --server X" returns help for add
  // without rejecting --server.
  if (wants_help || verb_name == "help") {
    command.verb = Verb::kHelp;
    if (verb_name == "help") {
      if (positionals.size() > 1) return Bad("help takes at most one verb", verb);
      if (!positionals.empty()) {
        if (FindVerb(positionals[0]) == nullptr)
          return Bad("unknown verb \"" + positionals[0] + "\"", verb);
        command.help_topic = positionals[0];
      }
    } else {
      command.help_topic = verb_name;
    }
    return {command, {}, {}};
  }

  // Option ownership is checked only now, once the verb is known. For example, "updates --sort 1"
  // fails here.
  for (const auto& [name, value] : values) {
    const auto& verbs = kValued.at(name);
    if (std::find(verbs.begin(), verbs.end(), verb_name) == verbs.end())
      return Bad(verb_name + " does not take " + name, verb);
  }
  for (const std::string& flag : flags) {
    const auto& verbs = kFlags.at(flag);
    if (std::find(verbs.begin(), verbs.end(), verb_name) == verbs.end())
      return Bad(verb_name + " does not take " + flag, verb);
    if (flag == "--json") command.json = true;
    if (flag == "--overwrite") command.overwrite = true;
    if (flag == "--yes") command.yes = true;
    if (flag == "--all") command.all = true;
    if (flag == "--descending") command.descending = true;
  }

  // Shared by ToField and take_system. It holds the message of whichever check failed last.
  std::string reason;
  if (values.count("--server") != 0) {
    std::string name;
    // The server name is stored in CP932, not as typed.
    if (!ToField(values["--server"], kServerNameField, "server name", &name, &reason))
      return Bad(reason, verb);
    command.server = name;
  }
  if (values.count("--sort") != 0) command.sort = values["--sort"];
  // "--descending" is meaningless without a column, so it is rejected unless "--sort" is also
  // given.
  if (command.descending && !command.sort) return Bad("--descending needs --sort", verb);
  // Only "server" accepts --wait. "server start" still rejects it further down.
  if (values.count("--wait") != 0 &&
      !ParseMilliseconds(values["--wait"], &command.wait_ms))
    return Bad("--wait needs a number of milliseconds, not \"" + values["--wait"] + "\"",
               verb);

  // Converts a system name to CP932 within the system-name field. On failure it leaves the message
  // in reason.
  auto take_system = [&](const std::string& utf8) {
    std::string name;
    if (!ToField(utf8, kApsysNameField, "system name", &name, &reason)) return false;
    command.system = name;
    return true;
  };

  if (verb_name == "status" || verb_name == "clients") {
    command.verb = verb_name == "status" ? Verb::kStatus : Verb::kClients;
    if (!positionals.empty())
      return Bad("unexpected argument \"" + positionals[0] + "\"", verb);
  } else if (verb_name == "updates" || verb_name == "check") {
    command.verb = verb_name == "updates" ? Verb::kUpdates : Verb::kCheck;
    if (positionals.size() > 1)
      return Bad("unexpected argument \"" + positionals[1] + "\"", verb);
    // SYSTEM is optional for these verbs. With none, command.system stays unset.
    if (positionals.size() == 1 && !take_system(positionals[0])) return Bad(reason, verb);
  } else if (verb_name == "add") {
    command.verb = Verb::kAdd;
    if (positionals.empty()) return Bad("add needs at least one PATH", verb);
    for (const std::string& path : positionals) {
      std::string cp932_path;
      // SIZE_MAX skips the length check for the whole path, so only emptiness and Shift-JIS
      // conversion apply here. The length limit applies to the file-name part below.
      if (!ToField(path, SIZE_MAX, "path", &cp932_path, &reason))
        return Bad(reason, verb);
      std::optional<std::string> name = cp932::PlainFileName(cp932_path);
      if (!name) return Bad("path \"" + path + "\" names no file", verb);
      // The file name has no NUL yet, so a name of exactly kFileNameField - 1 bytes still fits.
      if (name->size() > kFileNameField - 1)
        return Bad("file name of \"" + path + "\" is longer than " +
                       std::to_string(kFileNameField - 1) + " bytes in Shift-JIS",
                   verb);
      // The path is stored as typed (UTF-8). The CP932 form served only for these checks.
      command.paths.push_back(path);
    }
  } else if (verb_name == "remove") {
    command.verb = Verb::kRemove;
    if (positionals.empty()) return Bad("remove needs SYSTEM", verb);
    if (!take_system(positionals[0])) return Bad(reason, verb);
    // "--all" and FILE exclude each other: exactly one of them must be given.
    if (command.all) {
      if (positionals.size() > 1)
        return Bad("remove --all takes no FILE (\"" + positionals[1] + "\")", verb);
    } else {
      if (positionals.size() < 2) return Bad("remove needs FILE or --all", verb);
      if (positionals.size() > 2)
        return Bad("unexpected argument \"" + positionals[2] + "\"", verb);
      // The file name is stored in CP932, and the plain-name test runs on that converted form.
      if (!ToField(positionals[1], kFileNameField, "file name", &command.file, &reason))
        return Bad(reason, verb);
      if (!cp932::IsPlainFileName(command.file))
        return Bad("file name \"" + positionals[1] + "\" is not a plain file name", verb);
    }
  } else if (verb_name == "server-key") {
    command.verb = Verb::kServerKey;
    if (!positionals.empty())
      return Bad("unexpected argument \"" + positionals[0] + "\"", verb);
  } else if (verb_name == "server") {
    // The verb "server" maps to two commands chosen by its one positional, so command.verb is set
    // only after it is read.
    if (positionals.empty()) return Bad("server needs start or stop", verb);
    if (positionals.size() > 1)
      return Bad("unexpected argument \"" + positionals[1] + "\"", verb);
    if (positionals[0] == "start") {
      command.verb = Verb::kServerStart;
      // Only stopping waits for the server, so "--wait" is rejected with start.
      if (values.count("--wait") != 0)
        return Bad("server start does not take --wait", verb);
    } else if (positionals[0] == "stop") {
      command.verb = Verb::kServerStop;
    } else {
      return Bad("server needs start or stop, not \"" + positionals[0] + "\"", verb);
    }
  }
  // Success carries an empty reason and empty usage.
  return {command, {}, {}};
}

}  // namespace orv::ctl
