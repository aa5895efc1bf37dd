// SHA-256 digests of update module files (OpenSSL, which uses the processor's SHA
// instructions) and Ed25519 signatures over them (libsodium).
//
// Thread safety: every function may be called from any thread (libsodium is
// initialised once, on first use, under its own lock).
// Failure: functions return false and set the last system error; nothing throws.
#ifndef ORVALLINE_COMMON_DIGEST_H_
#define ORVALLINE_COMMON_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// Incremental SHA-256; feed bytes with Update, read the digest once with Finish.
// Owns its digest context. Only when the library cannot allocate a context does
// Finish return all zero bytes, which no file's digest matches.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(const void* data, size_t size);
  Sha256Digest Finish();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX
};

// The digest of the whole file at `path`, read in large pieces. False with the
// system error of the failing open or read.
bool Sha256File(std::string_view path, Sha256Digest* digest);

// 64 lowercase hexadecimal digits.
std::string DigestHex(const Sha256Digest& digest);
// The digest of 64 hexadecimal digits (either case); empty for anything else.
std::optional<Sha256Digest> ParseDigestHex(std::string_view text);

// Ed25519 keys and signatures.
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;
inline constexpr size_t kSignatureSize = 64;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using SecretKey = std::array<uint8_t, kSecretKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

// A new random key pair. False only when the library cannot start.
bool CreateKeyPair(PublicKey* public_key, SecretKey* secret_key);
// The detached signature of `message`.
Signature SignMessage(std::string_view message, const SecretKey& secret_key);
// True when `signature` is `public_key`'s signature of `message`.
bool VerifySignature(std::string_view message, const Signature& signature,
                     const PublicKey& public_key);
// The public half kept inside a secret key.
PublicKey PublicKeyOf(const SecretKey& secret_key);

// Hexadecimal texts of keys (lowercase); parsing takes either case and refuses any
// other length or character.
template <size_t N>
std::string HexText(const std::array<uint8_t, N>& bytes);
template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHex(std::string_view text);

}  // namespace orv

#endif  // ORVALLINE_COMMON_DIGEST_H_
