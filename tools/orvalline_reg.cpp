/*
 * Implements a reg.exe-like tool over the machine root's registry hive. RunRegTool parses the
 * arguments into a Command, checks the machine root, then hands the Command to Add, Query or
 * Delete. Keys and value names are turned from UTF-8 into CP932 while parsing, REG_SZ data while
 * adding, and every text read from the hive is turned back into UTF-8 for output. Each failure
 * appends an "ERROR: " line to *err and gives status 1, while success text goes to *out. Arguments
 * are parsed before the root is checked, so bad input is reported even when the root is missing.
 */
#include "tools/orvalline_reg.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/cp932.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv::tools {
namespace {

// Appended to *err after every argument error, below the "ERROR: " line.
constexpr char kUsage[] =
    "Usage:\n"
    "  orvalline-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD] [/d DATA] [/f]\n"
    "  orvalline-reg query KEY [/v NAME | /ve]\n"
    "  orvalline-reg delete KEY [/v NAME | /ve] /f\n"
    "KEY starts with HKLM\\ or HKEY_LOCAL_MACHINE\\.\n";

// Both spellings are accepted in any letter case, with the long one tried first. Output always
// uses the long one.
constexpr std::string_view kRootLong = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kRootShort = "HKLM";

// Filled by ParseArguments. For name, an empty string means the default value (/ve), and nullopt
// means no value at all: add then only creates the key and delete removes the whole key tree. type
// and data can only be set for ADD.
struct Command {
  std::string verb;
  std::string key;                  // CP932, relative to HKEY_LOCAL_MACHINE
  std::optional<std::string> name;  // CP932; "" for /ve
  std::optional<std::string> type;
  std::optional<std::string> data;  // UTF-8 as given
  bool force = false;
};

// Output lines end in "\n"; everything the registry holds is shown in UTF-8.
std::string Utf8(std::string_view cp932_text) {
  // A conversion failure shows "?" instead of failing the whole output.
  std::string utf8;
  if (!cp932::ToUtf8(cp932_text, &utf8)) return "?";
  return utf8;
}

// Always returns false, so parsers can write `return Fail(...)`. The command functions ignore the
// result and return 1 themselves.
bool Fail(std::string* err, const std::string& message) {
  *err += "ERROR: " + message + "\n";
  return false;
}

// "HKLM\A\B" -> "A\B" (CP932). The root alone gives "".
bool ParseKey(const std::string& text, std::string* key, std::string* err) {
  // The root must be followed by a backslash or the end, so "HKLMX\SOFTWARE" is refused. After
  // trimming the root, leading and trailing backslashes are dropped, so "hklm\Software\X\" gives
  // "Software\X". The user's letter case is kept as typed.
  std::string_view view = text;
  bool matched = false;
  for (std::string_view root : {kRootLong, kRootShort}) {
    if (view.size() >= root.size() &&
        cp932::EqualsNoCase(view.substr(0, root.size()), root) &&
        (view.size() == root.size() || view[root.size()] == '\\')) {
      view.remove_prefix(root.size());
      matched = true;
      break;
    }
  }
  if (!matched) {
    return Fail(err, "Invalid key name \"" + text +
                         "\": it must start with HKLM\\ or HKEY_LOCAL_MACHINE\\.");
  }
  while (!view.empty() && view.front() == '\\') view.remove_prefix(1);
  while (!view.empty() && view.back() == '\\') view.remove_suffix(1);
  // Runs after trimming, so a doubled backslash can only be an empty component inside the path, as
  // in "HKLM\SOFTWARE\\Vendor".
  if (view.find("\\\\") != std::string_view::npos) {
    return Fail(err, "Invalid key name \"" + text + "\": empty key name in the path.");
  }
  for (char c : view) {
    // Only bytes below 0x20 are refused. UTF-8 multibyte bytes are all 0x80 or above, so they
    // pass.
    if (static_cast<unsigned char>(c) < 0x20) {
      return Fail(err, "Invalid key name \"" + text + "\": control character.");
    }
  }
  if (!cp932::FromUtf8(view, key)) {
    return Fail(err, "The key name \"" + text + "\" cannot be written in CP932.");
  }
  return true;
}

// args[0] is the verb and args[1] the key; the options after them may come in any order. The verb
// and option names are upper-cased, so "query" and "/V" are accepted, but messages echo them as
// typed.
bool ParseArguments(const std::vector<std::string>& args, Command* command,
                    std::string* err) {
  if (args.empty()) return Fail(err, "Missing operation.");
  command->verb = cp932::ToUpperAscii(args[0]);
  if (command->verb != "ADD" && command->verb != "QUERY" && command->verb != "DELETE") {
    return Fail(err, "Unknown operation \"" + args[0] + "\".");
  }
  if (args.size() < 2) return Fail(err, "Missing key name.");
  if (!ParseKey(args[1], &command->key, err)) return false;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string option = cp932::ToUpperAscii(args[i]);
    // Takes the argument after the option by advancing the loop index i. When there is none, it
    // records the error and returns nullopt, and the caller returns false.
    auto next = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        Fail(err, std::string("Option ") + args[i] + " needs " + what + ".");
        return std::nullopt;
      }
      return args[++i];
    };
    if (option == "/V") {
      // /v and /ve fill the same slot, so a second /v, a second /ve, or one of each is refused.
      if (command->name) return Fail(err, "More than one value name given.");
      std::optional<std::string> name = next("a value name");
      if (!name) return false;
      std::string cp932_name;
      if (!cp932::FromUtf8(*name, &cp932_name)) {
        return Fail(err, "The value name \"" + *name + "\" cannot be written in CP932.");
      }
      command->name = cp932_name;
    } else if (option == "/VE") {
      if (command->name) return Fail(err, "More than one value name given.");
      command->name = std::string();
    } else if (option == "/T") {
      // The verb is already known here, so /t and /d are refused outside add no matter where they
      // appear.
      if (command->verb != "ADD") return Fail(err, "/t is only valid with add.");
      std::optional<std::string> type = next("a type");
      if (!type) return false;
      std::string upper = cp932::ToUpperAscii(*type);
      if (upper != "REG_SZ" && upper != "REG_DWORD") {
        return Fail(err, "Unsupported type \"" + *type + "\" (REG_SZ or REG_DWORD).");
      }
      command->type = upper;
    } else if (option == "/D") {
      if (command->verb != "ADD") return Fail(err, "/d is only valid with add.");
      std::optional<std::string> data = next("data");
      if (!data) return false;
      command->data = *data;
    } else if (option == "/F") {
      if (command->verb == "QUERY") return Fail(err, "/f is not valid with query.");
      command->force = true;
    } else {
      return Fail(err, "Invalid argument \"" + args[i] + "\".");
    }
  }
  // Only query may name the root itself, so add or delete on plain "HKLM" is refused.
  if (command->verb != "QUERY" && command->key.empty()) {
    return Fail(err, "A key below HKEY_LOCAL_MACHINE is required.");
  }
  // Checked after the loop, so "/d x /v A" is accepted just like "/v A /d x".
  if ((command->type || command->data) && !command->name) {
    return Fail(err, "/t and /d need a value name (/v or /ve).");
  }
  return true;
}

// Decimal or "0x" hexadecimal, 0 .. 4294967295.
bool ParseDword(const std::string& text, uint32_t* number) {
  // "0x" alone is not hexadecimal because its size is not above 2; its 'x' then fails as a decimal
  // digit. Example: "0x1f" gives 1*16+15 = 31. A sign such as "-1" is no digit and is refused. The
  // 64-bit sum is checked after every digit, so "4294967296" fails on its last digit.
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) return false;
  }
  *number = static_cast<uint32_t>(value);
  return true;
}

// Takes the key in CP932 and returns the name in UTF-8. An empty key gives "HKEY_LOCAL_MACHINE"
// alone.
std::string FullKeyName(const std::string& key) {
  return key.empty() ? std::string(kRootLong) : std::string(kRootLong) + "\\" + Utf8(key);
}

// The key path in the spelling the hive keeps (the names first written).
std::string StoredSpelling(const std::string& key) {
  // Builds the path one component at a time. For each component it lists the subkeys of the prefix
  // built so far, starting from the root, and takes the spelling of a match that differs only in
  // case. Example: "software\tarsel-brouck" becomes "SOFTWARE\Tarsel-Brouck". A component is kept
  // as typed when listing fails or nothing matches. When several names match, the last one wins.
  std::string stored;
  size_t start = 0;
  while (start < key.size()) {
    size_t slash = cp932::FindChar(key, '\\', start);
    if (slash == std::string::npos) slash = key.size();
    std::string component = key.substr(start, slash - start);
    if (auto listing = platform::RegistryEnumerate(stored)) {
      for (const std::string& subkey : listing->subkeys) {
        if (cp932::EqualsNoCase(subkey, component)) component = subkey;
      }
    }
    stored += (stored.empty() ? "" : "\\") + component;
    start = slash + 1;
  }
  return stored;
}

// Uses reg.exe's layout: four spaces, the name, four spaces, the type, four spaces, the data.
// DWORDs are shown in lowercase hex, so 31 gives "0x1f". The 16-byte buffer holds the longest,
// "0xffffffff", with its terminator. Any type other than DWORD is printed as REG_SZ text.
std::string FormatValue(const platform::RegistryValue& value) {
  std::string name = value.name.empty() ? "(Default)" : Utf8(value.name);
  if (value.type == platform::RegistryValueType::kDword) {
    char number[16];
    std::snprintf(number, sizeof(number), "0x%x", value.dword);
    return "    " + name + "    REG_DWORD    " + number + "\n";
  }
  return "    " + name + "    REG_SZ    " + Utf8(value.text) + "\n";
}

// Codes without their own text show the number.
std::string SystemMessage(uint32_t code) {
  switch (code) {
    case platform::kErrorFileNotFound:
      return "The system was unable to find the specified registry key or value.";
    case platform::kErrorAccessDenied:
      return "Access is denied.";
    case platform::kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case platform::kErrorNoUnicodeTranslation:
      return "The text cannot be converted.";
    default:
      return "The operation failed (system error " + std::to_string(code) + ").";
  }
}

// Without a value name, only the key is created. Otherwise type defaults to REG_SZ and data to "",
// so REG_DWORD without /d fails to parse as a number.
int Add(const Command& command, std::string* out, std::string* err) {
  if (!command.name) {
    if (!platform::RegistryCreateKey(command.key)) {
      Fail(err, SystemMessage(platform::LastSystemError()));
      return 1;
    }
    *out += "The operation completed successfully.\n";
    return 0;
  }
  std::string type = command.type.value_or("REG_SZ");
  std::string data = command.data.value_or("");
  // Value names are compared case-insensitively, so "NAME" collides with an existing "Name". When
  // the key cannot be listed, for example because it does not exist yet, no collision is found.
  // This check runs before the data is parsed, so an existing value is reported first.
  if (!command.force) {
    auto listing = platform::RegistryEnumerate(command.key);
    if (listing) {
      for (const platform::RegistryValue& value : listing->values) {
        if (cp932::EqualsNoCase(value.name, *command.name)) {
          Fail(err, "The value exists already; use /f to overwrite it.");
          return 1;
        }
      }
    }
  }
  // Both branches below set it.
  bool ok;
  if (type == "REG_DWORD") {
    uint32_t number = 0;
    if (!ParseDword(data, &number)) {
      Fail(err, "Invalid REG_DWORD data \"" + data +
                    "\" (decimal or 0x hexadecimal, 0 to 4294967295).");
      return 1;
    }
    ok = platform::RegistrySetDword(command.key, *command.name, number);
  } else {
    std::string text;
    if (!cp932::FromUtf8(data, &text)) {
      Fail(err, "The data \"" + data + "\" cannot be written in CP932.");
      return 1;
    }
    ok = platform::RegistrySetText(command.key, *command.name, text);
  }
  if (!ok) {
    Fail(err, SystemMessage(platform::LastSystemError()));
    return 1;
  }
  *out += "The operation completed successfully.\n";
  return 0;
}

// The hive path is added to failure messages so a missing key shows which hive was searched.
int Query(const Command& command, std::string* out, std::string* err) {
  auto listing = platform::RegistryEnumerate(command.key);
  if (!listing) {
    Fail(err, SystemMessage(platform::LastSystemError()) + " (" +
                  platform::RegistryHivePath() + ")");
    return 1;
  }
  // Output uses the stored spelling, so a lowercase query prints
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Tarsel-Brouck\OrvallineLocal".
  const std::string key = StoredSpelling(command.key);
  std::string text = "\n" + FullKeyName(key) + "\n";
  // Every value whose name matches case-insensitively is printed. When none matches, the error
  // reads as key-not-found and names the hive.
  if (command.name) {
    bool found = false;
    for (const platform::RegistryValue& value : listing->values) {
      if (cp932::EqualsNoCase(value.name, *command.name)) {
        text += FormatValue(value);
        found = true;
      }
    }
    if (!found) {
      Fail(err, SystemMessage(platform::kErrorFileNotFound) + " (" +
                    platform::RegistryHivePath() + ")");
      return 1;
    }
    *out += text + "\n";
    return 0;
  }
  // Without a value name, the values come first, then a blank line, then one full name per subkey.
  // Subkey names are printed as the listing gives them.
  for (const platform::RegistryValue& value : listing->values) text += FormatValue(value);
  text += "\n";
  for (const std::string& subkey : listing->subkeys) {
    text += FullKeyName(key.empty() ? subkey : key + "\\" + subkey) + "\n";
  }
  *out += text;
  return 0;
}

// Refuses to run without /f, since there is no prompt. With a value name only that value goes;
// otherwise the whole key tree is removed. The key is never empty here because ParseArguments
// refuses it.
int Delete(const Command& command, std::string* out, std::string* err) {
  if (!command.force) {
    Fail(err, "delete needs /f (this tool does not ask for confirmation).");
    return 1;
  }
  bool ok = command.name ? platform::RegistryDeleteValue(command.key, *command.name)
                         : platform::RegistryDeleteKeyTree(command.key);
  if (!ok) {
    Fail(err, SystemMessage(platform::LastSystemError()));
    return 1;
  }
  *out += "The operation completed successfully.\n";
  return 0;
}

}  // namespace

// Parse errors end with the usage text. The root is checked before any registry call, so no verb
// can create a missing root.
int RunRegTool(const std::vector<std::string>& args, std::string* out, std::string* err) {
  Command command;
  if (!ParseArguments(args, &command, err)) {
    *err += kUsage;
    return 1;
  }
  // A missing root is a mistyped ORVALLINE_ROOT far more often than a new computer;
  // the tool never sets a computer up by accident.
  std::string problem;
  if (!platform::CheckMachineRoot(&problem)) {
    Fail(err, problem + "; looked for the registry hive " + platform::RegistryHivePath() +
                  " (create the folder first when this is a new computer)");
    return 1;
  }
  // After parsing, the verb can only be one of these three, so the fallthrough is DELETE.
  if (command.verb == "ADD") return Add(command, out, err);
  if (command.verb == "QUERY") return Query(command, out, err);
  return Delete(command, out, err);
}

}  // namespace orv::tools
