#pragma once
// Input into the X display through the XTEST extension, in the shape of the
// platform's mouse and keyboard events. One connection serves every thread
// that injects, under one lock. Internal to platform/posix; brings in no Xlib.
#include <cstdint>

namespace platform {
namespace posix {

// One mouse event (the flags and 0..65535 absolute coordinates of
// platform::MouseEvent): the pointer moves to the pixel the coordinates
// name, then the left (button 1) and right (button 3) buttons go down or up
// as the flags say.
void X11MouseEvent(uint32_t flags, int32_t dx, int32_t dy);

// One key event for a virtual key: the key of the running keyboard map that
// carries the virtual key's keysym goes down or up. A keysym without a key
// in the map is skipped with one trace line. The generic shift, control and
// alt keys act on whichever of their left and right keys is down: going up
// releases them all, going down again presses the same ones (the left key
// when none was released), so a modifier that the viewer holds is put back
// as it was.
void X11KeyboardEvent(uint8_t virtualKey, bool down);

// The key's state word as the X server sees the keyboard now: 0x8000 while
// the key is down (for the generic shift, control and alt keys: while their
// left or right key is), 0x0001 while caps lock or num lock is locked on.
uint16_t X11KeyState(int virtualKey);

// The X keysym that a virtual key stands for: letters as lower case, the
// punctuation keys by their unshifted character on a US keyboard; 0 when the
// virtual key has none. The generic modifiers give their left keys.
uint32_t X11KeysymForVirtualKey(uint8_t virtualKey);

// The pixel that an absolute coordinate names on a side of `extent` pixels,
// for coordinates made as the pointer code makes them, pixel times
// 65535 / extent (truncated): every pixel, the last one included, comes back
// as itself. Anything beyond the side is held at its edge.
int32_t AbsoluteToPixel(int32_t absolute, int32_t extent);

}  // namespace posix
}  // namespace platform
