// bcrypt.h needs the types of windows.h before it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <new>

#include "digest.h"

namespace kestrix::platform {

namespace {

// BCrypt reports failures as NTSTATUS values; only these are tested.
constexpr NTSTATUS kSuccess = 0;

class Algorithm {
 public:
  Algorithm() {
    if (BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != kSuccess) {
      handle_ = nullptr;
    }
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  ~Algorithm() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
 public:
  explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
    if (BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0) != kSuccess) {
      handle_ = nullptr;
    }
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  ~Hash() {
    if (handle_) BCryptDestroyHash(handle_);
  }
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // With the provider present, creating and feeding a hash fails only for want of memory.
  Algorithm algorithm;
  if (!algorithm.get()) throw std::bad_alloc();
  Hash hash(algorithm.get());
  if (!hash.get()) throw std::bad_alloc();
  // BCryptHashData counts in ULONG, so larger inputs go in pieces.
  constexpr size_t kPiece = 1u << 30;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kPiece);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (BCryptHashData(hash.get(), data, static_cast<ULONG>(n), 0) != kSuccess) {
      throw std::bad_alloc();
    }
    bytes.remove_prefix(n);
  }
  unsigned char digest[32];
  if (BCryptFinishHash(hash.get(), digest, sizeof digest, 0) != kSuccess) throw std::bad_alloc();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace kestrix::platform
