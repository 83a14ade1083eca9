#include "core/pixel_format.h"

#include "core/wire.h"

namespace qv {

PixelFormat ReadPixelFormat(const uint8_t* wire) {
  PixelFormat format;
  format.bitsPerPixel = wire[0];
  format.depth = wire[1];
  format.bigEndian = wire[2];
  format.trueColour = wire[3];
  format.redMax = ReadU16(wire + 4);
  format.greenMax = ReadU16(wire + 6);
  format.blueMax = ReadU16(wire + 8);
  format.redShift = wire[10];
  format.greenShift = wire[11];
  format.blueShift = wire[12];
  return format;
}

void WritePixelFormat(const PixelFormat& format, uint8_t* wire) {
  wire[0] = format.bitsPerPixel;
  wire[1] = format.depth;
  wire[2] = format.bigEndian;
  wire[3] = format.trueColour;
  PutU16(wire + 4, format.redMax);
  PutU16(wire + 6, format.greenMax);
  PutU16(wire + 8, format.blueMax);
  wire[10] = format.redShift;
  wire[11] = format.greenShift;
  wire[12] = format.blueShift;
  wire[13] = wire[14] = wire[15] = 0;
}

}  // namespace qv
