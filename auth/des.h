#pragma once
// DES encipherment (FIPS 46-3), the table-driven form. The key bits are read
// least significant bit first within each key byte, as the RFB password
// scheme expects: the result is standard DES under the key with every byte's
// bit order reversed.
#include <cstdint>

namespace qv {

// Owned by the caller, one per check, so two checks never share a schedule; it
// is key material, so the owner wipes it when done.
struct DesKeySchedule {
  // Two words per iteration, iteration 1 first: S-box groups 1,3,5,7 then 2,4,6,8,
  // one six-bit group in the low bits of each byte.
  uint32_t words[32];
};

// Fills schedule for encryption. Bit 7 of every key byte plays no part.
void DesSetKey(const uint8_t key[8], DesKeySchedule* schedule);
// Encrypts one block; input and output may be the same buffer.
void DesEncryptBlock(const DesKeySchedule& schedule, const uint8_t input[8], uint8_t output[8]);

}  // namespace qv
