/*
 * Computes SHA-256 through OpenSSL's EVP interface and Ed25519 keys and signatures through
 * libsodium, with hexadecimal text for both. Sha256Hasher wraps one EVP context and resets it
 * after each digest. ParallelSha256 feeds fixed blocks to a Sha256Hasher, either on a worker
 * thread or, when that thread cannot start, inline. The caller fills one block while the worker
 * hashes the others. A mutex and one condition variable guard the queue of full blocks, the free
 * list and the finishing handshake. Sha256File streams a file through a plain Sha256Hasher.
 */
#include "common/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/system_error.h"

namespace orv {
namespace {

// These checks let the fixed-size arrays in digest.h be passed straight to libsodium without any
// length bookkeeping.
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == kSecretKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);

// Large pieces keep the per-call cost small next to the hashing itself.
constexpr size_t kHashPieceSize = 1 << 20;

void EnsureSodium() {
  // sodium_init is safe to call repeatedly and from several threads; SHA-256 works
  // even when it fails (it only picks faster code paths).
  static const int initialised = sodium_init();
  (void)initialised;
}

// Returns -1 for any character that is not a hexadecimal digit, which makes ParseHex reject the
// whole text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A null context is the failure state: Update then does nothing, and Finish returns all zeros.
Sha256Hasher::Sha256Hasher() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
  context_ = context;
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Hasher::Update(const void* data, size_t size) {
  if (context_ != nullptr)
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (context_ == nullptr ||
      EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) !=
          1 ||
      length != kSha256Size) {
    // A failed or short final leaves zeros rather than a partial digest.
    digest.fill(0);
  }
  // Ready for the next stream.
  if (context_ != nullptr &&
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = nullptr;
  }
  return digest;
}

ParallelSha256::ParallelSha256() = default;

ParallelSha256::~ParallelSha256() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

// On the first call, all kBlockCount blocks are allocated at once. Block 0 becomes the filling
// block and the rest go on the free list.
uint8_t* ParallelSha256::Reserve(size_t size) {
  if (size > kBlockSize || memory_failed_) return nullptr;
  if (blocks_.empty()) {
    try {
      blocks_.resize(kBlockCount);
      for (Block& block : blocks_) block.bytes = std::make_unique<uint8_t[]>(kBlockSize);
      for (size_t i = 1; i < kBlockCount; ++i) free_.push_back(i);
    } catch (const std::bad_alloc&) {
      blocks_.clear();
      free_.clear();
      // Once set, the flag makes every later Reserve return nullptr, and Commit ignores sizes
      // because `filling_` stays SIZE_MAX.
      memory_failed_ = true;
      return nullptr;
    }
    filling_ = 0;
  }
  // A piece that would overflow the filling block sends that block off first. With pieces of 32768
  // bytes, the 32nd piece ends exactly at kBlockSize and still fits, so the 33rd triggers Submit.
  if (blocks_[filling_].used + size > kBlockSize) Submit();
  Block& block = blocks_[filling_];
  // The pointer lies past the committed bytes, so a piece that is never committed is overwritten
  // by the next Reserve and never hashed.
  return block.bytes.get() + block.used;
}

void ParallelSha256::Commit(size_t size) {
  if (filling_ == SIZE_MAX) return;
  blocks_[filling_].used += size;
}

void ParallelSha256::Submit() {
  Block& full = blocks_[filling_];
  // The thread starts on the first Submit. If it cannot be created, `threadless_` stays set and
  // every block is hashed on the caller's thread.
  if (!threadless_ && !thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      threadless_ = true;
    }
  }
  if (threadless_) {
    hasher_.Update(full.bytes.get(), full.used);
    full.used = 0;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  queued_.push_back(filling_);
  changed_.notify_all();
  // When all blocks are queued, the caller waits here until the worker returns one; this bounds
  // the memory to kBlockCount blocks.
  changed_.wait(lock, [this] { return !free_.empty(); });
  filling_ = free_.back();
  free_.pop_back();
}

void ParallelSha256::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Queued blocks are handled before a finish request, so the digest covers every block
    // submitted before Finish.
    changed_.wait(lock, [this] { return stopping_ || finishing_ || !queued_.empty(); });
    if (!queued_.empty()) {
      const size_t index = queued_.front();
      queued_.pop_front();
      // Hashing runs without the lock, so the caller can keep queueing. Only this thread touches
      // `hasher_` and the queued block until its index is back on the free list.
      lock.unlock();
      Block& block = blocks_[index];
      hasher_.Update(block.bytes.get(), block.used);
      block.used = 0;
      lock.lock();
      free_.push_back(index);
      changed_.notify_all();
      continue;
    }
    if (finishing_) {
      // `hasher_.Finish` also restarts the stream, so the next stream begins from an empty state.
      finished_ = hasher_.Finish();
      finishing_ = false;
      changed_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

Sha256Digest ParallelSha256::Finish() {
  if (filling_ != SIZE_MAX && blocks_[filling_].used > 0) {
    // The last, partly filled block: hashed with the rest, in order.
    Submit();
  }
  // Without a thread, either because nothing was ever submitted or because it could not start,
  // every block has already gone through `hasher_` here.
  if (!thread_.joinable()) {
    return hasher_.Finish();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !finishing_; });
  return finished_;
}

bool Sha256File(std::string_view path, Sha256Digest* digest) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
  // A piece no larger than the file (one byte more, so the first read meets the end):
  // a module of a few kilobytes is not read through a zero-filled megabyte. When the
  // size is unknown, the full piece.
  uint64_t file_size = kHashPieceSize;
  if (!file.Size(&file_size)) file_size = kHashPieceSize;
  // A 6-byte file gives a 7-byte piece: the first read returns 6 bytes and the second returns 0.
  // An empty file gives a 1-byte piece that reads 0 at once.
  const size_t piece_size =
      file_size < kHashPieceSize ? static_cast<size_t>(file_size) + 1 : kHashPieceSize;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[piece_size]);
  if (!piece) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return false;
  }
  Sha256Hasher hasher;
  for (;;) {
    size_t got = 0;
    if (!file.Read(piece.get(), piece_size, &got)) return false;
    // The loop ends on a zero-byte read; a failed read returns false before any digest is written.
    if (got == 0) break;
    hasher.Update(piece.get(), got);
  }
  *digest = hasher.Finish();
  return true;
}

template <size_t N>
std::string HexText(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(N * 2);
  for (uint8_t byte : bytes) {
    // The high nibble comes first, so byte 0xAB gives "ab".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHex(std::string_view text) {
  // Exactly two digits per byte: 64 characters for a 32-byte array, 128 for a 64-byte array.
  if (text.size() != N * 2) return std::nullopt;
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// Only these sizes, 32 and 64, are instantiated. They also cover public keys (32) and signatures
// (64), whose sizes equal these.
template std::string HexText(const std::array<uint8_t, kSha256Size>&);
template std::string HexText(const std::array<uint8_t, kSecretKeySize>&);
template std::optional<std::array<uint8_t, kSha256Size>> ParseHex(std::string_view);
template std::optional<std::array<uint8_t, kSecretKeySize>> ParseHex(std::string_view);

// Cuts at the first CR or LF, then trims spaces and tabs at both ends: "  ab12\t\r\nrest" gives
// "ab12".
std::string_view KeyTextLine(std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  return text;
}

std::string DigestHex(const Sha256Digest& digest) { return HexText(digest); }

std::optional<Sha256Digest> ParseDigestHex(std::string_view text) {
  return ParseHex<kSha256Size>(text);
}

bool CreateKeyPair(PublicKey* public_key, SecretKey* secret_key) {
  // The call returns 0 on first success and 1 when already initialised; only a negative result is
  // a failure.
  if (sodium_init() < 0) {
    platform::SetLastSystemError(platform::kErrorNotEnoughMemory);
    return false;
  }
  crypto_sign_keypair(public_key->data(), secret_key->data());
  return true;
}

Signature SignMessage(std::string_view message, const SecretKey& secret_key) {
  EnsureSodium();
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  return signature;
}

bool VerifySignature(std::string_view message, const Signature& signature,
                     const PublicKey& public_key) {
  EnsureSodium();
  // libsodium returns 0 only when the signature verifies.
  return crypto_sign_verify_detached(
             signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), public_key.data()) == 0;
}

PublicKey PublicKeyOf(const SecretKey& secret_key) {
  PublicKey public_key{};
  // An Ed25519 secret key from libsodium carries its public key, which is copied out here without
  // any computation.
  crypto_sign_ed25519_sk_to_pk(public_key.data(), secret_key.data());
  return public_key;
}

}  // namespace orv
