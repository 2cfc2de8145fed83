// The digest goes through the library's SHA-256 functions themselves rather than its
// EVP layer: in OpenSSL 3 the first EVP call loads the library's providers (and, unless
// told otherwise, its configuration file), which costs several times what digesting a
// small file does. These functions are deprecated for new algorithms only and use the
// same processor-specific code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "digest.h"

namespace kestrix::platform {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest, &context);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace kestrix::platform
