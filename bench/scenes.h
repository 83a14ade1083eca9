#pragma once
// The pictures the benchmarks work on: a working desktop, dense text, a
// photograph and noise, painted once per size into a capture as the grabber
// leaves it (24-bit, blue first, rows padded to 4 bytes, bottom row first).
#include <cstdint>
#include <random>
#include <vector>

#include "core/pixel_format.h"

namespace bench {

enum class Kind { kDesktop, kText, kPhoto, kNoise };

const char* KindName(Kind kind);

struct Size {
  int width, height;
};

struct Capture {
  int width = 0, height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> bits;

  void Put(int x, int y, uint32_t rgb);
  void Fill(int x0, int y0, int w, int h, uint32_t rgb);
};

// The scene of this kind and size, painted on first use and kept.
const Capture& CaptureOf(Kind kind, Size size);

// The formats viewers ask for most: 5-6-5 in 16 bits and 8-8-8 in 32 bits.
qv::PixelFormat FormatOf(int bitsPerPixel);

}  // namespace bench
