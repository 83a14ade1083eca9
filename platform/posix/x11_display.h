#pragma once
// The live X display as the POSIX build's screen and input device: chosen at
// start, then read by the graphics layer and driven by the input layer. This
// header brings in no Xlib; the X files share x11_shared.h among themselves.
#include <string>

namespace platform {
namespace posix {

// Makes the X display `name` (as X writes it: ":1", "host:0.1") the screen
// and the input device of this process: opens it, checks that its root
// visual can be captured and that it injects input (XTEST), and starts
// watching the connection. Call once, on the main thread, before any other
// thread runs. False with a one-line reason when the display cannot be used.
bool ConfigureX11Display(const std::string& name, std::string* error);

// True once ConfigureX11Display succeeded: the graphics and input layers
// serve the X display instead of the virtual screen.
bool X11DisplayConfigured();

// True once a connection to the X display broke. The process has then said
// so on standard error and is on its way out; it ends with exit code 1.
bool X11DisplayLost();

}  // namespace posix
}  // namespace platform
