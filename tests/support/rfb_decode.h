#pragma once
// Decoding of RFB rectangle payloads and pixel conversion for the tests,
// written from RFC 6143 apart from the server's encoders and translation.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rfbtest {

struct Format {
  uint8_t bitsPerPixel = 32;
  uint8_t depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  uint16_t redMax = 255, greenMax = 255, blueMax = 255;
  uint8_t redShift = 16, greenShift = 8, blueShift = 0;
};

// A true-colour format from its numbers, in the order RFB lists them.
Format TrueColourFormat(uint8_t bitsPerPixel, uint8_t depth, bool bigEndian, uint16_t redMax,
                        uint16_t greenMax, uint16_t blueMax, uint8_t redShift, uint8_t greenShift,
                        uint8_t blueShift);

// The pixel value a viewer of `format` expects for a screen colour: each 8-bit
// component scaled to its maximum the way the server does it (the top bits of
// the component for maxima up to 255) and put at its shift.
uint32_t ExpectedPixelValue(const Format& format, uint8_t red, uint8_t green, uint8_t blue);

// Reads one pixel value of bytesPerPixel bytes in the given byte order.
uint32_t LoadPixel(const uint8_t* p, int bytesPerPixel, bool bigEndian);

// Decode a rectangle payload of width x height into `pixels` (row-major,
// one value per pixel). Return the bytes consumed, or -1 when the data are
// malformed or end too early.
long DecodeRaw(const uint8_t* data, size_t size, int width, int height, int bytesPerPixel,
               bool bigEndian, std::vector<uint32_t>* pixels);
long DecodeHextile(const uint8_t* data, size_t size, int width, int height, int bytesPerPixel,
                   bool bigEndian, std::vector<uint32_t>* pixels);

// The colours that Hextile carries from one tile to the next within one
// rectangle.
struct HextileState {
  bool backgroundKnown = false;
  bool foregroundKnown = false;
  uint32_t background = 0;
  uint32_t foreground = 0;
};

// Decodes the one Hextile tile of tileWidth x tileHeight (1 to 16 each) at the
// start of data into tilePixels (row-major, tileWidth x tileHeight values) and
// carries the colours in *state. Returns the bytes the tile took; -1 when it
// is malformed; 0 when data end before the tile does, with *needed (when not
// null) set to the size the data must reach before the tile can go on, and
// *state unchanged. A stream reader calls it again with more bytes.
long DecodeHextileTile(const uint8_t* data, size_t size, int tileWidth, int tileHeight,
                       int bytesPerPixel, bool bigEndian, HextileState* state,
                       uint32_t* tilePixels, size_t* needed);

}  // namespace rfbtest
