/*
 * Runs one setup command: RunSetupCommand answers help, then looks the command word up in a table
 * of Run member functions and calls the match on a Run that holds the remaining arguments and both
 * streams. Each Run method checks and converts its arguments first, returning the usage exit code
 * before any library is bound or any file is written. Only then does it bind the client library
 * through Bind when it needs it, or call the installation functions directly. A failure prints one
 * line with a message and the code in brackets and returns 1, and any escaping std::exception is
 * caught and reported the same way.
 */
#include "setup/setup_command.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "common/error_codes.h"
#include "common/error_messages.h"
#include "common/pinned_keys.h"
#include "platform/cp932.h"
#include "platform/shared_library.h"
#include "platform/system_error.h"
#include "setup/installation.h"
#include "setup/utl_binding.h"

namespace orv::setup {
namespace {

// In milliseconds (60000 ms, one minute), used for stop-server without --wait and for stopping a
// running server before uninstall-server removes it.
constexpr uint32_t kDefaultStopWaitMs = 60000;

// The streams carry UTF-8, so each CP932 text is converted first; a text that does not convert
// prints a fixed placeholder instead of raw bytes.
std::string Utf8(std::string_view cp932_text) {
  std::string utf8;
  if (!cp932::ToUtf8(cp932_text, &utf8)) return "(text not convertible)";
  return utf8;
}

// The arguments and streams are held by reference, so a Run must not outlive the vector and
// streams it was built from. `utl` stays null until Bind succeeds, and every method that reaches
// utl->functions calls Bind first.
struct Run {
  const std::vector<std::string>& args;  // after the command word
  std::ostream& out;
  std::ostream& err;
  std::unique_ptr<UtlBinding> utl;

  // Returns kExitUsage (2); ToCp932 and ByteArgument ignore that value and return false, leaving
  // their callers to return kExitUsage themselves.
  int Usage(const std::string& why) {
    err << "orvalline-setup: " << why << "\nTry 'orvalline-setup --help'.\n";
    return kExitUsage;
  }

  // The message of a failure with its code, exit code 1.
  int Fail(uint32_t code, uint32_t extended = 0) {
    // The composed message is CP932 and is converted; the extended code appears only when nonzero,
    // so the line ends like "[12]" or "[12 (3)]".
    err << "orvalline-setup: " << Utf8(ComposeErrorMessage(code, extended)) << " ["
        << code;
    if (extended != 0) err << " (" << extended << ")";
    err << "]\n";
    return kExitFailure;
  }

  // The client library's last message for `code`.
  int FailWithLibraryError(uint32_t code) {
    // Zero-filled so a library that writes nothing still yields an empty, terminated message;
    // message and extended code are read straight after the failing call, before another library
    // call can change them.
    char message[SO_MESSAGE_SIZE] = {};
    utl->functions.ZUNQ_GetLastErrorMessage(message);
    const uint32_t extended = utl->functions.ZUNQ_GetLastExErrorCode();
    err << "orvalline-setup: " << Utf8(message) << " [" << code;
    if (extended != 0) err << " (" << extended << ")";
    err << "]\n";
    return kExitFailure;
  }

  // A static constexpr member, so the array bounds above can use it although it is declared later
  // in the class.
  static constexpr size_t SO_MESSAGE_SIZE = 260;

  // Binds the client library: beside the program, else in ../lib beside its folder.
  bool Bind() {
    // The folder is joined to names directly, so it is expected to end with a separator; for a
    // program in /opt/x/bin/ the candidates are /opt/x/bin/ and /opt/x/bin/../lib/, and the first
    // that holds the library file is bound.
    const std::string folder = platform::ProgramFolder();
    for (const std::string& candidate : {folder, folder + "../lib/"}) {
      if (!folder.empty() && platform::RegularFileExists(candidate + kUtlLibraryName)) {
        utl = BindUtl(candidate);
        break;
      }
    }
    // When no candidate holds the file, or the folder is unknown, one more attempt binds from the
    // program folder or from an empty path.
    if (utl == nullptr) utl = BindUtl(folder.empty() ? std::string() : folder);
    // Prints the load-module message together with the library file name; every caller then
    // returns kExitFailure.
    if (utl == nullptr) {
      err << "orvalline-setup: " << Utf8(ComposeErrorMessage(kErrLoadModule, 0)) << " ["
          << kErrLoadModule << "] (" << kUtlLibraryName << ")\n";
      return false;
    }
    return true;
  }

  // A UTF-8 argument as CP932, refused when it does not convert or exceeds `limit`.
  bool ToCp932(const std::string& what, const std::string& utf8, size_t limit,
               std::string* cp932) {
    if (!cp932::FromUtf8(utf8, cp932)) {
      Usage(what + " cannot be written in Shift-JIS (CP932): " + utf8);
      return false;
    }
    // The limit counts CP932 bytes, not characters: "サーバ1" is 7 bytes, because each of its three
    // kana takes 2.
    if (cp932->size() > limit) {
      Usage(what + " is longer than " + std::to_string(limit) +
            " bytes in Shift-JIS: " + utf8);
      return false;
    }
    // The texts end up in line-based key=value files, where a break would split a record.
    if (cp932->find_first_of("\r\n") != std::string::npos) {
      Usage(what + " holds a line break");
      return false;
    }
    return true;
  }

  bool ByteArgument(const std::string& what, const std::string& text,
                    std::initializer_list<int> allowed, uint8_t* value) {
    // Parses the whole text as a decimal int and accepts it only when it equals one of `allowed`;
    // "3x", "" or a number outside the list all fail.
    int number = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    bool ok = ec == std::errc() && end == text.data() + text.size();
    if (ok) {
      // Reset so the loop that follows acts as a membership test.
      ok = false;
      for (int candidate : allowed) ok = ok || candidate == number;
    }
    if (!ok) {
      std::string list;
      for (int candidate : allowed)
        list += (list.empty() ? "" : ", ") + std::to_string(candidate);
      // The message lists the allowed values, e.g. {1, 3} with "2" gives "NOTATION must be one of
      // 1, 3: 2".
      Usage(what + " must be one of " + list + ": " + text);
      return false;
    }
    *value = static_cast<uint8_t>(number);
    return true;
  }

  // Needs no client library; the installation functions work on the service and the registry
  // directly.
  int InstallServer() {
    if (!args.empty()) return Usage("install-server takes no arguments");
    uint32_t result = InstallServerService();
    // Only a create-service failure with the service already present takes this path; any other
    // failure code is reported as it is.
    if (result == kErrCreateService && ServerServiceExists()) {
      // Installed by an earlier run: complete the steps after the service.
      result = RegisterServerEventSource();
      // A rerun that completes therefore prints this line and then the general success line.
      if (result == kErrSuccess) out << "The server service was installed already.\n";
    }
    if (result != kErrSuccess) return Fail(result);
    out << "Installed the server service OrvallineServerService.\n";
    return kExitSuccess;
  }

  int UninstallServer() {
    if (!args.empty()) return Usage("uninstall-server takes no arguments");
    if (!Bind()) return kExitFailure;
    // A running service would stay until it stops; stop it first.
    if (utl->functions.ZUNQ_ServerIsRunning())
      utl->functions.ZUNQ_ServerTerminate(kDefaultStopWaitMs);
    // The value returned by the stop above is not checked; removal is tried either way.
    const uint32_t result = UninstallServerService();
    if (result != kErrSuccess) return Fail(result);
    out << "Removed the server service.\n";
    return kExitSuccess;
  }

  int StartServer() {
    if (!args.empty()) return Usage("start-server takes no arguments");
    if (!Bind()) return kExitFailure;
    const uint32_t result = utl->functions.ZUNQ_ServerRun();
    // The client library set the message, so it is read from the library rather than composed
    // here.
    if (result != kErrSuccess) return FailWithLibraryError(result);
    out << "The server is running.\n";
    return kExitSuccess;
  }

  // Accepts nothing (keeping the 60000 ms default) or exactly "--wait N", where N must parse in
  // full as an unsigned 32-bit number; "--wait soon", a lone "--wait" or a negative value are
  // usage errors.
  bool WaitArgument(uint32_t* wait_ms) {
    *wait_ms = kDefaultStopWaitMs;
    if (args.empty()) return true;
    if (args.size() == 2 && args[0] == "--wait") {
      auto [end, ec] =
          std::from_chars(args[1].data(), args[1].data() + args[1].size(), *wait_ms);
      if (ec == std::errc() && end == args[1].data() + args[1].size()) return true;
    }
    Usage("expected at most --wait MILLISECONDS");
    return false;
  }

  int StopServer() {
    uint32_t wait_ms = 0;
    if (!WaitArgument(&wait_ms)) return kExitUsage;
    if (!Bind()) return kExitFailure;
    // A zero result is reported with kErrStopService's composed message, not the library's; the
    // tests expect a second stop of a stopped server to succeed.
    if (!utl->functions.ZUNQ_ServerTerminate(wait_ms)) return Fail(kErrStopService);
    out << "The server is not running.\n";
    return kExitSuccess;
  }

  int InstallWorkstation() {
    if (!args.empty()) return Usage("install-workstation takes no arguments");
    if (!Bind()) return kExitFailure;
    // Unlike the removal, the install needs the bound library functions.
    const uint32_t result = InstallLocalService(utl->functions);
    if (result != kErrSuccess) return Fail(result);
    // The entry's path is printed only when AutostartEntryPath yields one; without it the command
    // still succeeds with no output.
    if (std::optional<std::string> entry = AutostartEntryPath()) {
      out << "Installed the agent's autostart entry " << Utf8(*entry) << ".\n";
    }
    return kExitSuccess;
  }

  int UninstallWorkstation() {
    if (!args.empty()) return Usage("uninstall-workstation takes no arguments");
    const uint32_t result = UninstallLocalService();
    if (result != kErrSuccess) return Fail(result);
    out << "Removed the agent's autostart entry and event source.\n";
    return kExitSuccess;
  }

  int ServerName() {
    // With no NAME the recorded name is printed, which is an empty line when none is recorded.
    if (args.empty()) {
      out << Utf8(GetServerName()) << "\n";
      return kExitSuccess;
    }
    if (args.size() != 1) return Usage("server-name takes at most one NAME");
    std::string name;
    // The tests show kMaxServerNameLength refusing 32 bytes with "longer than 31 bytes".
    if (!ToCp932("NAME", args[0], kMaxServerNameLength, &name)) return kExitUsage;
    if (!PutServerName(name)) {
      err << "orvalline-setup: the server name could not be recorded (Settings.ini is "
             "held by another program, or the agent's data folder is not writable)\n";
      return kExitFailure;
    }
    // Echoes the UTF-8 argument as given, not the CP932 text that was stored.
    out << "Server computer: " << args[0] << "\n";
    return kExitSuccess;
  }

  // Pins the server key of FILE (what orvallinectl server-key prints) for NAME, by
  // default the server Settings.ini names; an earlier pin of that name is replaced.
  int ServerKey() {
    if (args.empty() || args.size() > 2) return Usage("server-key takes FILE [NAME]");
    std::string path;
    // SIZE_MAX sets no length limit; the path must still convert to CP932 and hold no line break.
    if (!ToCp932("FILE", args[0], SIZE_MAX, &path)) return kExitUsage;
    std::string name;
    if (args.size() == 2) {
      if (!ToCp932("NAME", args[1], kMaxServerNameLength, &name)) return kExitUsage;
    } else {
      name = GetServerName();
    }
    // Checked before the key file is read, so a missing name is a usage error (exit 2) even when
    // FILE is bad.
    if (name.empty()) return Usage("no server name is recorded; give NAME");
    PublicKey key{};
    if (!ReadPublicKeyFile(path, &key)) {
      err << "orvalline-setup: " << args[0]
          << " holds no server key (64 hexadecimal digits) or cannot be read (error "
          << platform::LastSystemError() << ")\n";
      return kExitFailure;
    }
    if (!WritePinnedKey(name, key)) {
      err << "orvalline-setup: the key could not be recorded in "
          << Utf8(PinnedKeysPath()) << " (error " << platform::LastSystemError() << ")\n";
      return kExitFailure;
    }
    out << "Server key of " << Utf8(name) << ": " << HexText(key) << "\n";
    return kExitSuccess;
  }

  int RegisterSystem() {
    // The four registry texts are given all together or not at all, hence exactly 3 or 7
    // arguments.
    if (args.size() != 3 && args.size() != 7)
      return Usage(
          "register-system takes NAME NOTATION DIVISION "
          "[VERSION-KEY VERSION-VALUE PROGRAM-KEY PROGRAM-VALUE]");
    ApsysRegistration registration;
    if (!ToCp932("NAME", args[0], kMaxApsysNameLength, &registration.name))
      return kExitUsage;
    // An empty NAME converts without error, so it is refused separately.
    if (registration.name.empty()) return Usage("NAME is empty");
    if (!ByteArgument("NOTATION", args[1], {1, 3}, &registration.notation) ||
        !ByteArgument("DIVISION", args[2], {1, 2, 3, 4}, &registration.division))
      return kExitUsage;
    if (args.size() == 7) {
      // Pairs each target field with its label so args[3] to args[6] fill them in order.
      std::string* texts[] = {&registration.version_key, &registration.version_value,
                              &registration.program_key, &registration.program_value};
      const char* names[] = {"VERSION-KEY", "VERSION-VALUE", "PROGRAM-KEY",
                             "PROGRAM-VALUE"};
      for (int i = 0; i < 4; ++i) {
        if (!ToCp932(names[i], args[3 + i], kMaxRegistryTextLength, texts[i]))
          return kExitUsage;
      }
    }
    // Binding comes after every argument check, so bad input never loads the library or writes a
    // record.
    if (!Bind()) return kExitFailure;
    // Read before the write: it selects both the reporting path (library message or composed
    // message) and the wording of the success line.
    const bool through_agent = utl->functions.ZUNQ_LocalIsRunning() != 0;
    const uint32_t result = PutApsysRegistryKey(utl->functions, registration);
    if (through_agent && result == kErrRegistryRead) {
      // The agent stored the record; only the installed version cannot be read yet.
      char message[SO_MESSAGE_SIZE] = {};
      // The library's message explains why the version could not be read; the command still exits
      // 0.
      utl->functions.ZUNQ_GetLastErrorMessage(message);
      out << "Registered " << args[0] << " with the running agent; its version cannot "
          << "be read yet: " << Utf8(message) << "\n";
      return kExitSuccess;
    }
    if (result != kErrSuccess)
      return through_agent ? FailWithLibraryError(result) : Fail(result);
    out << "Registered " << args[0]
        << (through_agent ? " with the running agent.\n" : " in AppsysInfo.ini.\n");
    return kExitSuccess;
  }

  // --overwrite may stand before or after PATH, and exactly one other argument must remain.
  int AddUpdate() {
    bool overwrite = false;
    std::vector<std::string> paths;
    for (const std::string& arg : args) {
      if (arg == "--overwrite") {
        overwrite = true;
      } else {
        paths.push_back(arg);
      }
    }
    if (paths.size() != 1) return Usage("add-update takes one PATH [--overwrite]");
    std::error_code ec;
    // The registered path no longer depends on the working directory, and the success line prints
    // this absolute form.
    const std::string absolute = std::filesystem::absolute(paths[0], ec).string();
    if (ec) return Usage("cannot resolve " + paths[0]);
    std::string path;
    // One byte less than ZUNQ_FILE_NAME_SIZE leaves room for the terminating null.
    if (!ToCp932("PATH", absolute, ZUNQ_FILE_NAME_SIZE - 1, &path)) return kExitUsage;
    if (!Bind()) return kExitFailure;
    const uint32_t result =
        utl->functions.ZUNQ_ServerAppendUpdate(path.c_str(), overwrite);
    if (result != kErrSuccess) return FailWithLibraryError(result);
    out << "Registered the update " << absolute << ".\n";
    return kExitSuccess;
  }
};

}  // namespace

std::string SetupCommandUsage() {
  // Printed to `out` for help, and to `err` when no command is given.
  return "Usage: orvalline-setup COMMAND [ARGUMENTS]\n"
         "\n"
         "Server computer:\n"
         "  install-server          install the server service (not started)\n"
         "  uninstall-server        stop and remove the server service\n"
         "  start-server            start the server (service or process)\n"
         "  stop-server [--wait MS] stop the server (default wait 60000 ms)\n"
         "  add-update PATH [--overwrite]\n"
         "                          register an update program with the server\n"
         "Workstation:\n"
         "  install-workstation     autostart entry, event source, the monitor's record\n"
         "  uninstall-workstation   remove the autostart entry and event source\n"
         "  server-name [NAME]      show or record the server computer's name\n"
         "  server-key FILE [NAME]  trust downloads signed with the key in FILE (what\n"
         "                          orvallinectl server-key prints) from server NAME\n"
         "                          (default: the recorded server name)\n"
         "  register-system NAME NOTATION DIVISION\n"
         "                  [VERSION-KEY VERSION-VALUE PROGRAM-KEY PROGRAM-VALUE]\n"
         "                          register an application system with the agent\n"
         "                          (NOTATION 1 or 3, DIVISION 1 to 4)\n"
         "\n"
         "ORVALLINE_ROOT names a machine root instead of the system layout.\n"
         "Exit status: 0 success, 1 the operation failed, 2 bad arguments.\n";
}

int RunSetupCommand(const std::vector<std::string>& arguments, std::ostream& out,
                    std::ostream& err) {
  try {
    // With no command the usage goes to err with exit 2, unlike an explicit help request.
    if (arguments.empty()) {
      err << SetupCommandUsage();
      return kExitUsage;
    }
    const std::string& command = arguments[0];
    if (command == "--help" || command == "-h" || command == "help") {
      out << SetupCommandUsage();
      return kExitSuccess;
    }
    // The command word is dropped, so each Run method sees only its own arguments.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    Run run{rest, out, err, nullptr};
    // Built once per process; each entry is a pointer to a Run member function called on `run`.
    static const std::map<std::string, int (Run::*)()> commands = {
        {"install-server", &Run::InstallServer},
        {"uninstall-server", &Run::UninstallServer},
        {"start-server", &Run::StartServer},
        {"stop-server", &Run::StopServer},
        {"install-workstation", &Run::InstallWorkstation},
        {"uninstall-workstation", &Run::UninstallWorkstation},
        {"server-name", &Run::ServerName},
        {"server-key", &Run::ServerKey},
        {"register-system", &Run::RegisterSystem},
        {"add-update", &Run::AddUpdate},
    };
    auto found = commands.find(command);
    // An unknown word is a usage error, so it exits 2 rather than 1.
    if (found == commands.end()) return run.Usage("unknown command '" + command + "'");
    return (run.*(found->second))();
  } catch (const std::exception& e) {
    // An exception from a conversion, the filesystem or a container ends the command with exit 1
    // and its what() text.
    err << "orvalline-setup: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace orv::setup
