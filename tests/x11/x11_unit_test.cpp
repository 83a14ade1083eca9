// The pure parts of the X backend: X pixels into DIB pixels for every layout
// an X server may use, and absolute pointer coordinates back to pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/posix/x11_input.h"
#include "platform/posix/x11_pixels.h"

namespace {

using platform::posix::X11PixelConverter;
using platform::posix::X11PixelLayout;

X11PixelLayout Layout(int bytes, bool msbFirst, uint32_t red, uint32_t green, uint32_t blue) {
  X11PixelLayout layout;
  layout.bytesPerPixel = bytes;
  layout.mostSignificantFirst = msbFirst;
  layout.redMask = red;
  layout.greenMask = green;
  layout.blueMask = blue;
  return layout;
}

struct ConversionCase {
  const char* name;
  X11PixelLayout layout;
  std::vector<uint8_t> source;    // X pixels as they lie in memory
  std::vector<uint8_t> expected;  // blue, green, red per pixel
};

// Expected colours worked out by hand: an n-bit value v is the X server's
// v * 65535 / (2^n - 1), of which the top 8 bits count (for 5 bits, 1 -> 8,
// 16 -> 132, 31 -> 255; for 6 bits, 1 -> 4, 32 -> 130; for 10 bits, 512 -> 128).
TEST(X11Pixels, ConversionOfEveryLayout) {
  const ConversionCase cases[] = {
      {"565 least significant byte first",
       Layout(2, false, 0xF800, 0x07E0, 0x001F),
       {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x21, 0x08, 0x10, 0x84, 0xFF, 0xFF, 0x00, 0x00},
       {0, 0, 255, 0, 255, 0, 255, 0, 0, 8, 4, 8, 132, 130, 132, 255, 255, 255, 0, 0, 0}},
      {"565 most significant byte first",
       Layout(2, true, 0xF800, 0x07E0, 0x001F),
       {0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F, 0x08, 0x21},
       {0, 0, 255, 0, 255, 0, 255, 0, 0, 8, 4, 8}},
      {"555",
       Layout(2, false, 0x7C00, 0x03E0, 0x001F),
       {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0x00, 0x80},
       {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0}},
      // Five pixels: four go through the fast path as a block, one alone.
      {"888 in 32 bits, least significant byte first",
       Layout(4, false, 0xFF0000, 0x00FF00, 0x0000FF),
       {0x11, 0x22, 0x33, 0x99, 0x44, 0x55, 0x66, 0x99, 0x77, 0x88, 0x99, 0x99, 0xAA, 0xBB,
        0xCC, 0x99, 0xDD, 0xEE, 0xFF, 0x99},
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"888 in 32 bits, most significant byte first",
       Layout(4, true, 0xFF0000, 0x00FF00, 0x0000FF),
       {0x99, 0x33, 0x22, 0x11, 0x99, 0x66, 0x55, 0x44},
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {"888 in 32 bits, red lowest",
       Layout(4, false, 0x0000FF, 0x00FF00, 0xFF0000),
       {0x33, 0x22, 0x11, 0x00},
       {0x11, 0x22, 0x33}},
      {"888 packed in 24 bits",
       Layout(3, false, 0xFF0000, 0x00FF00, 0x0000FF),
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {"10-10-10 in 32 bits",
       Layout(4, false, 0x3FF00000, 0x000FFC00, 0x000003FF),
       {0xFF, 0x03, 0x00, 0x20, 0x00, 0x00, 0xF0, 0x3F},
       {255, 0, 128, 0, 0, 255}},
  };
  std::vector<ConversionCase> all(std::begin(cases), std::end(cases));
  // Rows of every length up to 21 pixels of the common layout: the fast copy
  // takes pixels in fours and leaves the last ones to a plain loop, and no
  // length may lose or spill a byte.
  for (int n = 1; n <= 21; ++n) {
    ConversionCase row{"888 rows of 1 to 21 pixels", Layout(4, false, 0xFF0000, 0x00FF00, 0x0000FF),
                       {}, {}};
    for (int i = 0; i < n; ++i) {
      const uint8_t b = static_cast<uint8_t>(3 * i), g = static_cast<uint8_t>(3 * i + 1),
                    r = static_cast<uint8_t>(3 * i + 2);
      row.source.insert(row.source.end(), {b, g, r, 0x99});
      row.expected.insert(row.expected.end(), {b, g, r});
    }
    all.push_back(row);
  }
  for (const ConversionCase& k : all) {
    SCOPED_TRACE(k.name);
    SCOPED_TRACE(k.expected.size() / 3);
    X11PixelConverter converter;
    ASSERT_TRUE(converter.Init(k.layout));
    const int32_t count = static_cast<int32_t>(k.source.size()) / k.layout.bytesPerPixel;
    // One guard byte after the row: nothing is written past the pixels.
    std::vector<uint8_t> target(k.expected.size() + 1, 0xA5);
    converter.ConvertRow(k.source.data(), count, target.data());
    EXPECT_EQ(0xA5, target.back());
    target.pop_back();
    EXPECT_EQ(k.expected, target);
  }
}

// Each of the processor's fast copies on its own (the converter takes the
// widest one there is): whole pixels, every byte right, nothing written past
// the pixels it says it did, and the rest left to the caller.
TEST(X11Pixels, FastCopiesOfRowsOfEveryLength) {
  struct Copy {
    const char* name;
    bool supported;
    int32_t (*copy)(const uint8_t*, int32_t, uint8_t*);
  };
  const Copy copies[] = {
      {"SSSE3", __builtin_cpu_supports("ssse3") != 0, &X11PixelConverter::CopyFourAtATime},
      {"AVX2", __builtin_cpu_supports("avx2") != 0, &X11PixelConverter::CopyEightAtATime}};
  for (const Copy& c : copies) {
    if (!c.supported) {
      std::printf("this processor has no %s; its copy is not run\n", c.name);
      continue;
    }
    for (int32_t n = 1; n <= 40; ++n) {
      std::vector<uint8_t> source;
      for (int32_t i = 0; i < n; ++i) {
        source.insert(source.end(), {static_cast<uint8_t>(3 * i), static_cast<uint8_t>(3 * i + 1),
                                     static_cast<uint8_t>(3 * i + 2), 0x99});
      }
      // Guard bytes after the row.
      std::vector<uint8_t> target(static_cast<size_t>(n) * 3 + 32, 0xA5);
      const int32_t done = c.copy(source.data(), n, target.data());
      ASSERT_GE(done, 0) << c.name << " " << n;
      ASSERT_LT(done, n) << c.name << " " << n;
      for (int32_t i = 0; i < static_cast<int32_t>(target.size()); ++i) {
        // Beyond its pixels the copy may have written, but only within the
        // row's next pixels, which the caller writes afterwards.
        if (i >= done * 3 && i < n * 3) continue;
        const uint8_t expected = i < done * 3 ? static_cast<uint8_t>(i) : 0xA5;
        ASSERT_EQ(expected, target[i]) << c.name << ", " << n << " pixels, byte " << i;
      }
      if (n >= 16) EXPECT_GT(done, 0) << c.name << " did nothing for " << n;
    }
  }
}

TEST(X11Pixels, LayoutsThatCannotBeConverted) {
  const struct {
    const char* name;
    X11PixelLayout layout;
  } cases[] = {
      {"one byte a pixel", Layout(1, false, 0xE0, 0x1C, 0x03)},
      {"five bytes a pixel", Layout(5, false, 0xFF0000, 0xFF00, 0xFF)},
      {"no blue", Layout(4, false, 0xFF0000, 0xFF00, 0)},
      {"overlapping masks", Layout(4, false, 0xFF0000, 0xFFFF00, 0xFF)},
      {"a mask in two runs", Layout(4, false, 0xF0F000, 0x000F00, 0xFF)},
      {"a colour of 17 bits", Layout(4, false, 0xFFFF8000, 0x7F00, 0xFF)},
      {"a mask beyond the pixel", Layout(2, false, 0xFF0000, 0xFF00, 0xFF)},
  };
  for (const auto& k : cases) {
    X11PixelConverter converter;
    EXPECT_FALSE(converter.Init(k.layout)) << k.name;
  }
}

// The pointer code sends pixel x as x * (65535 / width), the quotient
// truncated; every pixel must come back, the last column included.
TEST(X11Pointer, EveryPixelOfEveryWidthComesBack) {
  for (int32_t extent = 1; extent <= 8192; ++extent) {
    const int32_t step = 65535 / extent;
    for (int32_t x : {0, 1, extent / 2, extent - 2, extent - 1}) {
      if (x < 0 || x >= extent) continue;
      ASSERT_EQ(x, platform::posix::AbsoluteToPixel(step * x, extent))
          << "pixel " << x << " of " << extent;
    }
  }
}

TEST(X11Pointer, CoordinatesBeyondTheScreenStayAtItsEdge) {
  const struct {
    int32_t absolute, extent, pixel;
  } cases[] = {
      {-273, 240, 0},      // x = -1 from a viewer, as the pointer code scales it
      {-65535, 240, 0},    // the far negative end
      {65535, 240, 239},   // past the last column
      {40000, 1, 0},       // a screen one pixel wide
      {70000, 70000, 69999},  // wider than the range: one step a pixel
      {5, 0, 0},           // no screen at all
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.pixel, platform::posix::AbsoluteToPixel(k.absolute, k.extent))
        << k.absolute << " on " << k.extent;
  }
}

}  // namespace
