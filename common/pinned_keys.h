// The servers' public keys a workstation trusts, one per server name, in
// ServerKeys.ini beside Settings.ini ([SERVERKEYS] NAME=64 hexadecimal digits).
//
// A key is pinned on the first signed download from a server name (trust on first
// use) or by the setup from a file the administrator hands out; from then on a
// download from that name must carry a signature of that key.
//
// Thread safety: each call reads or rewrites the whole file; the file is replaced in
// one rename, so a reader never sees half a file. Failure: false with the system
// error; a missing file reads as no pins.
#ifndef ORVALLINE_COMMON_PINNED_KEYS_H_
#define ORVALLINE_COMMON_PINNED_KEYS_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"

namespace orv {

// The server's public key file in its data folder.
inline constexpr char kServerPublicKeyFile[] = "ServerKey.pub";

// D(agent) + "Settings/ServerKeys.ini".
std::string PinnedKeysPath();

// The key pinned for `server_name` (case-insensitive); empty when none is.
std::optional<PublicKey> ReadPinnedKey(std::string_view server_name);

// Pins `key` for `server_name`, replacing an earlier one. Creates the folder and the
// file when missing.
bool WritePinnedKey(std::string_view server_name, const PublicKey& key);

// Reads a public key file (its first line, 64 hexadecimal digits). 13 when the
// content is not a key.
bool ReadPublicKeyFile(std::string_view path, PublicKey* key);

}  // namespace orv

#endif  // ORVALLINE_COMMON_PINNED_KEYS_H_
