#include "input/keys.h"

#include <cstddef>

#include "platform/input.h"

namespace qv {
namespace {

using platform::kVkAlt;
using platform::kVkCapsLock;
using platform::kVkControl;
using platform::kVkShift;

constexpr uint8_t kNeedsShift = 0x01;
constexpr uint8_t kNeedsControl = 0x02;
constexpr uint8_t kNeedsAlt = 0x04;

// Lock keys would leave the device's lock state out of step with the viewer's,
// so their events are dropped both ways.
constexpr uint32_t LockKeysyms[] = {
    0xFF14,  // Scroll_Lock
    0xFFE5,  // Caps_Lock
    0xFF7F,  // Num_Lock
};

struct SpecialKey {
  uint32_t virtualKey;  // only the low byte is sent
  uint32_t keySymbol;
};

// Searched from the top, first match wins, so the order matters: space and the
// keypad keys share virtual keys with others, and the lock entries sit behind
// LockKeysyms and are never reached.
constexpr SpecialKey SpecialKeyTable[] = {
    // Dead keys go out as the code of the accent itself; 0x60 is also keypad 0.
    {0x60, 0xFE50},  // dead_grave
    {0xB4, 0xFE51},  // dead_acute
    {0x7E, 0xFE53},  // dead_tilde
    {0x5E, 0xFE52},  // dead_circumflex
    {0x08, 0xFF08},  // BackSpace
    {0x09, 0xFF09},  // Tab
    {0x0C, 0xFF0B},  // Clear
    {0x0D, 0xFF0D},  // Return
    {0xA0, 0xFFE1},  // Shift_L
    {0xA1, 0xFFE2},  // Shift_R
    {0xA2, 0xFFE3},  // Control_L
    {0xA3, 0xFFE4},  // Control_R
    {0xA4, 0xFFE9},  // Alt_L
    {0xA5, 0xFFEA},  // Alt_R
    {0x13, 0xFF13},  // Pause
    {0x14, 0xFFE5},  // Caps_Lock
    {0x1B, 0xFF1B},  // Escape
    {0x20, 0x0020},  // space, without the character path's modifier handling
    {0x21, 0xFF55},  // Page_Up
    {0x22, 0xFF56},  // Page_Down
    {0x23, 0xFF57},  // End
    {0x24, 0xFF50},  // Home
    {0x25, 0xFF51},  // Left
    {0x26, 0xFF52},  // Up
    {0x27, 0xFF53},  // Right
    {0x28, 0xFF54},  // Down
    {0x29, 0xFF60},  // Select
    {0x2B, 0xFF62},  // Execute
    {0x2C, 0xFF61},  // Print
    {0x2D, 0xFF63},  // Insert
    {0x2E, 0xFFFF},  // Delete
    {0x2F, 0xFF6A},  // Help
    {0x60, 0xFFB0},  // KP_0
    {0x61, 0xFFB1},  // KP_1
    {0x62, 0xFFB2},  // KP_2
    {0x63, 0xFFB3},  // KP_3
    {0x64, 0xFFB4},  // KP_4
    {0x65, 0xFFB5},  // KP_5
    {0x66, 0xFFB6},  // KP_6
    {0x67, 0xFFB7},  // KP_7
    {0x68, 0xFFB8},  // KP_8
    {0x69, 0xFFB9},  // KP_9
    {0x20, 0xFF80},  // KP_Space
    {0x09, 0xFF89},  // KP_Tab
    {0x0D, 0xFF8D},  // KP_Enter
    {0x70, 0xFF91},  // KP_F1
    {0x71, 0xFF92},  // KP_F2
    {0x72, 0xFF93},  // KP_F3
    {0x73, 0xFF94},  // KP_F4
    {0x24, 0xFF95},  // KP_Home
    {0x25, 0xFF96},  // KP_Left
    {0x26, 0xFF97},  // KP_Up
    {0x27, 0xFF98},  // KP_Right
    {0x28, 0xFF99},  // KP_Down
    {0x21, 0xFF9A},  // KP_Page_Up
    {0x21, 0xFF9A},  // KP_Page_Up, listed twice; the first one wins
    {0x22, 0xFF9B},  // KP_Page_Down
    {0x22, 0xFF9B},  // KP_Page_Down, listed twice; the first one wins
    {0x23, 0xFF9C},  // KP_End
    {0x2D, 0xFF9E},  // KP_Insert
    {0x2E, 0xFF9F},  // KP_Delete
    {0x6A, 0xFFAA},  // KP_Multiply
    {0x6B, 0xFFAB},  // KP_Add
    {0x6C, 0xFFAC},  // KP_Separator
    {0x6D, 0xFFAD},  // KP_Subtract
    {0x6E, 0xFFAE},  // KP_Decimal
    {0x6F, 0xFFAF},  // KP_Divide
    {0x70, 0xFFBE},  // F1
    {0x71, 0xFFBF},  // F2
    {0x72, 0xFFC0},  // F3
    {0x73, 0xFFC1},  // F4
    {0x74, 0xFFC2},  // F5
    {0x75, 0xFFC3},  // F6
    {0x76, 0xFFC4},  // F7
    {0x77, 0xFFC5},  // F8
    {0x78, 0xFFC6},  // F9
    {0x79, 0xFFC7},  // F10
    {0x7A, 0xFFC8},  // F11
    {0x7B, 0xFFC9},  // F12
    {0x7C, 0xFFCA},  // F13
    {0x7D, 0xFFCB},  // F14
    {0x7E, 0xFFCC},  // F15
    {0x7F, 0xFFCD},  // F16
    {0x80, 0xFFCE},  // F17
    {0x81, 0xFFCF},  // F18
    {0x82, 0xFFD0},  // F19
    {0x83, 0xFFD1},  // F20
    {0x84, 0xFFD2},  // F21
    {0x85, 0xFFD3},  // F22
    {0x86, 0xFFD4},  // F23
    {0x87, 0xFFD5},  // F24
    {0x90, 0xFF7F},  // Num_Lock
    {0x91, 0xFF14},  // Scroll_Lock
};
static_assert(sizeof(SpecialKeyTable) / sizeof(SpecialKeyTable[0]) == 93,
              "the special key table has 93 entries");

// Character codes 32 to 127 on a US English keyboard: the virtual key in the
// low byte, the modifiers the character needs in the high byte.
constexpr uint16_t CharKeyTable[] = {
    // space ! " # $ % & '
    0x0020, 0x0131, 0x01DE, 0x0133, 0x0134, 0x0135, 0x0137, 0x00DE,
    // ( ) * + , - . /
    0x0139, 0x0130, 0x0138, 0x01BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    // 0 to 7
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    // 8 9 : ; < = > ?
    0x0038, 0x0039, 0x01BA, 0x00BA, 0x01BC, 0x00BB, 0x01BE, 0x01BF,
    // @ A to G
    0x0132, 0x0141, 0x0142, 0x0143, 0x0144, 0x0145, 0x0146, 0x0147,
    // H to O
    0x0148, 0x0149, 0x014A, 0x014B, 0x014C, 0x014D, 0x014E, 0x014F,
    // P to W
    0x0150, 0x0151, 0x0152, 0x0153, 0x0154, 0x0155, 0x0156, 0x0157,
    // X Y Z [ \ ] ^ _
    0x0158, 0x0159, 0x015A, 0x00DB, 0x00DC, 0x00DD, 0x0136, 0x01BD,
    // ` a to g
    0x00C0, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    // h to o
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    // p to w
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    // x y z { | } ~ delete (control and backspace)
    0x0058, 0x0059, 0x005A, 0x01DB, 0x01DC, 0x01DD, 0x01C0, 0x0208,
};
static_assert(sizeof(CharKeyTable) / sizeof(CharKeyTable[0]) == 96,
              "the character table covers codes 32 to 127");

bool IsLockKeysym(uint32_t keySymbol) {
  for (uint32_t lock : LockKeysyms) {
    if (lock == keySymbol) return true;
  }
  return false;
}

const SpecialKey* FindSpecialKey(uint32_t keySymbol) {
  for (const SpecialKey& entry : SpecialKeyTable) {
    if (entry.keySymbol == keySymbol) return &entry;
  }
  return nullptr;
}

// Only the down bit counts: the low toggle bit says whether caps lock is
// switched on, not whether someone holds the key.
bool IsKeyDown(uint8_t virtualKey) {
  return (platform::GetKeyState(virtualKey) & platform::kKeyStateDown) != 0;
}

}  // namespace

void SendKey(uint8_t virtualKey, bool down) {
  const uint8_t scanCode = static_cast<uint8_t>(platform::VirtualKeyToScanCode(virtualKey));
  platform::KeyboardEvent(virtualKey, scanCode, down ? 0 : platform::kKeyEventKeyUp, 0);
}

bool LookupCharKey(uint8_t code, uint16_t* entry) {
  if (code < 32 || code > 127) return false;
  *entry = CharKeyTable[code - 32];
  return true;
}

void KeyTranslator::HandleKeyEvent(uint32_t keySymbol, bool down) {
  if (IsLockKeysym(keySymbol)) return;

  if (const SpecialKey* special = FindSpecialKey(keySymbol)) {
    SendKey(static_cast<uint8_t>(special->virtualKey & 0xFF), down);
    return;
  }

  // Viewers send Latin-1 and some function keys with a high byte the tables do
  // not know; the low byte alone decides.
  uint16_t entry = 0;
  if (!LookupCharKey(static_cast<uint8_t>(keySymbol & 0xFF), &entry)) return;
  const uint8_t virtualKey = static_cast<uint8_t>(entry & 0xFF);
  uint8_t modifiers = static_cast<uint8_t>(entry >> 8);

  // Only a caps-lock key that is down right now is looked at, not whether caps
  // lock is switched on; when it is down, the shift requirement of every
  // character turns around, digits and punctuation included.
  if (IsKeyDown(kVkCapsLock)) modifiers ^= kNeedsShift;

  // Shift is always forced to what the character needs. A control or alt key
  // that someone holds is left alone, so a shortcut such as control and c
  // reaches the device as one.
  const bool shiftHeld = IsKeyDown(kVkShift);
  SendKey(kVkShift, (modifiers & kNeedsShift) != 0);
  const bool controlHeld = IsKeyDown(kVkControl);
  if (!controlHeld) SendKey(kVkControl, (modifiers & kNeedsControl) != 0);
  const bool altHeld = IsKeyDown(kVkAlt);
  if (!altHeld) SendKey(kVkAlt, (modifiers & kNeedsAlt) != 0);

  SendKey(virtualKey, down);

  // Put every modifier back as it was found, so the next key starts from the
  // device's own state rather than from ours.
  SendKey(kVkShift, shiftHeld);
  SendKey(kVkControl, controlHeld);
  SendKey(kVkAlt, altHeld);
}

}  // namespace qv
