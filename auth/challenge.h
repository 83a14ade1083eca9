#pragma once
#include <cstdint>

namespace qv {

constexpr int kChallengeSize = 16;

// True when response is the challenge enciphered (DES, two independent 8-byte
// blocks) under the key made from password: its first eight bytes, zero-filled.
// Leaves the expected response in challenge. Keeps no copy of the key. A null
// password is refused and leaves challenge untouched.
bool CheckChallengeResponse(const uint8_t response[kChallengeSize], uint8_t challenge[kChallengeSize],
                            const char* password);

}  // namespace qv
