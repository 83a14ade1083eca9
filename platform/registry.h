#pragma once
// The registry, or on platforms without one a store that keeps the same key,
// value names, types and data.
#include <cstdint>
#include <vector>
#include "platform/text.h"

namespace platform {

struct RegistryKeyObject;
using RegistryKey = RegistryKeyObject*;

constexpr uint32_t kRegSz = 1;      // REG_SZ
constexpr uint32_t kRegBinary = 3;  // REG_BINARY
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kKeyWrite = 0x20006;
// The single rights inside those: to read values, and to write them.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;

// Creates or opens HKEY_LOCAL_MACHINE\subkey. nullptr on failure.
RegistryKey RegistryCreateKey(const WString& subkey, uint32_t access);
// The type and size of a value's data; false when the value is missing.
bool RegistryQueryValueSize(RegistryKey key, const WString& name, uint32_t* type, uint32_t* size);
// Reads up to *size bytes of the value's data; *size becomes the count read.
bool RegistryQueryValue(RegistryKey key, const WString& name, uint8_t* data, uint32_t* size);
bool RegistrySetValue(RegistryKey key, const WString& name, uint32_t type, const uint8_t* data,
                      uint32_t size);
void RegistryCloseKey(RegistryKey key);

// Protects a secret so that only this machine can read it back.
bool ProtectSecret(const std::vector<uint8_t>& plain, std::vector<uint8_t>* protectedData);
// False when the data do not unprotect (tampered, or from another machine).
bool UnprotectSecret(const std::vector<uint8_t>& protectedData, std::vector<uint8_t>* plain);

}  // namespace platform
