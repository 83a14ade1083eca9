// Mouse and keyboard events into the X display through XTEST, and the key
// state as the X server knows it.
#include "platform/posix/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "platform/input.h"
#include "platform/posix/x11_shared.h"

namespace platform {
namespace posix {

namespace {

constexpr unsigned kLeftButton = 1;
constexpr unsigned kRightButton = 3;

constexpr uint8_t kVkNumLock = 0x90;

constexpr uint16_t kKeyToggled = 0x0001;

struct KeysymTable {
  uint32_t keysym[256];
};

// Virtual keys of the Win32 set to X keysyms. Keys whose virtual key means
// something other than a key of a keyboard (the mail launcher that the
// acute dead key borrows, codes Windows leaves unassigned) have none.
constexpr KeysymTable MakeKeysymTable() {
  KeysymTable t{};
  t.keysym[0x08] = XK_BackSpace;
  t.keysym[0x09] = XK_Tab;
  t.keysym[0x0C] = XK_Clear;
  t.keysym[0x0D] = XK_Return;
  t.keysym[kVkShift] = XK_Shift_L;
  t.keysym[kVkControl] = XK_Control_L;
  t.keysym[kVkAlt] = XK_Alt_L;
  t.keysym[0x13] = XK_Pause;
  t.keysym[kVkCapsLock] = XK_Caps_Lock;
  t.keysym[0x1B] = XK_Escape;
  t.keysym[0x20] = XK_space;
  t.keysym[0x21] = XK_Prior;
  t.keysym[0x22] = XK_Next;
  t.keysym[0x23] = XK_End;
  t.keysym[0x24] = XK_Home;
  t.keysym[0x25] = XK_Left;
  t.keysym[0x26] = XK_Up;
  t.keysym[0x27] = XK_Right;
  t.keysym[0x28] = XK_Down;
  t.keysym[0x29] = XK_Select;
  t.keysym[0x2A] = XK_Print;
  t.keysym[0x2B] = XK_Execute;
  t.keysym[0x2C] = XK_Print;
  t.keysym[0x2D] = XK_Insert;
  t.keysym[0x2E] = XK_Delete;
  t.keysym[0x2F] = XK_Help;
  for (int i = 0; i < 10; ++i) t.keysym[0x30 + i] = XK_0 + static_cast<uint32_t>(i);
  for (int i = 0; i < 26; ++i) t.keysym[0x41 + i] = XK_a + static_cast<uint32_t>(i);
  t.keysym[0x5B] = XK_Super_L;
  t.keysym[0x5C] = XK_Super_R;
  t.keysym[0x5D] = XK_Menu;
  for (int i = 0; i < 10; ++i) t.keysym[0x60 + i] = XK_KP_0 + static_cast<uint32_t>(i);
  t.keysym[0x6A] = XK_KP_Multiply;
  t.keysym[0x6B] = XK_KP_Add;
  t.keysym[0x6C] = XK_KP_Separator;
  t.keysym[0x6D] = XK_KP_Subtract;
  t.keysym[0x6E] = XK_KP_Decimal;
  t.keysym[0x6F] = XK_KP_Divide;
  for (int i = 0; i < 24; ++i) t.keysym[0x70 + i] = XK_F1 + static_cast<uint32_t>(i);
  t.keysym[kVkNumLock] = XK_Num_Lock;
  t.keysym[0x91] = XK_Scroll_Lock;
  t.keysym[0xA0] = XK_Shift_L;
  t.keysym[0xA1] = XK_Shift_R;
  t.keysym[0xA2] = XK_Control_L;
  t.keysym[0xA3] = XK_Control_R;
  t.keysym[0xA4] = XK_Alt_L;
  t.keysym[0xA5] = XK_Alt_R;
  t.keysym[0xBA] = XK_semicolon;
  t.keysym[0xBB] = XK_equal;
  t.keysym[0xBC] = XK_comma;
  t.keysym[0xBD] = XK_minus;
  t.keysym[0xBE] = XK_period;
  t.keysym[0xBF] = XK_slash;
  t.keysym[0xC0] = XK_grave;
  t.keysym[0xDB] = XK_bracketleft;
  t.keysym[0xDC] = XK_backslash;
  t.keysym[0xDD] = XK_bracketright;
  t.keysym[0xDE] = XK_apostrophe;
  t.keysym[0xE2] = XK_less;  // the key beside left shift on 102-key boards
  return t;
}

constexpr KeysymTable kKeysyms = MakeKeysymTable();

// The generic shift, control and alt keys stand for a left and a right key.
struct GenericModifier {
  uint8_t virtualKey;
  KeySym left;
  KeySym right;
};

constexpr GenericModifier kGenericModifiers[] = {
    {kVkShift, XK_Shift_L, XK_Shift_R},
    {kVkControl, XK_Control_L, XK_Control_R},
    {kVkAlt, XK_Alt_L, XK_Alt_R},
};
constexpr int kGenericCount = 3;

// The one connection that injects. Every reader thread of every viewer
// injects through it, and the watching thread reads its events: all under
// `lock`, and every field below is guarded by it.
struct X11Input {
  std::mutex lock;
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  int32_t width = 0;  // the root window's size as last heard
  int32_t height = 0;
  // The keys that the last release of each generic modifier let go of,
  // pressed again by its next press (0: none).
  KeyCode released[kGenericCount][2] = {};
  // The left and right buttons of XTEST's pointer as we left them.
  bool leftDown = false;
  bool rightDown = false;
};

X11Input& Input() {
  static X11Input* const input = new X11Input;  // detached threads inject until the end
  return *input;
}

bool KeyIsDown(const char keys[32], KeyCode code) {
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

int GenericIndex(uint8_t virtualKey) {
  for (int i = 0; i < kGenericCount; ++i) {
    if (kGenericModifiers[i].virtualKey == virtualKey) return i;
  }
  return -1;
}

void TakeEventsLocked(X11Input& input) {
  while (XPending(input.display) > 0) {
    XEvent event;
    XNextEvent(input.display, &event);
    if (event.type == MappingNotify) {
      // Someone changed the keyboard map: keysyms must find the new keys.
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == ConfigureNotify && event.xconfigure.window == input.root) {
      input.width = event.xconfigure.width;
      input.height = event.xconfigure.height;
    }
  }
}

// Waits on the input connection for as long as the process runs. Besides
// keeping the keyboard map and the screen size current, it is what notices
// at once that the X server has gone, even while no viewer is connected:
// reading a broken connection calls the handler that ends the process.
void WatchInput() {
  // Termination signals belong to the main thread's event loop, which waits
  // for them; this thread may have been started before it blocked them.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  X11Input& input = Input();
  const int fd = ConnectionNumber(input.display);
  for (;;) {
    pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, -1) < 0) continue;
    std::lock_guard<std::mutex> hold(input.lock);
    TakeEventsLocked(input);
  }
}

void SetButtonLocked(X11Input& input, unsigned button, bool down, bool* isDown) {
  if (*isDown == down) return;
  XTestFakeButtonEvent(input.display, button, down ? True : False, CurrentTime);
  *isDown = down;
}

void SendKeyLocked(X11Input& input, KeyCode code, bool down) {
  XTestFakeKeyEvent(input.display, code, down ? True : False, CurrentTime);
}

void GenericModifierLocked(X11Input& input, int index, bool down) {
  const GenericModifier& modifier = kGenericModifiers[index];
  const KeyCode sides[2] = {XKeysymToKeycode(input.display, modifier.left),
                            XKeysymToKeycode(input.display, modifier.right)};
  char keys[32];
  XQueryKeymap(input.display, keys);
  KeyCode* released = input.released[index];
  if (!down) {
    for (int side = 0; side < 2; ++side) {
      released[side] = KeyIsDown(keys, sides[side]) ? sides[side] : 0;
      if (released[side] != 0) SendKeyLocked(input, released[side], false);
    }
    return;
  }
  if (KeyIsDown(keys, sides[0]) || KeyIsDown(keys, sides[1])) return;
  bool pressed = false;
  for (int side = 0; side < 2; ++side) {
    if (released[side] != 0) {
      SendKeyLocked(input, released[side], true);
      pressed = true;
    }
    released[side] = 0;
  }
  if (pressed) return;
  if (sides[0] == 0) {
    TraceX11("no key for keysym 0x%04lx (virtual key 0x%02x); skipped", modifier.left,
             modifier.virtualKey);
    return;
  }
  SendKeyLocked(input, sides[0], true);
}

}  // namespace

uint32_t X11KeysymForVirtualKey(uint8_t virtualKey) { return kKeysyms.keysym[virtualKey]; }

int32_t AbsoluteToPixel(int32_t absolute, int32_t extent) {
  if (extent <= 0) return 0;
  const int32_t step = std::max<int32_t>(1, 65535 / extent);
  return std::clamp<int32_t>(absolute / step, 0, extent - 1);
}

bool StartX11Input(Display* display, std::string* error) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    *error = "the X display " + X11DisplayName() +
             " has no XTEST extension: viewers could not work its pointer and keyboard";
    return false;
  }
  X11Input& input = Input();
  input.display = display;
  input.screen = DefaultScreen(display);
  input.root = RootWindow(display, input.screen);
  // A client that grabs the server must not hold up the viewers' input.
  XTestGrabControl(display, True);
  XSelectInput(display, input.root, StructureNotifyMask);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, input.root, &attributes)) {
    *error = "cannot read the root window of the X display " + X11DisplayName();
    input.display = nullptr;
    return false;
  }
  input.width = attributes.width;
  input.height = attributes.height;
  std::thread(WatchInput).detach();
  return true;
}

void X11MouseEvent(uint32_t flags, int32_t dx, int32_t dy) {
  X11Input& input = Input();
  std::lock_guard<std::mutex> hold(input.lock);
  if (input.display == nullptr) return;
  if (flags & kMouseEventAbsolute) {
    XTestFakeMotionEvent(input.display, input.screen, AbsoluteToPixel(dx, input.width),
                         AbsoluteToPixel(dy, input.height), CurrentTime);
  } else if (dx != 0 || dy != 0) {
    XTestFakeRelativeMotionEvent(input.display, dx, dy, CurrentTime);
  }
  // The events state where each button should be, and repeat states that
  // have not changed; X is told only of changes, as a real mouse tells it.
  if (flags & (kMouseEventLeftDown | kMouseEventLeftUp)) {
    SetButtonLocked(input, kLeftButton, (flags & kMouseEventLeftDown) != 0, &input.leftDown);
  }
  if (flags & (kMouseEventRightDown | kMouseEventRightUp)) {
    SetButtonLocked(input, kRightButton, (flags & kMouseEventRightDown) != 0, &input.rightDown);
  }
  XFlush(input.display);
}

void X11KeyboardEvent(uint8_t virtualKey, bool down) {
  X11Input& input = Input();
  std::lock_guard<std::mutex> hold(input.lock);
  if (input.display == nullptr) return;
  const int generic = GenericIndex(virtualKey);
  if (generic >= 0) {
    GenericModifierLocked(input, generic, down);
    XFlush(input.display);
    return;
  }
  const uint32_t keysym = kKeysyms.keysym[virtualKey];
  if (keysym == 0) {
    TraceX11("no keysym for virtual key 0x%02x; skipped", virtualKey);
    return;
  }
  const KeyCode code = XKeysymToKeycode(input.display, keysym);
  if (code == 0) {
    TraceX11("no key for keysym 0x%04x (virtual key 0x%02x); skipped", keysym, virtualKey);
    return;
  }
  SendKeyLocked(input, code, down);
  XFlush(input.display);
}

uint16_t X11KeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  X11Input& input = Input();
  std::lock_guard<std::mutex> hold(input.lock);
  if (input.display == nullptr) return 0;
  KeyCode codes[2] = {0, 0};
  const int generic = GenericIndex(static_cast<uint8_t>(virtualKey));
  if (generic >= 0) {
    codes[0] = XKeysymToKeycode(input.display, kGenericModifiers[generic].left);
    codes[1] = XKeysymToKeycode(input.display, kGenericModifiers[generic].right);
  } else if (kKeysyms.keysym[virtualKey] != 0) {
    codes[0] = XKeysymToKeycode(input.display, kKeysyms.keysym[virtualKey]);
  }
  char keys[32];
  XQueryKeymap(input.display, keys);
  uint16_t state = (KeyIsDown(keys, codes[0]) || KeyIsDown(keys, codes[1])) ? kKeyStateDown : 0;
  if (virtualKey == kVkCapsLock || virtualKey == kVkNumLock) {
    const unsigned lockMask = virtualKey == kVkCapsLock
                                  ? static_cast<unsigned>(LockMask)
                                  : XkbKeysymToModifiers(input.display, XK_Num_Lock);
    XkbStateRec xkbState;
    if (lockMask != 0 && XkbGetState(input.display, XkbUseCoreKbd, &xkbState) == Success &&
        (xkbState.locked_mods & lockMask) != 0) {
      state |= kKeyToggled;
    }
  }
  return state;
}

}  // namespace posix
}  // namespace platform
