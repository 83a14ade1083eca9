#pragma once
#include <cstdint>

namespace platform {

// One mouse event with the target platform's flag bits (absolute 0x8000,
// left down 0x0002, left up 0x0004, right down 0x0008, right up 0x0010) and
// absolute coordinates 0..65535 across the screen.
void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, uint32_t data, uintptr_t extra);
// One keyboard event: virtual key, scan code, flags (2: key up).
void KeyboardEvent(uint8_t virtualKey, uint8_t scanCode, uint32_t flags, uintptr_t extra);
// The scan code of a virtual key (0 when it has none).
uint32_t VirtualKeyToScanCode(uint32_t virtualKey);
// The key's state word: bit 0x8000 set while the key is down.
uint16_t GetKeyState(int virtualKey);

}  // namespace platform
