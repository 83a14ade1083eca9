// Capture of an X display's root window: MIT-SHM where the X server shares
// memory with us, plain XGetImage where it does not (a display on another
// machine), and the conversion of the X pixels into the 24-bit DIB.
#include "platform/posix/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/x11_pixels.h"
#include "platform/posix/x11_shared.h"

namespace platform {
namespace posix {

struct X11Screen {
  Display* display = nullptr;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  // The root window's size when the screen was opened: this screen's size.
  int32_t width = 0;
  int32_t height = 0;
  // The root window's size as we last heard of it.
  int32_t liveWidth = 0;
  int32_t liveHeight = 0;
  X11PixelConverter converter;
  bool shared = false;
  XShmSegmentInfo segment = {};
  // The image header over the segment, of the size last read.
  XImage* sharedImage = nullptr;
};

namespace {

void DestroySharedHeader(XImage* image) {
  if (image == nullptr) return;
  // The pixels belong to the segment, not to the header.
  image->data = nullptr;
  XDestroyImage(image);
}

bool ReadRootSize(X11Screen& screen) {
  Window rootReturn;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  X11ErrorTrap trap;
  if (!XGetGeometry(screen.display, screen.root, &rootReturn, &x, &y, &width, &height, &border,
                    &depth) ||
      trap.Error() != 0) {
    return false;
  }
  screen.liveWidth = static_cast<int32_t>(width);
  screen.liveHeight = static_cast<int32_t>(height);
  return true;
}

// The segment is marked for removal as soon as the X server holds it too: from
// then on the system frees it when the last of us lets go, however this
// process or the X server ends, so no segment is ever left behind.
bool AttachSegment(X11Screen& screen) {
  // Asked first without MIT-SHM's own query, which complains on standard
  // error when the extension is missing.
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  if (!XQueryExtension(screen.display, "MIT-SHM", &opcode, &eventBase, &errorBase)) return false;
  XImage* image = XShmCreateImage(screen.display, screen.visual, static_cast<unsigned>(screen.depth),
                                  ZPixmap, nullptr, &screen.segment,
                                  static_cast<unsigned>(screen.width),
                                  static_cast<unsigned>(screen.height));
  if (image == nullptr) return false;
  const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(screen.height);
  // Readable by us alone: it holds what the screen shows.
  screen.segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (screen.segment.shmid < 0) {
    DestroySharedHeader(image);
    return false;
  }
  void* address = shmat(screen.segment.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(screen.segment.shmid, IPC_RMID, nullptr);
    DestroySharedHeader(image);
    return false;
  }
  screen.segment.shmaddr = static_cast<char*>(address);
  screen.segment.readOnly = False;
  bool attached = false;
  {
    // An X server on another machine, or in another IPC namespace, refuses
    // the segment; we then read the screen without it.
    X11ErrorTrap trap;
    attached = XShmAttach(screen.display, &screen.segment) != 0;
    XSync(screen.display, False);
    attached = attached && trap.Error() == 0;
  }
  shmctl(screen.segment.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(screen.segment.shmaddr);
    screen.segment = XShmSegmentInfo{};
    DestroySharedHeader(image);
    return false;
  }
  image->data = screen.segment.shmaddr;
  screen.sharedImage = image;
  screen.shared = true;
  return true;
}

// Size changes of the root window arrive as ConfigureNotify events on the
// root; reading what has arrived costs no round trip to the X server.
void TakeEvents(X11Screen& screen) {
  while (XPending(screen.display) > 0) {
    XEvent event;
    XNextEvent(screen.display, &event);
    if (event.type == ConfigureNotify && event.xconfigure.window == screen.root) {
      screen.liveWidth = event.xconfigure.width;
      screen.liveHeight = event.xconfigure.height;
    }
  }
}

// Reads width x height pixels at (x, y) of the root window. *owned: the image
// is the caller's to destroy.
XImage* ReadArea(X11Screen& screen, int32_t x, int32_t y, int32_t width, int32_t height,
                 bool* owned) {
  X11ErrorTrap trap;
  if (!screen.shared) {
    *owned = true;
    XImage* image = XGetImage(screen.display, screen.root, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image != nullptr && trap.Error() != 0) {
      XDestroyImage(image);
      image = nullptr;
    }
    return image;
  }
  *owned = false;
  XImage* image = screen.sharedImage;
  if (image->width != width || image->height != height) {
    // A smaller area fits the segment, which was made for the whole screen.
    XImage* resized = XShmCreateImage(screen.display, screen.visual,
                                      static_cast<unsigned>(screen.depth), ZPixmap,
                                      screen.segment.shmaddr, &screen.segment,
                                      static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (resized == nullptr) return nullptr;
    DestroySharedHeader(image);
    screen.sharedImage = image = resized;
  }
  if (!XShmGetImage(screen.display, screen.root, image, x, y, AllPlanes) || trap.Error() != 0) {
    return nullptr;
  }
  return image;
}

uint8_t* TargetAddress(const PixelTarget& target, int32_t x, int32_t y) {
  return target.firstRow + static_cast<ptrdiff_t>(y + target.shiftY) * target.rowStep +
         static_cast<ptrdiff_t>(x + target.shiftX) * 3;
}

void Blacken(const PixelTarget& target, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (left >= right || top >= bottom) return;
  for (int32_t y = top; y < bottom; ++y) {
    std::memset(TargetAddress(target, left, y), 0, static_cast<size_t>(right - left) * 3);
  }
}

}  // namespace

X11Screen* OpenX11Screen() {
  Display* display = OpenX11Connection();
  if (display == nullptr) {
    TraceX11("cannot open a connection to %s for a screen", X11DisplayName().c_str());
    return nullptr;
  }
  X11Screen* screen = new (std::nothrow) X11Screen;
  if (screen == nullptr) {
    XCloseDisplay(display);
    return nullptr;
  }
  screen->display = display;
  const int number = DefaultScreen(display);
  screen->root = RootWindow(display, number);
  screen->visual = DefaultVisual(display, number);
  screen->depth = DefaultDepth(display, number);
  // Listening first, then asking: no change of size slips in between.
  XSelectInput(display, screen->root, StructureNotifyMask);
  X11PixelLayout layout;
  std::string error;
  if (!ReadRootSize(*screen) || !DescribeRootPixels(display, &layout, &error) ||
      !screen->converter.Init(layout)) {
    TraceX11("cannot read the screen of %s%s%s", X11DisplayName().c_str(), error.empty() ? "" : ": ",
             error.c_str());
    XCloseDisplay(display);
    delete screen;
    return nullptr;
  }
  screen->width = screen->liveWidth;
  screen->height = screen->liveHeight;
  if (!AttachSegment(*screen)) {
    TraceX11("no shared memory with %s: the screen is read with XGetImage",
             X11DisplayName().c_str());
  }
  return screen;
}

void CloseX11Screen(X11Screen* screen) {
  if (screen == nullptr) return;
  if (screen->shared) XShmDetach(screen->display, &screen->segment);
  XCloseDisplay(screen->display);
  if (screen->shared) shmdt(screen->segment.shmaddr);
  DestroySharedHeader(screen->sharedImage);
  delete screen;
}

int32_t X11ScreenWidth(const X11Screen& screen) { return screen.width; }
int32_t X11ScreenHeight(const X11Screen& screen) { return screen.height; }

void CaptureX11Screen(X11Screen& screen, const PixelTarget& target) {
  TakeEvents(screen);
  // A read that fails has most likely met a change of size that has not
  // reached us yet: ask for the size and read once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t right = std::min(target.clipRight, screen.liveWidth);
    const int32_t bottom = std::min(target.clipBottom, screen.liveHeight);
    if (right <= target.clipLeft || bottom <= target.clipTop) {
      Blacken(target, target.clipLeft, target.clipTop, target.clipRight, target.clipBottom);
      return;
    }
    const int32_t width = right - target.clipLeft;
    const int32_t height = bottom - target.clipTop;
    bool owned = false;
    XImage* image = ReadArea(screen, target.clipLeft, target.clipTop, width, height, &owned);
    if (image != nullptr) {
      if (image->bits_per_pixel == 8 * screen.converter.BytesPerPixel()) {
        for (int32_t row = 0; row < height; ++row) {
          const uint8_t* source = reinterpret_cast<const uint8_t*>(image->data) +
                                  static_cast<size_t>(row) * static_cast<size_t>(image->bytes_per_line);
          screen.converter.ConvertRow(source, width,
                                      TargetAddress(target, target.clipLeft, target.clipTop + row));
        }
        Blacken(target, right, target.clipTop, target.clipRight, bottom);
        Blacken(target, target.clipLeft, bottom, target.clipRight, target.clipBottom);
      }
      if (owned) XDestroyImage(image);
      return;
    }
    if (!ReadRootSize(screen)) return;
  }
}

}  // namespace posix
}  // namespace platform
