#pragma once
#include <cstdint>
#include "core/pixel_format.h"

namespace qv {

// Turns the 24-bit bottom-up bitmap (3 bytes a pixel, blue first; rows of
// `stride` bytes, bottom row first) into width * height values of the viewer's
// format, written in reverse pixel order: the bottom-left pixel lands last.
// Multi-byte values are written in the byte order the format asks for. Pixel
// sizes other than 1, 2 and 4 bytes give zero bytes of the same length.
bool TranslatePixels(uint8_t* out, const uint8_t* bits, uint32_t stride, uint32_t bytesPerPixel,
                     uint32_t width, uint32_t height, const PixelFormat& format);

// Reverses the pixels of each row in place, so that after TranslatePixels the
// frame is in RFB order: top row first, each row left to right.
bool MirrorRows(uint8_t* out, uint32_t bytesPerPixel, uint32_t width, uint32_t height);

}  // namespace qv
