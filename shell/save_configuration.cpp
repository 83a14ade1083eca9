#include "shell/save_configuration.h"

#include <cstdint>
#include <vector>

#include "core/security_types.h"
#include "core/settings.h"
#include "encoding/encoder.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "shell/config_store.h"
#include "shell/settings_dialog.h"

namespace qv {

namespace {

// Buffer sizes given to GetControlText, the terminator included: the
// numbers keep 9 characters, the name 10, the password 16.
constexpr int kNumberTextCount = 10;
constexpr int kNameTextCount = 11;
constexpr int kPasswordTextCount = 17;

platform::WString ControlText(platform::Window dialog, int controlId, int maxCount) {
  std::vector<platform::WChar> buffer(static_cast<size_t>(maxCount), 0);
  int count = platform::GetControlText(dialog, controlId, buffer.data(), maxCount);
  if (count < 0) count = 0;
  return platform::WString(buffer.data(), static_cast<size_t>(count));
}

void Report(const char16_t* text) { platform::ShowMessageBox(text, u"SaveConfiguration"); }

bool SetValue(platform::RegistryKey key, const char16_t* name, uint32_t type,
              const std::vector<uint8_t>& data) {
  return platform::RegistrySetValue(key, name, type, data.data(),
                                    static_cast<uint32_t>(data.size()));
}

}  // namespace

void SaveConfiguration() {
  platform::Window dialog = SettingsDialog();
  Settings settings = CurrentSettings();
  settings.uFreq = ParseDecimal(ControlText(dialog, kControlFreq, kNumberTextCount));
  settings.sName = platform::WideToNarrow(ControlText(dialog, kControlName, kNameTextCount));
  settings.port = ParseDecimal(ControlText(dialog, kControlDisplay, kNumberTextCount));
  // The security list is in type order from the first type, so the entry
  // gives the type; any other selection than Hextile's entry means Raw.
  settings.security =
      platform::ComboGetSelection(dialog, kControlSecurity) + static_cast<int32_t>(kSecurityNone);
  settings.encoding =
      platform::ComboGetSelection(dialog, kControlEncoding) == kEncodingEntryHextile
          ? kEncodingHextile
          : kEncodingRaw;
  settings.password =
      platform::WideToNarrow(ControlText(dialog, kControlPassword, kPasswordTextCount));
  ReplaceSettings(settings);

  KeyOwner key(platform::RegistryCreateKey(kConfigSubkey, platform::kKeyWrite));
  if (key.get() == nullptr) {
    Report(u"Could not create registry key");
    return;
  }
  struct Value {
    const char16_t* name;
    std::vector<uint8_t> data;
    const char16_t* failure;
  };
  const Value texts[] = {
      {kValueUFreq, WideTextData(DecimalText(settings.uFreq)), u"Could not set uFreq value"},
      {kValueSName, NarrowTextData(settings.sName), u"Could not set sName value"},
      {kValuePort, WideTextData(DecimalText(settings.port)), u"Could not set port value"},
      {kValueSecurity, WideTextData(DecimalText(settings.security)),
       u"Could not set security value"},
      {kValueEncoding, WideTextData(DecimalText(settings.encoding)),
       u"Could not set encoding value"},
  };
  bool written = true;
  for (const Value& value : texts) {
    if (!SetValue(key.get(), value.name, platform::kRegSz, value.data)) {
      Report(value.failure);
      written = false;
      break;
    }
  }
  if (written) {
    // A password that cannot be protected is not stored at all, never in the clear.
    std::vector<uint8_t> protectedPassword;
    if (!ProtectPassword(settings.password, &protectedPassword) ||
        !SetValue(key.get(), kValuePassword, platform::kRegBinary, protectedPassword)) {
      Report(u"Could not set password value");
    }
  }
}

}  // namespace qv
