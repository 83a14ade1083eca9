#include "input/pointer.h"

#include "platform/input.h"

namespace qv {
namespace {

using platform::kMouseEventAbsolute;
using platform::kMouseEventLeftDown;
using platform::kMouseEventLeftUp;
using platform::kMouseEventRightDown;
using platform::kMouseEventRightUp;

// RFB numbers the buttons from bit 0; the middle one (bit 1) and bits 3 to 7
// have no flag of their own here.
constexpr uint8_t kLeftButton = 0x01;
constexpr uint8_t kRightButton = 0x04;

// The truncated quotient comes first, so the last pixel lands a little short
// of 65535; the product of at most 65535 and a signed 16-bit value always fits
// in 32 bits.
int32_t ScaleToAbsolute(int16_t coordinate, uint32_t extent) {
  return static_cast<int32_t>(65535u / extent) * coordinate;
}

void SendMouse(uint32_t flags, int32_t dx, int32_t dy) {
  platform::MouseEvent(flags, dx, dy, 0, 0);
}

}  // namespace

uint8_t InjectPointerEvent(uint8_t newMask, uint8_t previousMask, int16_t x, int16_t y,
                           uint32_t width, uint32_t height) {
  // A screen without size has no position to scale to; dropping the event is
  // better than dividing by zero, and the old mask stays the reference.
  if (width == 0 || height == 0) return previousMask;

  const int32_t dx = ScaleToAbsolute(x, width);
  const int32_t dy = ScaleToAbsolute(y, height);

  if (newMask == previousMask) {
    SendMouse(kMouseEventAbsolute, dx, dy);
    return newMask;
  }

  // A changed mask re-states both buttons whether or not each changed. The
  // flags word is shared by the two steps: after a left release its up bit is
  // still set, so the right-button event repeats that release.
  uint32_t flags = kMouseEventAbsolute;
  if (newMask & kLeftButton) {
    SendMouse(flags | kMouseEventLeftDown, dx, dy);
  } else {
    flags |= kMouseEventLeftUp;
    SendMouse(flags, dx, dy);
  }
  flags |= (newMask & kRightButton) ? kMouseEventRightDown : kMouseEventRightUp;
  SendMouse(flags, dx, dy);
  return newMask;
}

}  // namespace qv
