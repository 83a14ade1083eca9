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

// A rectangle of the screen in pixels, top row 0.
struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The three component tables of one viewer format at one pixel size: each
// screen component's contribution to a pixel value, already in the format's
// byte order.
template <typename T>
struct ComponentTables {
  T red[256];
  T green[256];
  T blue[256];
};

struct PixelTables {
  uint32_t bytesPerPixel = 0;
  ComponentTables<uint8_t> one;
  ComponentTables<uint16_t> two;
  ComponentTables<uint32_t> four;
};

// Fills the tables of `format` for bytesPerPixel (1, 2 or 4; other sizes
// need none), once for all the rectangles of an update.
void BuildPixelTables(const PixelFormat& format, uint32_t bytesPerPixel, PixelTables* tables);

// Translates `rect` of the 24-bit bottom-up bitmap (frameHeight rows of
// `stride` bytes; rect inside it) into rect.width * rect.height values of the
// tables' format in RFB order: top row first, each row left to right, rows
// back to back. Pixel sizes without tables give zero bytes of the same length.
void TranslateRect(uint8_t* out, const uint8_t* bits, uint32_t stride, uint32_t frameHeight,
                   const PixelRect& rect, const PixelTables& tables);

// Reverses the pixels of each row in place, so that after TranslatePixels the
// frame is in RFB order: top row first, each row left to right.
bool MirrorRows(uint8_t* out, uint32_t bytesPerPixel, uint32_t width, uint32_t height);

}  // namespace qv
