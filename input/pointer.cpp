#include "input/pointer.h"

#include "platform/input.h"

namespace qv {
namespace {

constexpr uint32_t kMouseAbsolute = 0x8000;
constexpr uint32_t kMouseLeftDown = 0x0002;
constexpr uint32_t kMouseLeftUp = 0x0004;
constexpr uint32_t kMouseRightDown = 0x0008;
constexpr uint32_t kMouseRightUp = 0x0010;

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
    SendMouse(kMouseAbsolute, dx, dy);
    return newMask;
  }

  // A changed mask re-states both buttons whether or not each changed. The
  // flags word is shared by the two steps: after a left release its up bit is
  // still set, so the right-button event repeats that release.
  uint32_t flags = kMouseAbsolute;
  if (newMask & kLeftButton) {
    SendMouse(flags | kMouseLeftDown, dx, dy);
  } else {
    flags |= kMouseLeftUp;
    SendMouse(flags, dx, dy);
  }
  flags |= (newMask & kRightButton) ? kMouseRightDown : kMouseRightUp;
  SendMouse(flags, dx, dy);
  return newMask;
}

}  // namespace qv
