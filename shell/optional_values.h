#pragma once
// The stored values that go beyond the device, each optional: a store without
// one behaves as the device does. They sit under the same key as the six, with
// the same data form as the six numbers (wide decimal text, the text type),
// but they are never part of the six's rule: one of the six missing gives all
// six their defaults and leaves these alone, and one of these missing leaves
// its field at the default. The settings dialog does not show them.
#include <cstdint>
#include <string>

#include "core/settings.h"

namespace qv {

extern const char16_t kValueUpdates[];  // u"updates"

// Reads every optional value that the store holds into *settings; a missing
// one, or a key that cannot be opened, leaves its field as it is.
void LoadOptionalValues(Settings* settings);

// The settings as the program starts with them: LoadConfiguration, all six at
// their defaults when it fails, then the optional values.
Settings LoadSettings();

// The current value of the optional value called `name` (its stored name,
// "updates"); false for a name that is not one.
bool GetOptionalValue(const std::string& name, int32_t* value);

// Sets an optional value: the current Settings at once (connections accepted
// from now on see it), then the store. False for an unknown name, and when the
// store cannot take it, after the box "Could not create registry key" or
// "Could not set NAME value" (caption "SaveConfiguration"); the current
// Settings keep the new value all the same, as after a Save.
bool SetOptionalValue(const std::string& name, int32_t value);

}  // namespace qv
