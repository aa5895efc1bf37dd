// The server's Ed25519 key pair, kept in its data folder: the secret key readable by
// the server's user only, the public key beside it for administrators to hand out.
// Workstations pin the public key and refuse downloads signed with any other.
//
// Replacing the key: stop the server, delete both files, start it (a new pair is
// made), and pin the new public key on every workstation.
//
// Thread safety: plain functions. Failure: false with the system error.
#ifndef ORVALLINE_SERVER_SERVER_KEY_H_
#define ORVALLINE_SERVER_SERVER_KEY_H_

#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/pinned_keys.h"  // kServerPublicKeyFile

namespace orv {

inline constexpr char kServerSecretKeyFile[] = "ServerKey.secret";

// Reads the secret key of `data_folder` (ending in "/"), or creates the pair when
// neither file exists. A secret key file that is not a key fails (13) and is left
// alone; a missing public key file is written again from the secret key.
bool LoadOrCreateServerKey(std::string_view data_folder, SecretKey* key);

// The public key of `data_folder` as its file holds it (64 hexadecimal digits).
bool ReadServerPublicKey(std::string_view data_folder, PublicKey* key);

}  // namespace orv

#endif  // ORVALLINE_SERVER_SERVER_KEY_H_
