#include "shell/optional_values.h"

#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "shell/config_store.h"

namespace qv {

const char16_t kValueUpdates[] = u"updates";

namespace {

struct OptionalValue {
  const char16_t* name;
  int32_t Settings::*field;
};

const OptionalValue kOptionalValues[] = {
    {kValueUpdates, &Settings::updates},
    {kValueHttp, &Settings::http},
};

const OptionalValue* FindOptionalValue(const std::string& name) {
  for (const OptionalValue& value : kOptionalValues) {
    if (platform::NarrowToWide(name) == value.name) return &value;
  }
  return nullptr;
}

}  // namespace

void LoadOptionalValues(Settings* settings) {
  KeyOwner key(platform::RegistryCreateKey(kConfigSubkey, platform::kKeyAllAccess));
  if (key.get() == nullptr) return;
  for (const OptionalValue& value : kOptionalValues) {
    uint32_t type = 0;
    uint32_t size = 0;
    if (!platform::RegistryQueryValueSize(key.get(), value.name, &type, &size)) continue;
    std::vector<uint8_t> data(size, 0);
    if (!platform::RegistryQueryValue(key.get(), value.name, data.data(), &size)) continue;
    data.resize(size);
    settings->*value.field = NumberFromData(data);
  }
}

Settings LoadSettings() {
  Settings settings;
  if (!LoadConfiguration(&settings)) settings = DefaultSettings();
  LoadOptionalValues(&settings);
  return settings;
}

bool GetOptionalValue(const std::string& name, int32_t* result) {
  const OptionalValue* value = FindOptionalValue(name);
  if (value == nullptr) return false;
  *result = CurrentSettings().*value->field;
  return true;
}

bool SetOptionalValue(const std::string& name, int32_t newValue) {
  const OptionalValue* value = FindOptionalValue(name);
  if (value == nullptr) return false;
  Settings settings = CurrentSettings();
  settings.*value->field = newValue;
  ReplaceSettings(settings);

  KeyOwner key(platform::RegistryCreateKey(kConfigSubkey, platform::kKeyWrite));
  if (key.get() == nullptr) {
    platform::ShowMessageBox(u"Could not create registry key", u"SaveConfiguration");
    return false;
  }
  std::vector<uint8_t> data = WideTextData(DecimalText(newValue));
  if (!platform::RegistrySetValue(key.get(), value->name, platform::kRegSz, data.data(),
                                  static_cast<uint32_t>(data.size()))) {
    platform::ShowMessageBox(u"Could not set " + platform::WString(value->name) + u" value",
                             u"SaveConfiguration");
    return false;
  }
  return true;
}

}  // namespace qv
