#pragma once
// The virtual input device of the POSIX build, as far as tests and the test
// card need to see into it. System code never includes this.
#include <cstdint>

namespace platform {
namespace posix {

// Forgets every key that injected events pressed, and every toggle, as if the
// process had just started.
void ResetVirtualKeyState();

// The input log is rotated when a line would take it past this many bytes:
// the full file becomes FILE.1 (replacing an older one) and FILE starts empty.
// 1 MiB unless set otherwise; 0 restores that default.
void SetInputLogLimit(uint64_t bytes);

// The character a US English keyboard types for virtualKey with shift down or
// not and caps lock on or off (caps lock affects letters only); keypad digits
// and the decimal point as with num lock on. 0 when the key types nothing
// printable.
char16_t UsLayoutCharacter(uint8_t virtualKey, bool shift, bool capsLockOn);

}  // namespace posix
}  // namespace platform
