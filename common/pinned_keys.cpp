/*
 * Stores per-server public keys as hex text in a profile file under the local data directory, with
 * one entry per server name in the SERVERKEYS section, and reads a single key from a standalone
 * key file. ReadPinnedKey returns nothing when any piece is missing, while WritePinnedKey and
 * ReadPublicKeyFile report failure through the system error.
 */
#include "common/pinned_keys.h"

#include "common/file_utils.h"
#include "common/settings.h"
#include "platform/cp932.h"
#include "platform/file_system.h"
#include "platform/profile.h"
#include "platform/system_error.h"

namespace orv {
namespace {

constexpr char kPinSection[] = "SERVERKEYS";
constexpr size_t kKeyTextBuffer = 256;

}  // namespace

std::string PinnedKeysPath() {
  const std::string data = DataDir(InstallKey::kLocal);
  // Without a data directory there is no path, and both ReadPinnedKey and WritePinnedKey then
  // treat the key store as unavailable.
  if (data.empty()) return {};
  return data + "Settings/ServerKeys.ini";
}

std::optional<PublicKey> ReadPinnedKey(std::string_view server_name) {
  const std::string path = PinnedKeysPath();
  if (path.empty() || server_name.empty() || !platform::IsFile(path)) return std::nullopt;
  platform::ProfileDocument document;
  if (!document.Load(path)) return std::nullopt;
  // At most kKeyTextBuffer characters of the entry are read, and the text is parsed as
  // kPublicKeySize bytes of hex; a parse failure gives an empty result.
  return ParseHex<kPublicKeySize>(
      document.Get(kPinSection, server_name, "", kKeyTextBuffer));
}

bool WritePinnedKey(std::string_view server_name, const PublicKey& key) {
  const std::string path = PinnedKeysPath();
  if (path.empty() || server_name.empty()) {
    platform::SetLastSystemError(platform::kErrorPathNotFound);
    return false;
  }
  platform::ProfileDocument document;
  // An existing file is loaded first so that other servers' entries survive the save; a missing
  // file starts from an empty document.
  if (platform::IsFile(path) && !document.Load(path)) return false;
  if (!document.Set(kPinSection, server_name, HexText(key))) return false;
  // Creates the folders up to and including the last slash, here the Settings folder.
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    CreateFolderPath(path.substr(0, slash + 1));  // a failure shows in the save
  }
  return document.Save(path);
}

bool ReadPublicKeyFile(std::string_view path, PublicKey* key) {
  std::string text;
  if (!platform::ReadWholeFile(path, &text)) return false;
  // Only the line KeyTextLine picks out of the file is parsed; on any failure *key is left
  // untouched.
  std::optional<PublicKey> parsed = ParseHex<kPublicKeySize>(KeyTextLine(text));
  if (!parsed) {
    platform::SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  *key = *parsed;
  return true;
}

}  // namespace orv
