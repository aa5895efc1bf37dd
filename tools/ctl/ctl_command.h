// The command line of orvallinectl: verbs, their options and arguments, the usage
// lines and the help of each verb.
//
// Parsing is pure: it sends nothing and touches no file. Texts that travel to the
// server are converted to CP932 here and checked against their field widths, so that
// a bad name ends the program with status 2 before any request.
#ifndef ORVALLINE_TOOLS_CTL_CTL_COMMAND_H_
#define ORVALLINE_TOOLS_CTL_CTL_COMMAND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::ctl {

enum class Verb {
  kHelp,  // print the help of `help_topic` (the general usage when empty)
  kStatus,
  kClients,
  kUpdates,
  kAdd,
  kRemove,
  kCheck,
  kServerStart,
  kServerStop,
  kServerKey,  // print the public key of the server on this computer
};

// Widths of the request fields a name travels in, terminating NUL included.
inline constexpr size_t kServerNameField = 32;
inline constexpr size_t kApsysNameField = 64;
inline constexpr size_t kFileNameField = 260;

inline constexpr uint32_t kDefaultStopWaitMs = 30000;

struct Command {
  Verb verb = Verb::kHelp;
  std::string help_topic;                 // kHelp: a verb name or empty
  bool json = false;                      // --json
  std::optional<std::string> server;      // --server NAME (CP932): status, clients
  std::optional<std::string> system;      // SYSTEM (CP932): updates, check, remove
  std::string file;                       // remove SYSTEM FILE (CP932)
  bool all = false;                       // remove SYSTEM --all
  std::vector<std::string> paths;         // add PATH... (as given, UTF-8)
  bool overwrite = false;                 // add --overwrite
  bool yes = false;                       // add/remove --yes
  uint32_t wait_ms = kDefaultStopWaitMs;  // server stop --wait MS
  std::optional<std::string> sort;        // clients --sort COLUMN (UTF-8)
  bool descending = false;                // clients --descending
};

struct ParseOutcome {
  std::optional<Command> command;  // set on success
  std::string reason;              // one line (UTF-8) when the command line is bad
  std::string usage;               // the usage line of the verb (or the general one)
};

// Parses the arguments after the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The usage lines of all verbs, or of one ("" when the verb is unknown).
std::string GeneralUsage();
std::string VerbHelp(const std::string& verb);

}  // namespace orv::ctl

#endif  // ORVALLINE_TOOLS_CTL_CTL_COMMAND_H_
