#pragma once
#include <cstdint>
#include "platform/ui.h"

namespace platform {

struct IconObject;
using Icon = IconObject*;

enum TrayAction : uint32_t { kTrayAdd = 0, kTrayModify = 1, kTrayDelete = 2 };

// The record's size as the first form of NOTIFYICONDATA has it, the form that
// Windows CE takes.
constexpr uint32_t kNotifyIconDataSize = 152;
// Record flags: the callback message is valid; the icon is valid.
constexpr uint32_t kNifMessage = 0x1;
constexpr uint32_t kNifIcon = 0x2;

// Loads icon resource `number` as a 16 x 16 image; nullptr on failure.
Icon LoadIconImage(ModuleHandle module, int number, int width, int height);

// The notification icon record; mirrors NOTIFYICONDATA's meaningful fields.
struct NotifyIconData {
  uint32_t size;  // kNotifyIconDataSize
  Window window;
  uint32_t id;
  uint32_t flags;  // kNif* bits
  uint32_t callbackMessage;
  Icon icon;
  WChar tip[64];
};

// Adds, modifies or deletes the notification icon. True on success.
bool NotifyIcon(TrayAction action, const NotifyIconData* data);

}  // namespace platform
