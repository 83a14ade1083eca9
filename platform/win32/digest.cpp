// SHA-1 and Base64 from the platform's CryptoAPI.
#include "platform/digest.h"

#include "platform/win32/win32.h"

#include <wincrypt.h>

#include <climits>

namespace platform {

bool Sha1(const void* data, size_t size, uint8_t digest[kSha1Size]) {
  if (size > static_cast<size_t>(ULONG_MAX)) return false;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return false;
  }
  HCRYPTHASH hash = 0;
  bool ok = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) != FALSE;
  if (ok) {
    ok = CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(size), 0) != FALSE;
    DWORD length = kSha1Size;
    ok = ok && CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) != FALSE &&
         length == kSha1Size;
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(provider, 0);
  return ok;
}

bool Base64Encode(const void* data, size_t size, std::string* text) {
  if (size == 0) {
    text->clear();
    return true;
  }
  if (size > static_cast<size_t>(ULONG_MAX) / 2) return false;
  // Plain CRYPT_STRING_BASE64: the flag that drops the line breaks is missing
  // from older systems, so they are taken out here instead.
  const DWORD flags = CRYPT_STRING_BASE64;
  DWORD length = 0;
  if (!CryptBinaryToStringA(static_cast<const BYTE*>(data), static_cast<DWORD>(size), flags,
                            nullptr, &length)) {
    return false;
  }
  std::string out(length, '\0');
  if (!CryptBinaryToStringA(static_cast<const BYTE*>(data), static_cast<DWORD>(size), flags,
                            &out[0], &length)) {
    return false;
  }
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    if (c == '\0') break;
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  *text = clean;
  return true;
}

}  // namespace platform
