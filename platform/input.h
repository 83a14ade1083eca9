#pragma once
#include <cstdint>

namespace platform {

// Mouse event flags.
constexpr uint32_t kMouseEventLeftDown = 0x0002;
constexpr uint32_t kMouseEventLeftUp = 0x0004;
constexpr uint32_t kMouseEventRightDown = 0x0008;
constexpr uint32_t kMouseEventRightUp = 0x0010;
// dx and dy are a position 0..65535 across the screen, not a movement.
constexpr uint32_t kMouseEventAbsolute = 0x8000;

// Keyboard event flag: the key goes up (without it, down).
constexpr uint32_t kKeyEventKeyUp = 0x0002;
// The bit of a key's state word that is set while the key is down.
constexpr uint16_t kKeyStateDown = 0x8000;

// Virtual keys of the modifiers.
constexpr uint8_t kVkShift = 0x10;
constexpr uint8_t kVkControl = 0x11;
constexpr uint8_t kVkAlt = 0x12;  // VK_MENU
constexpr uint8_t kVkCapsLock = 0x14;

// One mouse event: the flags above, and absolute coordinates 0..65535 across
// the screen.
void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, uint32_t data, uintptr_t extra);
// One keyboard event: virtual key, scan code, flags (0 or kKeyEventKeyUp).
void KeyboardEvent(uint8_t virtualKey, uint8_t scanCode, uint32_t flags, uintptr_t extra);
// The scan code of a virtual key (0 when it has none).
uint32_t VirtualKeyToScanCode(uint32_t virtualKey);
// The key's state word: kKeyStateDown set while the key is down.
uint16_t GetKeyState(int virtualKey);

}  // namespace platform
