#include "shell/config_store.h"

#include <cstddef>

#include "platform/registry.h"
#include "platform/trace.h"

namespace qv {

const char16_t kConfigSubkey[] = u"Software\\Quorvalex";
const char16_t kValueUFreq[] = u"ufreq";
const char16_t kValueSName[] = u"sname";
const char16_t kValuePort[] = u"port";
const char16_t kValueSecurity[] = u"security";
const char16_t kValueEncoding[] = u"encoding";
const char16_t kValuePassword[] = u"password";
const char16_t kValueHttp[] = u"http";

namespace {

// Clears a buffer that held a password; volatile so the stores are not
// dropped as dead.
void Wipe(std::vector<uint8_t>* buffer) {
  volatile uint8_t* bytes = buffer->data();
  for (size_t i = 0; i < buffer->size(); ++i) bytes[i] = 0;
  buffer->clear();
}

bool ReadValue(platform::RegistryKey key, const char16_t* name, uint32_t* type, std::vector<uint8_t>* data) {
  uint32_t size = 0;
  if (!platform::RegistryQueryValueSize(key, name, type, &size)) return false;
  data->assign(size, 0);
  if (!platform::RegistryQueryValue(key, name, data->data(), &size)) return false;
  data->resize(size);
  return true;
}

bool ReadNumber(platform::RegistryKey key, const char16_t* name, int32_t* value) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(key, name, &type, &data)) return false;
  *value = NumberFromData(data);
  return true;
}

bool ReadText(platform::RegistryKey key, const char16_t* name, std::string* text) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(key, name, &type, &data)) return false;
  *text = TextFromData(data);
  return true;
}

bool ReadPassword(platform::RegistryKey key, std::string* password) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(key, kValuePassword, &type, &data)) return false;
  if (type != platform::kRegBinary) {
    *password = TextFromData(data);
    Wipe(&data);
    return true;
  }
  std::vector<uint8_t> plain;
  if (!platform::UnprotectSecret(data, &plain)) {
    platform::TraceWrite(u"LoadConfiguration: the stored password could not be unprotected\n");
    return false;
  }
  *password = TextFromData(plain);
  Wipe(&plain);
  return true;
}

bool IsWhiteSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

Settings DefaultSettings() {
  Settings settings;  // the record's own defaults, but for the password
  settings.password = QV_DEFAULT_PASSWORD;
  return settings;
}

bool LoadConfiguration(Settings* settings) {
  KeyOwner key(platform::RegistryCreateKey(kConfigSubkey, platform::kKeyAllAccess));
  if (key.get() == nullptr) return false;
  // Only the six are read here; whatever else the record holds stays.
  Settings loaded = *settings;
  if (!ReadNumber(key.get(), kValueUFreq, &loaded.uFreq)) return false;
  if (!ReadText(key.get(), kValueSName, &loaded.sName)) return false;
  if (!ReadNumber(key.get(), kValuePort, &loaded.port)) return false;
  if (!ReadNumber(key.get(), kValueSecurity, &loaded.security)) return false;
  if (!ReadNumber(key.get(), kValueEncoding, &loaded.encoding)) return false;
  if (!ReadPassword(key.get(), &loaded.password)) return false;
  *settings = loaded;
  return true;
}

bool LoadOptionalNumber(const char16_t* name, int32_t* value) {
  KeyOwner key(platform::RegistryCreateKey(kConfigSubkey, platform::kKeyAllAccess));
  return key.get() != nullptr && ReadNumber(key.get(), name, value);
}

bool SaveNumberValue(const char16_t* name, int32_t value) {
  KeyOwner key(platform::RegistryCreateKey(kConfigSubkey, platform::kKeyWrite));
  if (key.get() == nullptr) return false;
  std::vector<uint8_t> data = WideTextData(DecimalText(value));
  return platform::RegistrySetValue(key.get(), name, platform::kRegSz, data.data(),
                                    static_cast<uint32_t>(data.size()));
}

platform::WString DecimalText(int32_t value) {
  // Through 64 bits so that INT32_MIN has a magnitude.
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  platform::WString digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) digits.insert(digits.begin(), u'-');
  return digits;
}

int32_t ParseDecimal(const platform::WString& text) {
  size_t pos = 0;
  while (pos < text.size() && IsWhiteSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : static_cast<int64_t>(INT32_MAX);
  int64_t magnitude = 0;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    magnitude = magnitude * 10 + (text[pos] - u'0');
    // Stay saturated at the limit however many digits follow.
    if (magnitude > limit) magnitude = limit;
    ++pos;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::vector<uint8_t> WideTextData(const platform::WString& text) {
  std::vector<uint8_t> data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::vector<uint8_t> NarrowTextData(const std::string& text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

int32_t NumberFromData(const std::vector<uint8_t>& data) {
  platform::WString text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return ParseDecimal(text);
}

std::string TextFromData(const std::vector<uint8_t>& data) {
  std::string text;
  // One allocation: a password read here leaves no stray copies behind.
  text.reserve(data.size());
  for (uint8_t byte : data) {
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

bool ProtectPassword(const std::string& password, std::vector<uint8_t>* data) {
  std::vector<uint8_t> plain(password.begin(), password.end());
  bool ok = platform::ProtectSecret(plain, data);
  Wipe(&plain);
  return ok;
}

}  // namespace qv
