/*
 * A sample application that registers with the local agent. It parses a name and options, checks
 * the machine root, calls ZUNQ_LocalStartAp, prints the version found in the registry, optionally
 * waits, then calls ZUNQ_LocalEndAp. Results are printed as lines on `out`, each prefixed with the
 * name as given; only usage errors go to `err`, with status 2. Status 1 means the root check or
 * the start failed. The kUpdateStarted code and a refused end both still return 0.
 */
#include "tools/sample_app/sample_app.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/cp932.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "utl/OrvallineUtl.h"

namespace orv::tools {
namespace {

constexpr uint32_t kUpdateStarted = 8012;

constexpr char kDefaultName[] = "PALVEX";
constexpr char kDefaultNameVariable[] = "ORVALLINE_SAMPLE_APSYS";
constexpr char kDefaultKeyFolder[] = "SOFTWARE\\Demo\\";

// The application-system name used when none is given: ORVALLINE_SAMPLE_APSYS when
// set and not empty, else "PALVEX".
std::string DefaultName() {
  // An empty variable also falls back to kDefaultName.
  const char* name = std::getenv(kDefaultNameVariable);
  return name != nullptr && *name != '\0' ? name : kDefaultName;
}

// version_key and version_value are UTF-8, and they are converted when read. A hold_ms of 0 means
// no wait.
struct Options {
  std::string name;  // UTF-8 as given
  std::string version_key;
  std::string version_value = "Version";
  uint32_t hold_ms = 0;
};

// An option without a following value falls through to the "--" test and is refused. A second
// positional name is refused too. --hold-ms must be digits in full with nothing trailing, as
// checked through `used`, and must fit 32 bits.
std::optional<Options> ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool has_value = i + 1 < arguments.size();
    if (argument == "--version-key" && has_value) {
      options.version_key = arguments[++i];
    } else if (argument == "--version-value" && has_value) {
      options.version_value = arguments[++i];
    } else if (argument == "--hold-ms" && has_value) {
      try {
        size_t used = 0;
        unsigned long value = std::stoul(arguments[++i], &used);
        if (used != arguments[i].size() || value > UINT32_MAX) return std::nullopt;
        options.hold_ms = static_cast<uint32_t>(value);
      } catch (...) {
        return std::nullopt;
      }
    } else if (argument.starts_with("--") || !options.name.empty()) {
      return std::nullopt;
    } else {
      options.name = argument;
    }
  }
  if (options.name.empty()) {
    // Started without a name (as the updater restarts an application): the embedded
    // application system, whose version text sits under the demo's key unless a key
    // was given.
    options.name = DefaultName();
    // The key is built only when the name was also defaulted, giving "SOFTWARE\Demo\PALVEX" for
    // the default name. A name given without --version-key reports "unknown".
    if (options.version_key.empty())
      options.version_key = kDefaultKeyFolder + options.name;
  }
  return options;
}

// The installed version text from the registry, "unknown" when it cannot be read.
std::string InstalledVersion(const Options& options) {
  // Any text that cannot be converted to CP932, a missing value or an empty value all give
  // "unknown".
  if (options.version_key.empty()) return "unknown";
  std::string key, value;
  if (!cp932::FromUtf8(options.version_key, &key) ||
      !cp932::FromUtf8(options.version_value, &value)) {
    return "unknown";
  }
  std::optional<std::string> text = platform::RegistryGetText(key, value);
  if (!text || text->empty()) return "unknown";
  return cp932::ToUtf8(*text);
}

std::string LastMessage() {
  // The buffer starts zeroed, so if nothing is written it converts as empty text.
  char message[256] = {};
  ZUNQ_GetLastErrorMessage(message);
  return cp932::ToUtf8(message);
}

}  // namespace

int RunSampleApp(const std::vector<std::string>& arguments, std::ostream& out,
                 std::ostream& err) {
  std::optional<Options> options = ParseOptions(arguments);
  std::string name;
  // A name that cannot be written in CP932 is also answered with the usage text.
  if (!options || !cp932::FromUtf8(options->name, &name)) {
    err << "usage: orvalline-sample-app [NAME] [--version-key KEY] "
           "[--version-value VALUE] [--hold-ms N]\n";
    return 2;
  }
  // Where the agent is looked for, so a failure says which computer was asked.
  const std::string agent_pipe = " (agent pipe " +
                                 platform::FacilityPath(platform::Facility::kPipes) +
                                 "/" + platform::ObjectFileName("ZUNQ_LOCAL") + ")";
  std::string root_problem;
  // The root is checked before the library is called, and the failure line names the agent pipe.
  if (!platform::CheckMachineRoot(&root_problem)) {
    out << options->name << ": cannot start: " << root_problem << agent_pipe << std::endl;
    return 1;
  }
  // The library receives the name in CP932.
  uint32_t code = ZUNQ_LocalStartAp(name.c_str());
  if (code == kUpdateStarted) {
    out << options->name << ": an update is running; the application ends" << std::endl;
    return 0;
  }
  if (code != 0) {
    out << options->name << ": cannot start: " << code << " ("
        << ZUNQ_GetLastExErrorCode() << ") " << LastMessage() << agent_pipe << std::endl;
    return 1;
  }
  out << options->name << ": started, version " << InstalledVersion(*options)
      << std::endl;
  if (options->hold_ms != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options->hold_ms));
  }
  // Runs after every successful start, even when hold_ms is 0. An end that is not taken is
  // reported but still returns 0.
  code = ZUNQ_LocalEndAp();
  if (code != 0) {
    out << options->name << ": end not taken: " << code << " ("
        << ZUNQ_GetLastExErrorCode() << ") " << LastMessage() << std::endl;
  } else {
    out << options->name << ": ended" << std::endl;
  }
  return 0;
}

}  // namespace orv::tools
