#pragma once
#include <cstdint>
#include "platform/ui.h"

namespace platform {

struct IconObject;
using Icon = IconObject*;

enum TrayAction : uint32_t { kTrayAdd = 0, kTrayModify = 1, kTrayDelete = 2 };

// Loads icon resource `number` as a 16 x 16 image; nullptr on failure.
Icon LoadIconImage(ModuleHandle module, int number, int width, int height);

// NOTIFYICONDATA's size on Windows CE, which the record's size field carries.
constexpr uint32_t kNotifyIconDataSize = 152;
// The record's flags: its icon field is valid.
constexpr uint32_t kNifIcon = 2;

// The notification icon record; mirrors NOTIFYICONDATA's meaningful fields.
struct NotifyIconData {
  uint32_t size;  // kNotifyIconDataSize
  Window window;
  uint32_t id;
  uint32_t flags;  // kNifIcon
  uint32_t callbackMessage;
  Icon icon;
  WChar tip[64];
};

// Adds, modifies or deletes the notification icon. True on success.
bool NotifyIcon(TrayAction action, const NotifyIconData* data);

}  // namespace platform
