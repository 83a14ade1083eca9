#pragma once
// The X display as a screen device context sees it: a connection of its own,
// the root window's size when it was opened, and the capture of the root
// window into a DIB. Internal to platform/posix; brings in no Xlib.
#include <cstdint>

#include "platform/posix/test_card.h"

namespace platform {
namespace posix {

struct X11Screen;

// A new screen on the configured X display, with its own connection and,
// where the X server shares memory with us (MIT-SHM), one shared segment
// for its whole life. nullptr, with a trace line, when it cannot be opened.
X11Screen* OpenX11Screen();
// Closes the connection; the shared segment goes with it.
void CloseX11Screen(X11Screen* screen);

// The root window's size when the screen was opened. It stays the size of
// this screen: a later change of the X screen's size is not followed.
int32_t X11ScreenWidth(const X11Screen& screen);
int32_t X11ScreenHeight(const X11Screen& screen);

// Reads the root window into the clip of target, which lies inside the
// screen's size. Where the X screen has become smaller than that, the part
// that no longer exists is black; where it has grown, only the old area is
// read. When the X server does not answer with pixels, the target keeps the
// pixels it had. Called by one thread at a time for a given screen.
void CaptureX11Screen(X11Screen& screen, const PixelTarget& target);

}  // namespace posix
}  // namespace platform
