#include "server/server_key.h"

#include "common/file_utils.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv {
namespace {

template <size_t N>
bool ReadHexFile(const std::string& path, std::array<uint8_t, N>* bytes) {
  std::string text;
  if (!platform::ReadWholeFile(path, &text)) return false;
  std::optional<std::array<uint8_t, N>> parsed = ParseHex<N>(KeyTextLine(text));
  if (!parsed) {
    platform::SetLastSystemError(platform::kErrorInvalidData);
    return false;
  }
  *bytes = *parsed;
  return true;
}

bool WritePublicKey(const std::string& path, const PublicKey& key) {
  return platform::ReplaceFileContent(path, HexText(key) + "\n");
}

}  // namespace

bool LoadOrCreateServerKey(std::string_view data_folder, SecretKey* key) {
  const std::string secret_path = std::string(data_folder) + kServerSecretKeyFile;
  const std::string public_path = std::string(data_folder) + kServerPublicKeyFile;
  if (platform::PathExists(secret_path)) {
    if (!ReadHexFile(secret_path, key)) return false;
    // The public file is only a copy for administrators: it follows the secret key.
    PublicKey listed{};
    if (!ReadHexFile(public_path, &listed) || listed != PublicKeyOf(*key)) {
      WritePublicKey(public_path, PublicKeyOf(*key));
    }
    return true;
  }
  PublicKey public_key{};
  SecretKey secret{};
  if (!CreateKeyPair(&public_key, &secret)) return false;
  if (!CreateFolderPath(data_folder)) return false;
  if (!platform::WritePrivateFile(secret_path, HexText(secret) + "\n")) return false;
  if (!WritePublicKey(public_path, public_key)) return false;
  *key = secret;
  return true;
}

bool ReadServerPublicKey(std::string_view data_folder, PublicKey* key) {
  return ReadHexFile(std::string(data_folder) + kServerPublicKeyFile, key);
}

}  // namespace orv
