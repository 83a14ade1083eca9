// The registry under HKEY_LOCAL_MACHINE, and the stored password protected
// with the data-protection API for this machine.
#include "platform/registry.h"

#include "platform/win32/win32.h"

#include <wincrypt.h>

#include <climits>
#include <cstring>

namespace platform {

// The platform's names for these numbers are ours; the values are the system's.
static_assert(kRegSz == REG_SZ && kRegBinary == REG_BINARY, "value types");
static_assert(kKeyAllAccess == KEY_ALL_ACCESS && kKeyWrite == KEY_WRITE, "access rights");

namespace {

HKEY Native(RegistryKey key) { return reinterpret_cast<HKEY>(key); }

constexpr int kReadAttempts = 3;

}  // namespace

RegistryKey RegistryCreateKey(const WString& subkey, uint32_t access) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(subkey), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, access, nullptr, &key, &disposition);
  if (r != ERROR_SUCCESS) return nullptr;
  return reinterpret_cast<RegistryKey>(key);
}

bool RegistryQueryValueSize(RegistryKey key, const WString& name, uint32_t* type, uint32_t* size) {
  if (key == nullptr) return false;
  DWORD valueType = 0;
  DWORD valueSize = 0;
  if (RegQueryValueExW(Native(key), win32::Wide(name), nullptr, &valueType, nullptr, &valueSize) !=
      ERROR_SUCCESS) {
    return false;
  }
  if (type != nullptr) *type = valueType;
  if (size != nullptr) *size = valueSize;
  return true;
}

bool RegistryQueryValue(RegistryKey key, const WString& name, uint8_t* data, uint32_t* size) {
  if (key == nullptr || size == nullptr) return false;
  if (*size > 0 && data == nullptr) return false;
  DWORD count = *size;
  LONG r = RegQueryValueExW(Native(key), win32::Wide(name), nullptr, nullptr, data, &count);
  if (r == ERROR_SUCCESS) {
    *size = count;
    return true;
  }
  if (r != ERROR_MORE_DATA) return false;
  // The value is longer than the caller's buffer (it may have grown since
  // its size was asked): read it whole elsewhere and hand over the front.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    DWORD needed = 0;
    if (RegQueryValueExW(Native(key), win32::Wide(name), nullptr, nullptr, nullptr, &needed) !=
        ERROR_SUCCESS) {
      return false;
    }
    std::vector<uint8_t> whole(needed > 0 ? needed : 1);
    count = needed;
    r = RegQueryValueExW(Native(key), win32::Wide(name), nullptr, nullptr, whole.data(), &count);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) return false;
    uint32_t taken = count < *size ? count : *size;
    if (taken > 0) std::memcpy(data, whole.data(), taken);
    *size = taken;
    return true;
  }
  return false;
}

bool RegistrySetValue(RegistryKey key, const WString& name, uint32_t type, const uint8_t* data,
                      uint32_t size) {
  if (key == nullptr || (size > 0 && data == nullptr)) return false;
  return RegSetValueExW(Native(key), win32::Wide(name), 0, type, data, size) == ERROR_SUCCESS;
}

void RegistryCloseKey(RegistryKey key) {
  if (key != nullptr) RegCloseKey(Native(key));
}

bool ProtectSecret(const std::vector<uint8_t>& plain, std::vector<uint8_t>* protectedData) {
  if (protectedData == nullptr || plain.size() > static_cast<size_t>(INT_MAX)) return false;
  // An empty password is protected like any other: the blob still proves
  // that this machine wrote it.
  static BYTE nothing = 0;
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(plain.size());
  in.pbData = plain.empty() ? &nothing : const_cast<BYTE*>(plain.data());
  DATA_BLOB out;
  out.cbData = 0;
  out.pbData = nullptr;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return false;
  }
  protectedData->assign(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool UnprotectSecret(const std::vector<uint8_t>& protectedData, std::vector<uint8_t>* plain) {
  if (plain == nullptr || protectedData.empty() ||
      protectedData.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(protectedData.size());
  in.pbData = const_cast<BYTE*>(protectedData.data());
  DATA_BLOB out;
  out.cbData = 0;
  out.pbData = nullptr;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return false;
  }
  plain->assign(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

}  // namespace platform
