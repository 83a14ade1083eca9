#include "tests/support/rfb_decode.h"

#include <algorithm>

namespace rfbtest {

Format TrueColourFormat(uint8_t bitsPerPixel, uint8_t depth, bool bigEndian, uint16_t redMax,
                        uint16_t greenMax, uint16_t blueMax, uint8_t redShift, uint8_t greenShift,
                        uint8_t blueShift) {
  Format f;
  f.bitsPerPixel = bitsPerPixel;
  f.depth = depth;
  f.bigEndian = bigEndian;
  f.trueColour = true;
  f.redMax = redMax;
  f.greenMax = greenMax;
  f.blueMax = blueMax;
  f.redShift = redShift;
  f.greenShift = greenShift;
  f.blueShift = blueShift;
  return f;
}

namespace {

constexpr uint8_t kHextileRaw = 1;
constexpr uint8_t kHextileBackgroundSpecified = 2;
constexpr uint8_t kHextileForegroundSpecified = 4;
constexpr uint8_t kHextileAnySubrects = 8;
constexpr uint8_t kHextileSubrectsColoured = 16;
constexpr uint8_t kHextileKnownBits = 31;

int BitCount(uint32_t maximum) {
  int n = 0;
  uint64_t limit = 1;
  while (limit <= maximum) {
    limit <<= 1;
    ++n;
  }
  return n;
}

uint64_t ScaleComponent(uint8_t component, uint16_t maximum) {
  const int n = BitCount(maximum);
  if (n <= 8) return static_cast<uint64_t>(component) >> (8 - n);
  return static_cast<uint64_t>(component) * maximum / 255;
}

uint64_t Place(uint64_t value, unsigned shift, unsigned pixelBits) {
  if (shift >= pixelBits || shift >= 64) return 0;
  return value << shift;
}

bool ValidGeometry(int width, int height, int bytesPerPixel) {
  return width >= 0 && height >= 0 && bytesPerPixel >= 1 && bytesPerPixel <= 4;
}

}  // namespace

uint32_t ExpectedPixelValue(const Format& format, uint8_t red, uint8_t green, uint8_t blue) {
  const unsigned bits = format.bitsPerPixel;
  uint64_t value = Place(ScaleComponent(red, format.redMax), format.redShift, bits) |
                   Place(ScaleComponent(green, format.greenMax), format.greenShift, bits) |
                   Place(ScaleComponent(blue, format.blueMax), format.blueShift, bits);
  if (bits < 32) value &= (uint64_t{1} << bits) - 1;
  return static_cast<uint32_t>(value);
}

uint32_t LoadPixel(const uint8_t* p, int bytesPerPixel, bool bigEndian) {
  uint32_t value = 0;
  for (int i = 0; i < bytesPerPixel; ++i) {
    const int index = bigEndian ? i : bytesPerPixel - 1 - i;
    value = (value << 8) | p[index];
  }
  return value;
}

long DecodeRaw(const uint8_t* data, size_t size, int width, int height, int bytesPerPixel,
               bool bigEndian, std::vector<uint32_t>* pixels) {
  if (!ValidGeometry(width, height, bytesPerPixel)) return -1;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t needed = count * static_cast<size_t>(bytesPerPixel);
  if (size < needed) return -1;
  pixels->assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    (*pixels)[i] = LoadPixel(data + i * bytesPerPixel, bytesPerPixel, bigEndian);
  }
  return static_cast<long>(needed);
}

long DecodeHextileTile(const uint8_t* data, size_t size, int tileWidth, int tileHeight,
                       int bytesPerPixel, bool bigEndian, HextileState* state,
                       uint32_t* tilePixels, size_t* needed) {
  if (tileWidth < 1 || tileWidth > 16 || tileHeight < 1 || tileHeight > 16 ||
      bytesPerPixel < 1 || bytesPerPixel > 4) {
    return -1;
  }
  const size_t bpp = static_cast<size_t>(bytesPerPixel);
  const size_t tilePixelCount = static_cast<size_t>(tileWidth) * static_cast<size_t>(tileHeight);
  size_t pos = 0;
  // Asks for `count` more bytes; false (with *needed set) when they are not all there yet.
  auto have = [&](size_t count) {
    if (size - pos >= count) return true;
    if (needed != nullptr) *needed = pos + count;
    return false;
  };

  if (!have(1)) return 0;
  const uint8_t subencoding = data[pos++];
  if ((subencoding & ~kHextileKnownBits) != 0) return -1;

  if (subencoding & kHextileRaw) {
    // The other bits mean nothing beside Raw, and a raw tile leaves the
    // carried colours alone.
    if (!have(tilePixelCount * bpp)) return 0;
    for (size_t i = 0; i < tilePixelCount; ++i) {
      tilePixels[i] = LoadPixel(data + pos, bytesPerPixel, bigEndian);
      pos += bpp;
    }
    return static_cast<long>(pos);
  }

  // Work on a copy so that a tile that is still incomplete changes nothing.
  HextileState next = *state;
  if (subencoding & kHextileBackgroundSpecified) {
    if (!have(bpp)) return 0;
    next.background = LoadPixel(data + pos, bytesPerPixel, bigEndian);
    next.backgroundKnown = true;
    pos += bpp;
  }
  if (!next.backgroundKnown) return -1;

  const bool coloured = (subencoding & kHextileSubrectsColoured) != 0;
  if (subencoding & kHextileForegroundSpecified) {
    if (coloured) return -1;
    if (!have(bpp)) return 0;
    next.foreground = LoadPixel(data + pos, bytesPerPixel, bigEndian);
    next.foregroundKnown = true;
    pos += bpp;
  }

  std::fill(tilePixels, tilePixels + tilePixelCount, next.background);
  if (subencoding & kHextileAnySubrects) {
    if (!have(1)) return 0;
    const unsigned count = data[pos++];
    if (!coloured && count > 0 && !next.foregroundKnown) return -1;
    for (unsigned i = 0; i < count; ++i) {
      uint32_t colour = next.foreground;
      if (coloured) {
        if (!have(bpp + 2)) return 0;
        colour = LoadPixel(data + pos, bytesPerPixel, bigEndian);
        pos += bpp;
      } else if (!have(2)) {
        return 0;
      }
      const int x = data[pos] >> 4;
      const int y = data[pos] & 15;
      const int w = (data[pos + 1] >> 4) + 1;
      const int h = (data[pos + 1] & 15) + 1;
      pos += 2;
      if (x + w > tileWidth || y + h > tileHeight) return -1;
      for (int row = y; row < y + h; ++row) {
        std::fill(tilePixels + row * tileWidth + x, tilePixels + row * tileWidth + x + w, colour);
      }
    }
  } else if (coloured) {
    // Coloured subrectangles without any subrectangles is a contradiction.
    return -1;
  }
  *state = next;
  return static_cast<long>(pos);
}

long DecodeHextile(const uint8_t* data, size_t size, int width, int height, int bytesPerPixel,
                   bool bigEndian, std::vector<uint32_t>* pixels) {
  if (!ValidGeometry(width, height, bytesPerPixel)) return -1;
  pixels->assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  HextileState state;
  uint32_t tile[16 * 16];
  size_t pos = 0;
  for (int ty = 0; ty < height; ty += 16) {
    const int th = std::min(16, height - ty);
    for (int tx = 0; tx < width; tx += 16) {
      const int tw = std::min(16, width - tx);
      const long used = DecodeHextileTile(data + pos, size - pos, tw, th, bytesPerPixel,
                                          bigEndian, &state, tile, nullptr);
      if (used <= 0) return -1;
      pos += static_cast<size_t>(used);
      for (int row = 0; row < th; ++row) {
        std::copy(tile + row * tw, tile + row * tw + tw,
                  pixels->begin() + static_cast<size_t>(ty + row) * width + tx);
      }
    }
  }
  return static_cast<long>(pos);
}

}  // namespace rfbtest
