#pragma once
#include <cstdint>

namespace qv {

// Injects the platform mouse events for one RFB pointer event with the new
// button mask and position (x, y taken as signed 16-bit) on a width x height
// framebuffer, given the previous mask. Returns the mask to keep: the new one.
// A width or height of 0 injects nothing and keeps the previous mask.
uint8_t InjectPointerEvent(uint8_t newMask, uint8_t previousMask, int16_t x, int16_t y,
                           uint32_t width, uint32_t height);

}  // namespace qv
