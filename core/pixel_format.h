#pragma once
// The RFB pixel format: 16 bytes on the wire, maxima big-endian there and in
// host order here.
#include <cstdint>

namespace qv {

struct PixelFormat {
  uint8_t bitsPerPixel;
  uint8_t depth;
  uint8_t bigEndian;
  uint8_t trueColour;
  uint16_t redMax;
  uint16_t greenMax;
  uint16_t blueMax;
  uint8_t redShift;
  uint8_t greenShift;
  uint8_t blueShift;
};

// What every connection starts with and ServerInit announces: 16 bits, depth 15,
// red in bits 1-5, green 6-10, blue 11-15; bit 0 carries no colour.
constexpr PixelFormat kServerDefaultFormat = {16, 15, 0, 1, 31, 31, 31, 1, 6, 11};

constexpr int kPixelFormatWireSize = 16;

// Parses the 16 wire bytes (padding ignored).
PixelFormat ReadPixelFormat(const uint8_t* wire);
// Writes the 16 wire bytes, padding zero.
void WritePixelFormat(const PixelFormat& format, uint8_t* wire);

}  // namespace qv
