/*
 * Gives the SHA-256 of a byte string as lower-case hex, using OpenSSL's one-shot digest and
 * to_hex.
 */
#include "infra/hash.h"

#include <openssl/evp.h>

#include <string>

#include "infra/encoding.h"

namespace wendral {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(digest, len);
}

}  // namespace wendral
