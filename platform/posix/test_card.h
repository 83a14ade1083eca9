#pragma once
// The live test card of the virtual screen: colour bars, gradients, the name,
// the screen size, a clock, the pointer and the last typed characters, drawn
// afresh each time the screen is read.
#include <cstddef>
#include <cstdint>

namespace platform {
namespace posix {

// A window of 24-bit pixels (blue, green, red) that screen pixels are drawn
// into. Screen pixel (x, y) with clipLeft <= x < clipRight and
// clipTop <= y < clipBottom lands in target row y + shiftY, column x + shiftX;
// target row r begins at firstRow + r * rowStep (rowStep is negative for a
// bottom-up bitmap, whose row 0 is the last in memory). Whoever makes the
// window guarantees that every pixel inside the clip lies in the target's
// storage; nothing outside the clip is ever written.
struct PixelTarget {
  uint8_t* firstRow;
  ptrdiff_t rowStep;
  int32_t shiftX;
  int32_t shiftY;
  int32_t clipLeft;
  int32_t clipTop;
  int32_t clipRight;
  int32_t clipBottom;
};

// How many typed characters the card keeps and shows.
constexpr int kTypedCharactersKept = 40;

// Everything the card shows besides its fixed parts.
struct TestCardView {
  int32_t width;
  int32_t height;
  int hour;
  int minute;
  int second;
  bool pointerSeen;
  int32_t pointerX;  // pixels, inside the screen
  int32_t pointerY;
  bool leftDown;
  bool rightDown;
  int typedCount;
  char16_t typed[kTypedCharactersKept];  // oldest first
};

// Draws the card of view.width x view.height into the clip of target.
// Characters outside printable ASCII show as an empty box.
void DrawTestCard(const TestCardView& view, const PixelTarget& target);

}  // namespace posix
}  // namespace platform
