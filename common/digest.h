// SHA-256 digests of update module files (OpenSSL, which uses the processor's SHA
// instructions) and Ed25519 signatures over them (libsodium).
//
// Thread safety: every function may be called from any thread (libsodium is
// initialised once, on first use, under its own lock).
// Failure: functions return false and set the last system error; nothing throws.
#ifndef ORVALLINE_COMMON_DIGEST_H_
#define ORVALLINE_COMMON_DIGEST_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// Incremental SHA-256; feed bytes with Update, read the digest with Finish, which
// also starts the next stream.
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

// SHA-256 of a stream that arrives in pieces, hashed on a thread of its own while the
// caller goes on receiving: the caller reads each piece straight into Reserve's
// buffer, then Commit hands it over; full blocks of kBlockSize bytes are hashed
// behind the caller's back. Finish waits for the last block and starts the next
// stream. A receiver bound by the processor thus pays for hashing only where the
// hashing thread is slower than the receiving one.
//
// Ownership: owns its blocks and its thread (started on the first Commit, joined by
// the destructor). Thread safety: one caller thread at a time. Failure: when the
// thread cannot be started, the blocks are hashed on the caller's thread instead.
class ParallelSha256 {
 public:
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kBlockCount = 3;

  ParallelSha256();
  ~ParallelSha256();
  ParallelSha256(const ParallelSha256&) = delete;
  ParallelSha256& operator=(const ParallelSha256&) = delete;

  // A buffer of `size` bytes (at most kBlockSize) for the next piece; valid until the
  // next call. May wait until the hashing thread frees a block. nullptr when no
  // memory can be had for the blocks.
  uint8_t* Reserve(size_t size);
  // The first `size` bytes of the last reserved buffer are the stream's next bytes.
  void Commit(size_t size);
  // The digest of everything committed since the last Finish (or construction).
  Sha256Digest Finish();

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
  };
  void Submit();  // hands the filling block over, or hashes it here without a thread
  void Run();

  Sha256Hasher hasher_;  // used by the thread, or by the caller when there is none
  std::vector<Block> blocks_;
  size_t filling_ = SIZE_MAX;  // index of the block being filled
  bool memory_failed_ = false;
  bool threadless_ = false;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<size_t> queued_;  // full blocks, oldest first
  std::vector<size_t> free_;   // blocks that may be filled
  bool finishing_ = false;     // Finish wants the digest of what is queued
  bool stopping_ = false;
  Sha256Digest finished_{};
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
// The first line of a key file or value, without the blanks around it: what ParseHex
// reads from a file a person may have edited.
std::string_view KeyTextLine(std::string_view text);

}  // namespace orv

#endif  // ORVALLINE_COMMON_DIGEST_H_
