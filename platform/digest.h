#pragma once
// The two encodings a WebSocket opening needs: a SHA-1 digest and Base64.
// Both come from a library the platform already keeps up to date (libcrypto
// on POSIX, CryptoAPI on Windows) rather than from a copy of our own.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr size_t kSha1Size = 20;

// The SHA-1 digest of `size` bytes. False when the platform cannot compute it.
bool Sha1(const void* data, size_t size, uint8_t digest[kSha1Size]);

// The standard Base64 form (RFC 4648, with '=' padding, no line breaks).
// False when the platform cannot encode.
bool Base64Encode(const void* data, size_t size, std::string* text);

}  // namespace platform
