// The seal of a download chain: the SHA-256 of every module of a BeginUpdateDownload
// reply, and optionally the server's Ed25519 signature over them.
//
// It follows the module records of the reply. An agent that reads the head and the
// counted records only never looks at it, so it changes nothing for such agents.
//
//   "ORVS"  u32 count  count x 32-byte SHA-256  u32 flags
//   flags bit 0 set: 32-byte public key, 64-byte signature of ChainSealMessage
//
// Thread safety: plain functions on their arguments. Failure: see each function.
#ifndef ORVALLINE_COMMON_CHAIN_SEAL_H_
#define ORVALLINE_COMMON_CHAIN_SEAL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/version.h"

namespace orv {

inline constexpr char kChainSealMagic[] = "ORVS";
inline constexpr uint32_t kChainSealSigned = 1;
// Size of a signed seal without its digests.
inline constexpr size_t kChainSealFixedSize = 4 + 4 + 4 + kPublicKeySize + kSignatureSize;

struct ChainSeal {
  std::vector<Sha256Digest> digests;  // in chain order
  bool is_signed = false;
  PublicKey public_key{};
  Signature signature{};
};

// What the signature covers: a context text, the application system's name as the
// request carried it, the installed version of the request, the module records as
// sent, and the digests. Binding the request keeps a recorded reply from answering
// another one. Throws std::bad_alloc.
std::string ChainSealMessage(std::string_view apsys_name, const VersionNumber& installed,
                             std::string_view records,
                             const std::vector<Sha256Digest>& digests);

// The seal's wire bytes. Throws std::bad_alloc.
std::string EncodeChainSeal(const ChainSeal& seal);

enum class SealRead {
  kAbsent,     // nothing follows the records: a server without seals
  kMalformed,  // something follows that is not a whole seal for `count` modules
  kPresent,
};
// Reads the seal of a chain of `count` modules from the bytes after the records.
SealRead DecodeChainSeal(std::string_view tail, size_t count, ChainSeal* seal);

}  // namespace orv

#endif  // ORVALLINE_COMMON_CHAIN_SEAL_H_
