#pragma once
// The configuration store: reading the settings from the registry at start,
// and the data forms that the registry layout gives each value, shared with
// SaveConfiguration so that both sides agree byte for byte.
//
// Key HKEY_LOCAL_MACHINE "Software\Quorvalex"; all values but the protected
// password have the text type (kRegSz):
//   "ufreq", "port", "security", "encoding": UTF-16LE decimal text and one zero character
//   "sname": 8-bit characters and one zero byte
//   "password": the password's 8-bit characters protected for this machine (kRegBinary);
//               a text-type value is read as plain 8-bit text like "sname"
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qv {

extern const char16_t kConfigSubkey[];     // u"Software\\Quorvalex"
extern const char16_t kValueUFreq[];       // u"ufreq"
extern const char16_t kValueSName[];       // u"sname"
extern const char16_t kValuePort[];        // u"port"
extern const char16_t kValueSecurity[];    // u"security"
extern const char16_t kValueEncoding[];    // u"encoding"
extern const char16_t kValuePassword[];    // u"password"
// Optional values, never one of the six: a store without them behaves as
// before they existed.
extern const char16_t kValueHttp[];        // u"http": 1 serves browsers too

// An open registry key, closed when its owner goes; never copied.
class KeyOwner {
 public:
  explicit KeyOwner(platform::RegistryKey key) : key_(key) {}
  ~KeyOwner() {
    if (key_ != nullptr) platform::RegistryCloseKey(key_);
  }
  KeyOwner(const KeyOwner&) = delete;
  KeyOwner& operator=(const KeyOwner&) = delete;
  platform::RegistryKey get() const { return key_; }

 private:
  platform::RegistryKey key_;
};

// uFreq 100, sName "Kestrel", port 0, security 1, encoding 5, and the
// password chosen at build time.
Settings DefaultSettings();

// Opens (creating it empty if missing) the configuration key with full access
// and reads the six values in the order ufreq, sname, port, security,
// encoding, password. True only when all six were read; *settings then
// holds the values read (its other fields as they were). False when the key cannot be opened, a value is missing,
// or a protected password cannot be unprotected (one trace line says so,
// never the password); *settings is then left unchanged and the caller runs
// on DefaultSettings().
bool LoadConfiguration(Settings* settings);

// Reads an optional number value (as the six numbers are read). False, with
// *value left as it is, when the key or the value is missing.
bool LoadOptionalNumber(const char16_t* name, int32_t* value);
// Stores a number value as the six numbers are stored: wide decimal text,
// type 1. False when the key cannot be opened or the value not set.
bool SaveNumberValue(const char16_t* name, int32_t value);

// The base-10 text of a value, with a leading '-' when it is negative.
platform::WString DecimalText(int32_t value);

// Parses like wcstol in base 10, without locale: leading white space (space,
// tab, line feed, vertical tab, form feed, carriage return) is skipped, one
// '+' or '-' is allowed, digits are read up to the first other character;
// text without digits gives 0. A number outside the 32-bit range gives
// INT32_MIN or INT32_MAX, as wcstol does where long has 32 bits.
int32_t ParseDecimal(const platform::WString& text);

// Value data of a wide text: its UTF-16LE code units and one zero character,
// (characters + 1) * 2 bytes.
std::vector<uint8_t> WideTextData(const platform::WString& text);
// Value data of an 8-bit text: its characters and one zero byte.
std::vector<uint8_t> NarrowTextData(const std::string& text);

// A number value's data read back: UTF-16LE text up to the first zero
// character or the end of the data (an odd last byte is ignored), parsed by
// ParseDecimal. Whatever the value's type.
int32_t NumberFromData(const std::vector<uint8_t>& data);
// A text value's data read back: 8-bit characters up to the first zero byte
// or the end of the data.
std::string TextFromData(const std::vector<uint8_t>& data);

// The "password" value's data: the password's characters (no terminator)
// protected for this machine, to be stored with type kRegBinary. False when
// the platform cannot protect it.
bool ProtectPassword(const std::string& password, std::vector<uint8_t>* data);

}  // namespace qv
