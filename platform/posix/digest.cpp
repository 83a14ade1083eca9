// SHA-1 and Base64 from OpenSSL's libcrypto.
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>

namespace platform {

bool Sha1(const void* data, size_t size, uint8_t digest[kSha1Size]) {
  return SHA1(static_cast<const unsigned char*>(data), size, digest) != nullptr;
}

bool Base64Encode(const void* data, size_t size, std::string* text) {
  // Four characters for every three bytes begun, and EVP_EncodeBlock's terminator.
  if (size > static_cast<size_t>(INT_MAX) / 4 * 3 - 3) return false;
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          static_cast<const unsigned char*>(data), static_cast<int>(size));
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  *text = out;
  return true;
}

}  // namespace platform
