#pragma once
// What the X screen and the X input share: the display's name, one way to
// open a connection to it, and the catching of X errors. Internal to the X
// files of platform/posix.
#include <X11/Xlib.h>

#include <cstdint>
#include <string>

#include "platform/posix/x11_pixels.h"

namespace platform {
namespace posix {

// The display that ConfigureX11Display chose.
const std::string& X11DisplayName();

// A new connection to that display; nullptr when it cannot be opened. Each
// connection is used by one thread at a time: its owner guarantees that.
Display* OpenX11Connection();

// The layout of a pixel of the root window's images on `display`; false
// when the root visual is not TrueColor or its pixels cannot be converted,
// with the reason in *error.
bool DescribeRootPixels(Display* display, X11PixelLayout* layout, std::string* error);

// While one lives, X errors that arrive on this thread are kept here instead
// of being written to the trace log. Xlib calls the error handler on the
// thread that reads the error, which is the thread that made the failing
// request once it waits for a reply or calls XSync.
class X11ErrorTrap {
 public:
  X11ErrorTrap();
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // The code of the first error caught (0: none).
  int Error() const { return error_; }

 private:
  int error_ = 0;
  int* outer_;
};

// One line in the trace log, "X11: " and the formatted text.
__attribute__((format(printf, 1, 2))) void TraceX11(const char* format, ...);

// The input side, started by ConfigureX11Display with the connection it
// opened for its checks (taken over: it becomes the input connection). False
// with a reason when the display cannot inject input.
bool StartX11Input(Display* display, std::string* error);

}  // namespace posix
}  // namespace platform
