/*
 * Builds the byte string a chain seal signs, and turns seals into their wire bytes and back.
 * ChainSealMessage and EncodeChainSeal append fields in a fixed order through PutU32 from
 * common/frame.h. DecodeChainSeal reads them with GetU32 at the same offsets, so the writer and
 * the reader must change together.
 */
#include "common/chain_seal.h"

#include <cstring>

#include "common/frame.h"

namespace orv {
namespace {

constexpr char kSealContext[] = "Orvalline download chain v1";

// Writes `value` as four bytes in PutU32's byte order; every length, count and flags word here
// goes through it.
void AppendU32Text(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), 4);
}

template <size_t N>
void AppendBytes(std::string* out, const std::array<uint8_t, N>& bytes) {
  out->append(reinterpret_cast<const char*>(bytes.data()), N);
}

}  // namespace

std::string ChainSealMessage(std::string_view apsys_name, const VersionNumber& installed,
                             std::string_view records,
                             const std::vector<Sha256Digest>& digests) {
  // Because a length comes before the name and before the records, field boundaries stay fixed:
  // name "ab" with records "c" and name "a" with records "bc" give different messages.
  std::string message(kSealContext, sizeof kSealContext);  // with its terminator
  AppendU32Text(&message, static_cast<uint32_t>(apsys_name.size()));
  message.append(apsys_name);
  AppendU32Text(&message, installed.versionHigh);
  AppendU32Text(&message, installed.versionLow);
  AppendU32Text(&message, static_cast<uint32_t>(records.size()));
  message.append(records);
  // The digests follow without a count of their own, so a verifier must pass the same digests in
  // the same order.
  for (const Sha256Digest& digest : digests) AppendBytes(&message, digest);
  return message;
}

std::string EncodeChainSeal(const ChainSeal& seal) {
  std::string out(kChainSealMagic, 4);
  AppendU32Text(&out, static_cast<uint32_t>(seal.digests.size()));
  for (const Sha256Digest& digest : seal.digests) AppendBytes(&out, digest);
  AppendU32Text(&out, seal.is_signed ? kChainSealSigned : 0);
  if (seal.is_signed) {
    AppendBytes(&out, seal.public_key);
    AppendBytes(&out, seal.signature);
  }
  return out;
}

SealRead DecodeChainSeal(std::string_view tail, size_t count, ChainSeal* seal) {
  // Only an empty tail counts as absent; even a single trailing byte is malformed.
  if (tail.empty()) return SealRead::kAbsent;
  const auto* bytes = reinterpret_cast<const uint8_t*>(tail.data());
  if (tail.size() < 8 || std::memcmp(bytes, kChainSealMagic, 4) != 0 ||
      GetU32(bytes + 4) != count) {
    return SealRead::kMalformed;
  }
  // With count 3 the digests end at 8 + 3 * 32 = 104 and the flags take bytes 104 to 107, so a
  // tail shorter than 108 bytes is malformed.
  const size_t digests_end = 8 + count * kSha256Size;
  if (tail.size() < digests_end + 4) return SealRead::kMalformed;
  seal->digests.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(seal->digests[i].data(), bytes + 8 + i * kSha256Size, kSha256Size);
  }
  const uint32_t flags = GetU32(bytes + digests_end);
  // Only bit 0 is read; a seal with other flag bits set still decodes.
  seal->is_signed = (flags & kChainSealSigned) != 0;
  size_t end = digests_end + 4;
  if (seal->is_signed) {
    if (tail.size() < end + kPublicKeySize + kSignatureSize) return SealRead::kMalformed;
    std::memcpy(seal->public_key.data(), bytes + end, kPublicKeySize);
    std::memcpy(seal->signature.data(), bytes + end + kPublicKeySize, kSignatureSize);
    end += kPublicKeySize + kSignatureSize;
  }
  // Later versions may add more behind; what this reader knows is complete.
  return SealRead::kPresent;
}

}  // namespace orv
