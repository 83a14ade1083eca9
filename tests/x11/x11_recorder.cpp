// A small X client for the X11 tests, which it helps to see the X side with
// X's own eyes:
//   x11_recorder DISPLAY record SECONDS   a window over the whole screen with the
//                                         keyboard focus; one line per key and
//                                         button event, until SECONDS pass
//   x11_recorder DISPLAY keys-down        the keysyms (level 1) of the keys down now
//   x11_recorder DISPLAY kill-client PID  drops the first X connection of process PID
// Lines go to standard output, flushed one by one.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Milliseconds on the monotonic clock, so the record deadline does not move when the wall clock is
// set; for example, 3 s and 250000000 ns give 3250.
long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The format attribute lets the compiler check each Say call's arguments against its printf format
// string.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  // Flushing after every line lets a reader on a pipe see each event as it happens, not when the
  // buffer fills or the program ends.
  std::fflush(stdout);
}

int Record(Display* display, int seconds) {
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XSetWindowAttributes attributes;
  // With override-redirect, no window manager moves or decorates the window, so it stays at 0,0 at
  // the full screen size.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  // The key and button masks bring the events that get printed; StructureNotify brings the
  // MapNotify on which focus is asked for; FocusChange brings the FocusIn on which "ready" is
  // printed.
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          StructureNotifyMask | FocusChangeMask;
  const Window window = XCreateWindow(
      display, root, 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
      static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent, InputOutput,
      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, window);
  // For example, 5 seconds at NowMs 1000 gives a deadline of 6000; events still queued when the
  // deadline passes go unreported.
  const long long deadline = NowMs() + seconds * 1000LL;
  bool mapped = false;
  bool focused = false;
  while (NowMs() < deadline) {
    // XNextEvent would block past the deadline when nothing is queued, so the loop waits on the
    // connection's descriptor for at most 50 ms and checks the deadline again.
    if (XPending(display) == 0) {
      pollfd watched = {ConnectionNumber(display), POLLIN, 0};
      poll(&watched, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        // Focus is asked for only once the window is mapped, and only on the first MapNotify.
        if (!mapped) {
          mapped = true;
          XSetInputFocus(display, window, RevertToParent, CurrentTime);
        }
        break;
      case FocusIn:
        if (!focused) {
          focused = true;
          // Printed once, with the window's id, on the first FocusIn: from then on, key events go
          // to this window.
          Say("ready 0x%lx\n", window);
        }
        break;
      case KeyPress:
      case KeyRelease: {
        char text[16];
        KeySym keysym = NoSymbol;
        // Only the keysym is printed; the translated text is ignored and no compose state is kept.
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        Say("key %s 0x%lx keycode %u state 0x%x\n", event.type == KeyPress ? "press" : "release",
            keysym, event.xkey.keycode, event.xkey.state);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        // Root coordinates, which here equal window coordinates because the window lies at 0,0
        // over the whole screen.
        Say("button %s %u at %d %d state 0x%x\n",
            event.type == ButtonPress ? "press" : "release", event.xbutton.button,
            event.xbutton.x_root, event.xbutton.y_root, event.xbutton.state);
        break;
      default:
        break;
    }
  }
  return 0;
}

int KeysDown(Display* display) {
  // XQueryKeymap fills 32 bytes, one bit per keycode: keycode c is bit c % 8 of byte c / 8, so
  // keycode 38 is bit 6 of byte 4.
  char keys[32];
  XQueryKeymap(display, keys);
  std::string line = "down";
  for (int code = 0; code < 256; ++code) {
    if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
    char name[32];
    std::snprintf(name, sizeof name, " 0x%lx",
                  XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0));
    line += name;
  }
  // With no key down, the line is just "down".
  Say("%s\n", line.c_str());
  return 0;
}

int KillClient(Display* display, long pid) {
  // Client 0 with the PID mask asks for the process id of every client.
  XResClientIdSpec all = {0, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &all, &count, &ids) != Success) {
    Say("no X-Resource answer\n");
    return 1;
  }
  XID victim = 0;
  for (long i = 0; i < count; ++i) {
    // Of several connections from the same process, the one with the lowest client XID is taken;
    // victim 0 means none has been found yet.
    if (XResGetClientPid(&ids[i]) == pid && (victim == 0 || ids[i].spec.client < victim)) {
      victim = ids[i].spec.client;
    }
  }
  // The reply is freed before either outcome is reported.
  XResClientIdsDestroy(count, ids);
  if (victim == 0) {
    Say("no client of pid %ld\n", pid);
    return 1;
  }
  XKillClient(display, victim);
  // XSync makes the server carry out the kill before "killed" is printed.
  XSync(display, False);
  Say("killed 0x%lx\n", victim);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x11_recorder DISPLAY record SECONDS|keys-down|kill-client PID\n");
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_recorder: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string mode = argv[2];
  // Stays 2, as for a usage error, when the mode is unknown or its argument is missing.
  int result = 2;
  if (mode == "record" && argc == 4) {
    result = Record(display, std::atoi(argv[3]));
  } else if (mode == "keys-down") {
    result = KeysDown(display);
  } else if (mode == "kill-client" && argc == 4) {
    result = KillClient(display, std::atol(argv[3]));
  }
  // Closing the connection also destroys the window that Record created.
  XCloseDisplay(display);
  return result;
}
