// Input injection through the system's own input stream.
#include "platform/input.h"

#include "platform/win32/win32.h"

namespace platform {

// The platform's names for these numbers are ours; the values are the system's.
static_assert(kMouseEventLeftDown == MOUSEEVENTF_LEFTDOWN &&
                  kMouseEventLeftUp == MOUSEEVENTF_LEFTUP &&
                  kMouseEventRightDown == MOUSEEVENTF_RIGHTDOWN &&
                  kMouseEventRightUp == MOUSEEVENTF_RIGHTUP &&
                  kMouseEventAbsolute == MOUSEEVENTF_ABSOLUTE,
              "mouse event flags");
static_assert(kKeyEventKeyUp == KEYEVENTF_KEYUP, "keyboard event flag");
static_assert(kVkShift == VK_SHIFT && kVkControl == VK_CONTROL && kVkAlt == VK_MENU &&
                  kVkCapsLock == VK_CAPITAL,
              "virtual keys of the modifiers");

void MouseEvent(uint32_t flags, int32_t dx, int32_t dy, uint32_t data, uintptr_t extra) {
  // Windows CE places the pointer at an absolute position whether or not the
  // event says it moved; desktop Windows (and Wine) take the position only
  // from an event that carries the move flag, and would otherwise press the
  // buttons wherever the pointer happens to be.
  if ((flags & MOUSEEVENTF_ABSOLUTE) != 0) flags |= MOUSEEVENTF_MOVE;
  mouse_event(flags, static_cast<DWORD>(dx), static_cast<DWORD>(dy), data,
              static_cast<ULONG_PTR>(extra));
}

void KeyboardEvent(uint8_t virtualKey, uint8_t scanCode, uint32_t flags, uintptr_t extra) {
  keybd_event(virtualKey, scanCode, flags, static_cast<ULONG_PTR>(extra));
}

uint32_t VirtualKeyToScanCode(uint32_t virtualKey) {
  return MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC);
}

uint16_t GetKeyState(int virtualKey) {
  // The asking thread is a connection's reader, which owns no window and
  // reads no keyboard messages, so the key state of its own message queue
  // would never change. The asynchronous state is the one that the events
  // just injected (by this or another connection) and the local keyboard move.
  return static_cast<uint16_t>(GetAsyncKeyState(virtualKey));
}

}  // namespace platform
