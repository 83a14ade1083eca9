// The choice of the X display, the handlers that Xlib calls on errors, and
// the way out when the display goes away.
#include "platform/posix/x11_display.h"

#include <X11/Xutil.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/posix/x11_shared.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace platform {
namespace posix {

namespace {

// Written once by ConfigureX11Display before any other thread exists; only
// read afterwards, so threads share it without a lock.
struct X11Choice {
  bool configured = false;
  std::string name;
  pthread_t mainThread;
};

X11Choice& Choice() {
  static X11Choice* const choice = new X11Choice;  // read until the process ends
  return *choice;
}

std::atomic<bool> displayLost{false};

// The error trap of this thread, if one is open.
thread_local int* trappedError = nullptr;

int OnXError(Display* /*display*/, XErrorEvent* event) {
  if (trappedError != nullptr) {
    if (*trappedError == 0) *trappedError = event->error_code;
    return 0;
  }
  // Xlib's own handler would end the process over one failed request.
  TraceX11("error %d on request %d.%d", event->error_code, event->request_code,
           event->minor_code);
  return 0;
}

bool TerminationIsHandled() {
  struct sigaction current;
  if (sigaction(SIGTERM, nullptr, &current) != 0) return false;
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// Called by Xlib on the thread that found the connection broken (the X
// server ended, or it dropped us). Xlib ends the process if the handler
// returns, from whatever thread that is, so it never does: the thread waits
// here while the main thread ends the program the ordinary way, which takes
// down the control socket and ends every connection.
int OnXIOError(Display* /*display*/) {
  if (!displayLost.exchange(true)) {
    std::fprintf(stderr, "quorvalex: lost the X display %s; stopping\n",
                 Choice().name.c_str());
    std::fflush(stderr);
    TraceX11("lost the display");
    // Before the event loop catches SIGTERM, or on the main thread itself,
    // there is no ordinary way to go: nothing has been set up yet that needs
    // taking down.
    if (pthread_equal(pthread_self(), Choice().mainThread) || !TerminationIsHandled()) {
      _exit(1);
    }
    kill(getpid(), SIGTERM);
  }
  for (;;) pause();
}

}  // namespace

X11ErrorTrap::X11ErrorTrap() : outer_(trappedError) { trappedError = &error_; }

X11ErrorTrap::~X11ErrorTrap() { trappedError = outer_; }

void TraceX11(const char* format, ...) {
  char line[256] = "X11: ";
  const size_t prefix = 5;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
  va_end(arguments);
  std::string text(line);
  text.push_back('\n');
  TraceWrite(NarrowToWide(text));
}

const std::string& X11DisplayName() { return Choice().name; }

Display* OpenX11Connection() { return XOpenDisplay(Choice().name.c_str()); }

bool DescribeRootPixels(Display* display, X11PixelLayout* layout, std::string* error) {
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  XVisualInfo wanted;
  wanted.visualid = XVisualIDFromVisual(visual);
  int found = 0;
  XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &wanted, &found);
  const int visualClass = (info != nullptr && found > 0) ? info->c_class : -1;
  if (info != nullptr) XFree(info);
  if (visualClass != TrueColor) {
    *error = "the X display " + Choice().name + " shows colour through a colour map (depth " +
             std::to_string(depth) + "); only TrueColor screens can be shared";
    return false;
  }
  int bitsPerPixel = 0;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) bitsPerPixel = formats[i].bits_per_pixel;
  }
  if (formats != nullptr) XFree(formats);
  layout->bytesPerPixel = bitsPerPixel / 8;
  layout->mostSignificantFirst = ImageByteOrder(display) == MSBFirst;
  layout->redMask = static_cast<uint32_t>(visual->red_mask);
  layout->greenMask = static_cast<uint32_t>(visual->green_mask);
  layout->blueMask = static_cast<uint32_t>(visual->blue_mask);
  X11PixelConverter converter;
  if (bitsPerPixel % 8 != 0 || !converter.Init(*layout)) {
    *error = "the X display " + Choice().name + " has pixels of " + std::to_string(bitsPerPixel) +
             " bits (depth " + std::to_string(depth) + ") that cannot be converted";
    return false;
  }
  return true;
}

bool ConfigureX11Display(const std::string& name, std::string* error) {
  X11Choice& choice = Choice();
  choice.name = name;
  choice.mainThread = pthread_self();
  // Xlib is made safe for threads before anything else of it runs, even
  // though each connection is used by one thread at a time: Xlib keeps
  // some state of its own across connections.
  XInitThreads();
  XSetErrorHandler(OnXError);
  XSetIOErrorHandler(OnXIOError);
  Display* display = OpenX11Connection();
  if (display == nullptr) {
    *error = "cannot open the X display " + name;
    return false;
  }
  X11PixelLayout layout;
  if (!DescribeRootPixels(display, &layout, error)) {
    XCloseDisplay(display);
    return false;
  }
  // Set before the input starts its watching thread, and only then.
  choice.configured = true;
  if (!StartX11Input(display, error)) {
    choice.configured = false;
    XCloseDisplay(display);
    return false;
  }
  TraceX11("serving the display %s", name.c_str());
  return true;
}

bool X11DisplayConfigured() { return Choice().configured; }

bool X11DisplayLost() { return displayLost.load(); }

}  // namespace posix
}  // namespace platform
