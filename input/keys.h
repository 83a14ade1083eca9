#pragma once
#include <cstdint>

namespace qv {

// Turns RFB key symbols into local key events. Holds no data: all it consults
// is the platform's key state.
class KeyTranslator {
 public:
  void HandleKeyEvent(uint32_t keySymbol, bool down);
};

// One platform key event for virtualKey with its scan code; flags 0 down, 2 up.
void SendKey(uint8_t virtualKey, bool down);

// The CharKeyTable entry for codes 32..127 (virtual key low byte, modifiers high
// byte: 1 shift, 2 control, 4 alt). False for any other code.
bool LookupCharKey(uint8_t code, uint16_t* entry);

}  // namespace qv
