// Pixel translation: the 24-bit bottom-up capture into the viewer's format, in
// screen order. Expected bytes are worked out by hand from the formats, or read
// straight off the picture for formats that only move whole components.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "capture/translate.h"
#include "tests/support/rfb_decode.h"

namespace {

using qv::PixelFormat;

struct Rgb {
  uint8_t red, green, blue;
};

// bitsPerPixel, depth, bigEndian, trueColour, maxima r g b, shifts r g b.
constexpr PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kRgb565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kBgr233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
constexpr PixelFormat kRgb888 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
constexpr PixelFormat kRgb888Big = {32, 24, 1, 1, 255, 255, 255, 16, 8, 0};

// Builds the capture of a picture given top row first: rows bottom-up, pixels
// blue-green-red, each row padded to 4 bytes with a filler that must never leak.
std::vector<uint8_t> MakeBitmap(const std::vector<Rgb>& picture, uint32_t width, uint32_t height,
                                uint32_t* stride) {
  *stride = (width * 3 + 3) / 4 * 4;
  std::vector<uint8_t> bits(static_cast<size_t>(*stride) * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = bits.data() + static_cast<size_t>(height - 1 - y) * *stride;
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb& p = picture[static_cast<size_t>(y) * width + x];
      row[3 * x] = p.blue;
      row[3 * x + 1] = p.green;
      row[3 * x + 2] = p.red;
    }
  }
  return bits;
}

constexpr size_t kGuard = 64;
constexpr uint8_t kUntouched = 0xAA;

// Runs both passes as the update sender does and returns the frame; bytes past
// the frame are checked to be left alone.
std::vector<uint8_t> Translate(const std::vector<Rgb>& picture, uint32_t width, uint32_t height,
                               const PixelFormat& format) {
  uint32_t stride = 0;
  const std::vector<uint8_t> bits = MakeBitmap(picture, width, height, &stride);
  const uint32_t bytesPerPixel = format.bitsPerPixel / 8u;
  const size_t size = static_cast<size_t>(width) * height * bytesPerPixel;
  std::vector<uint8_t> out(size + kGuard, kUntouched);
  EXPECT_TRUE(qv::TranslatePixels(out.data(), bits.data(), stride, bytesPerPixel, width, height,
                                  format));
  EXPECT_TRUE(qv::MirrorRows(out.data(), bytesPerPixel, width, height));
  for (size_t i = size; i < out.size(); ++i) {
    EXPECT_EQ(out[i], kUntouched) << "written past the frame at byte " << i;
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> TranslateOne(const PixelFormat& format, Rgb pixel) {
  return Translate({pixel}, 1, 1, format);
}

TEST(TranslatePixels, WritesInReversePixelOrderAndMirrorRowsRestoresScreenOrder) {
  // Storage order of the 2 x 2 capture: A bottom-left, B bottom-right, C
  // top-left, D top-right; each row is 6 bytes padded to 8.
  const uint8_t bits[16] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE,  // A, B
                            7, 8, 9, 10, 11, 12, 0xEE, 0xEE};  // C, D
  uint8_t out[16 + kGuard];
  std::fill(std::begin(out), std::end(out), kUntouched);
  ASSERT_TRUE(qv::TranslatePixels(out, bits, 8, 4, 2, 2, kRgb888));
  // 0x00RRGGBB least significant byte first is blue, green, red, 0: D, C, B, A.
  const std::vector<uint8_t> reversed = {10, 11, 12, 0, 7, 8, 9, 0, 4, 5, 6, 0, 1, 2, 3, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), reversed);
  ASSERT_TRUE(qv::MirrorRows(out, 4, 2, 2));
  const std::vector<uint8_t> screenOrder = {7, 8, 9, 0, 10, 11, 12, 0, 1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), screenOrder);
  for (size_t i = 16; i < sizeof(out); ++i) {
    EXPECT_EQ(out[i], kUntouched);
  }
}

struct FormatCase {
  const char* name;
  PixelFormat format;
  Rgb pixel;
  std::vector<uint8_t> bytes;
};

TEST(TranslatePixels, HandWorkedValues) {
  const std::vector<FormatCase> cases = {
      {"565 pure red", kRgb565, {255, 0, 0}, {0x00, 0xF8}},
      {"565 mixed", kRgb565, {0x30, 0x20, 0x10}, {0x02, 0x31}},
      {"565 white", kRgb565, {255, 255, 255}, {0xFF, 0xFF}},
      {"565 big-endian red", kRgb565Big, {255, 0, 0}, {0xF8, 0x00}},
      {"565 big-endian mixed", kRgb565Big, {0x30, 0x20, 0x10}, {0x31, 0x02}},
      {"565 big-endian white", kRgb565Big, {255, 255, 255}, {0xFF, 0xFF}},
      {"233 mixed", kBgr233, {0x40, 0x80, 0xFF}, {0xE2}},
      // Red 6 << 1, green 4 << 6, blue 2 << 11.
      {"server default", qv::kServerDefaultFormat, {0x30, 0x20, 0x10}, {0x0C, 0x11}},
      {"888 little-endian", kRgb888, {0xAB, 0x22, 0x11}, {0x11, 0x22, 0xAB, 0x00}},
      {"888 big-endian", kRgb888Big, {0xAB, 0x22, 0x11}, {0x00, 0xAB, 0x22, 0x11}},
      {"888 red lowest", {32, 24, 0, 1, 255, 255, 255, 0, 8, 16}, {0xAB, 0x22, 0x11},
       {0xAB, 0x22, 0x11, 0x00}},
      {"888 big-endian red lowest", {32, 24, 1, 1, 255, 255, 255, 0, 8, 16}, {0xAB, 0x22, 0x11},
       {0x00, 0x11, 0x22, 0xAB}},
      // A maximum of 255 places the byte whole; a maximum of 0 has no bits.
      {"max 255 placed whole", {16, 8, 0, 1, 255, 0, 0, 8, 0, 0}, {0xAB, 0xFF, 0xFF},
       {0x00, 0xAB}},
      {"max 1 keeps the top bit", {16, 1, 0, 1, 1, 0, 0, 15, 0, 0}, {0x80, 0, 0}, {0x00, 0x80}},
      {"max 1 below half", {16, 1, 0, 1, 1, 0, 0, 15, 0, 0}, {0x7F, 0, 0}, {0x00, 0x00}},
      // Overlapping fields are combined with XOR: 0x3C ^ 0xF0 ^ 0x0F.
      {"overlapping fields", {8, 8, 0, 1, 255, 255, 255, 0, 0, 0}, {0x3C, 0xF0, 0x0F}, {0xC3}},
      // 0xAB << 12 is 0xAB000; the pixel keeps its low 16 bits.
      {"component cut to 16 bits", {16, 16, 0, 1, 255, 0, 0, 12, 0, 0}, {0xAB, 0, 0},
       {0x00, 0xB0}},
      {"8-bit keeps the low byte", {8, 8, 0, 1, 255, 0, 0, 4, 0, 0}, {0xAB, 0, 0}, {0xB0}},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(TranslateOne(c.format, c.pixel), c.bytes) << c.name;
  }
}

TEST(TranslatePixels, OddViewerFormatsAreWellDefined) {
  // Values a viewer can put in SetPixelFormat that leave the usual ranges.
  const std::vector<FormatCase> cases = {
      // Maxima above 255 scale the component: 255 reaches the maximum, 128 gives
      // 128 * 1000 / 255 = 501 and 128 * 65535 / 255 = 0x8080.
      {"max 1000 full", {16, 10, 0, 1, 1000, 0, 0, 0, 0, 0}, {255, 0, 0}, {0xE8, 0x03}},
      {"max 1000 half", {16, 10, 0, 1, 1000, 0, 0, 0, 0, 0}, {128, 0, 0}, {0xF5, 0x01}},
      {"max 65535", {32, 32, 0, 1, 65535, 65535, 0, 16, 0, 0}, {0x80, 0xFF, 0},
       {0xFF, 0xFF, 0x80, 0x80}},
      {"max 65535 at 16 bits", {16, 16, 0, 1, 65535, 0, 0, 0, 0, 0}, {0xFF, 0, 0}, {0xFF, 0xFF}},
      // A component shifted out of the pixel leaves nothing behind.
      {"shift 16 at 16 bits", {16, 16, 0, 1, 255, 0, 255, 16, 0, 0}, {0xAB, 0, 0x12},
       {0x12, 0x00}},
      {"shift 200 at 16 bits", {16, 16, 0, 1, 255, 0, 255, 200, 0, 0}, {0xAB, 0, 0x12},
       {0x12, 0x00}},
      {"shift 255 at 32 bits", {32, 24, 0, 1, 255, 255, 255, 255, 255, 0}, {0xAB, 0xCD, 0x12},
       {0x12, 0x00, 0x00, 0x00}},
      {"shift 30 at 32 bits", {32, 24, 0, 1, 255, 0, 0, 30, 0, 0}, {0xFF, 0, 0},
       {0x00, 0x00, 0x00, 0xC0}},
      {"shift 56 at 32 bits", {32, 24, 0, 1, 255, 0, 0, 56, 0, 0}, {0xFF, 0, 0},
       {0x00, 0x00, 0x00, 0x00}},
      {"shift 63 at 32 bits", {32, 24, 0, 1, 255, 0, 0, 63, 0, 0}, {0xFF, 0, 0},
       {0x00, 0x00, 0x00, 0x00}},
      {"shift 64 at 32 bits", {32, 24, 0, 1, 65535, 0, 0, 64, 0, 0}, {0xFF, 0, 0},
       {0x00, 0x00, 0x00, 0x00}},
      {"shift 50 max 65535", {32, 24, 0, 1, 65535, 0, 0, 50, 0, 0}, {0xFF, 0, 0},
       {0x00, 0x00, 0x00, 0x00}},
      {"all maxima 0", {16, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF}, {0x00, 0x00}},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(TranslateOne(c.format, c.pixel), c.bytes) << c.name;
  }
}

TEST(TranslatePixels, UnsupportedPixelSizesGiveZeroBytes) {
  // bitsPerPixel / 8 gives 0 for 0, 1 and 7 bits, 3 for 24, 8 for 64, 31 for 255.
  const uint32_t width = 5;
  const uint32_t height = 3;
  std::vector<Rgb> picture(width * height, Rgb{0x12, 0x34, 0x56});
  for (uint8_t bitsPerPixel : {0, 1, 7, 24, 64, 255}) {
    PixelFormat format = kRgb888;
    format.bitsPerPixel = bitsPerPixel;
    const std::vector<uint8_t> frame = Translate(picture, width, height, format);
    EXPECT_EQ(frame.size(), static_cast<size_t>(width) * height * (bitsPerPixel / 8u));
    EXPECT_EQ(frame, std::vector<uint8_t>(frame.size(), 0)) << int(bitsPerPixel);
  }
}

// Formats in which every output byte is a byte of the picture, so the expected
// frame is read straight off the picture.
struct CopyFormat {
  PixelFormat format;
  // The output bytes of one pixel.
  std::vector<uint8_t> (*bytes)(const Rgb&);
};

TEST(TranslatePixels, FollowsTheStrideForEveryWidth) {
  const CopyFormat formats[] = {
      {{8, 8, 0, 1, 0, 255, 0, 0, 0, 0}, [](const Rgb& p) { return std::vector<uint8_t>{p.green}; }},
      {{16, 16, 0, 1, 255, 255, 0, 8, 0, 0},
       [](const Rgb& p) { return std::vector<uint8_t>{p.green, p.red}; }},
      {{16, 16, 1, 1, 255, 255, 0, 8, 0, 0},
       [](const Rgb& p) { return std::vector<uint8_t>{p.red, p.green}; }},
      {kRgb888, [](const Rgb& p) { return std::vector<uint8_t>{p.blue, p.green, p.red, 0}; }},
      {kRgb888Big, [](const Rgb& p) { return std::vector<uint8_t>{0, p.red, p.green, p.blue}; }},
  };
  std::mt19937 random(1234);
  for (uint32_t width : {1u, 2u, 3u, 5u, 250u}) {
    for (uint32_t height : {1u, 3u, 4u}) {
      std::vector<Rgb> picture(static_cast<size_t>(width) * height);
      for (Rgb& p : picture) {
        p = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
             static_cast<uint8_t>(random())};
      }
      for (const CopyFormat& f : formats) {
        std::vector<uint8_t> expected;
        for (const Rgb& p : picture) {
          const std::vector<uint8_t> b = f.bytes(p);
          expected.insert(expected.end(), b.begin(), b.end());
        }
        EXPECT_EQ(Translate(picture, width, height, f.format), expected)
            << width << "x" << height << " at " << int(f.format.bitsPerPixel) << " bits";
      }
    }
  }
}

TEST(TranslatePixels, AgreesWithTheIndependentPixelModel) {
  // Random true-colour formats with maxima of the form 2^n - 1 up to 255, the
  // three fields disjoint and inside the pixel in a random order with random
  // gaps, checked against the test client's own model of a pixel.
  std::mt19937 random(99);
  const uint32_t width = 7;
  const uint32_t height = 5;
  for (int round = 0; round < 300; ++round) {
    const uint8_t bytesPerPixel = static_cast<uint8_t>(1u << (random() % 3));
    const int pixelBits = bytesPerPixel * 8;
    PixelFormat format = {static_cast<uint8_t>(pixelBits), 0, static_cast<uint8_t>(random() % 2),
                          1, 0, 0, 0, 0, 0, 0};
    uint16_t* maxima[] = {&format.redMax, &format.greenMax, &format.blueMax};
    uint8_t* shifts[] = {&format.redShift, &format.greenShift, &format.blueShift};
    int bits[3];
    int spare = pixelBits;
    for (int c = 0; c < 3; ++c) {
      bits[c] = static_cast<int>(random() % (std::min(spare, 8) + 1));
      spare -= bits[c];
      *maxima[c] = static_cast<uint16_t>((1u << bits[c]) - 1);
    }
    int order[3] = {0, 1, 2};
    std::shuffle(order, order + 3, random);
    int next = 0;
    for (int c : order) {
      const int gap = static_cast<int>(random() % (spare + 1));
      spare -= gap;
      next += gap;
      *shifts[c] = static_cast<uint8_t>(next);
      next += bits[c];
    }
    ASSERT_LE(next, pixelBits);
    rfbtest::Format model;
    model.bitsPerPixel = format.bitsPerPixel;
    model.bigEndian = format.bigEndian != 0;
    model.redMax = format.redMax;
    model.greenMax = format.greenMax;
    model.blueMax = format.blueMax;
    model.redShift = format.redShift;
    model.greenShift = format.greenShift;
    model.blueShift = format.blueShift;

    std::vector<Rgb> picture(width * height);
    for (Rgb& p : picture) {
      p = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
           static_cast<uint8_t>(random())};
    }
    const std::vector<uint8_t> frame = Translate(picture, width, height, format);
    ASSERT_EQ(frame.size(), picture.size() * bytesPerPixel);
    for (size_t i = 0; i < picture.size(); ++i) {
      const Rgb& p = picture[i];
      EXPECT_EQ(rfbtest::LoadPixel(frame.data() + i * bytesPerPixel, bytesPerPixel,
                                   model.bigEndian),
                rfbtest::ExpectedPixelValue(model, p.red, p.green, p.blue))
          << "round " << round << " pixel " << i;
    }
  }
}

struct MirrorCase {
  uint32_t bytesPerPixel, width, height;
  std::vector<uint8_t> before, after;
};

TEST(MirrorRows, ReversesEachRowInPixelUnits) {
  const std::vector<MirrorCase> cases = {
      // The middle pixel of an odd row stays.
      {1, 3, 2, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {2, 3, 1, {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
      {2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 4, 1, 2, 7, 8, 5, 6}},
      {4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}},
      {4, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {3, 2, 1, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
      {2, 0, 3, {}, {}},
      {0, 4, 4, {}, {}},
  };
  for (const MirrorCase& c : cases) {
    std::vector<uint8_t> frame = c.before;
    frame.resize(frame.size() + kGuard, kUntouched);
    ASSERT_TRUE(qv::MirrorRows(frame.data(), c.bytesPerPixel, c.width, c.height));
    std::vector<uint8_t> expected = c.after;
    expected.resize(expected.size() + kGuard, kUntouched);
    EXPECT_EQ(frame, expected) << c.bytesPerPixel << " bytes, " << c.width << "x" << c.height;
  }
}

TEST(MirrorRows, LongRowsOfEverySize) {
  // Rows long enough to be reversed in blocks, with lengths that leave middles
  // of every size; pixel i of a row holds bytes that name i and the row.
  for (uint32_t bytesPerPixel : {1u, 2u, 3u, 4u}) {
    for (uint32_t width : {31u, 32u, 33u, 64u, 65u, 100u, 250u}) {
      const uint32_t height = 3;
      std::vector<uint8_t> frame;
      std::vector<uint8_t> expected;
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          for (uint32_t k = 0; k < bytesPerPixel; ++k) {
            frame.push_back(static_cast<uint8_t>(x * 7 + y * 31 + k * 101));
          }
        }
        for (uint32_t x = width; x-- > 0;) {
          for (uint32_t k = 0; k < bytesPerPixel; ++k) {
            expected.push_back(static_cast<uint8_t>(x * 7 + y * 31 + k * 101));
          }
        }
      }
      frame.resize(frame.size() + kGuard, kUntouched);
      expected.resize(expected.size() + kGuard, kUntouched);
      ASSERT_TRUE(qv::MirrorRows(frame.data(), bytesPerPixel, width, height));
      EXPECT_EQ(frame, expected) << bytesPerPixel << " bytes, width " << width;
    }
  }
}

TEST(TranslatePixels, EmptyFrameWritesNothing) {
  const uint8_t bits[4] = {1, 2, 3, 4};
  for (uint32_t bytesPerPixel : {1u, 2u, 3u, 4u}) {
    std::vector<uint8_t> out(kGuard, kUntouched);
    EXPECT_TRUE(qv::TranslatePixels(out.data(), bits, 4, bytesPerPixel, 0, 1, kRgb888));
    EXPECT_TRUE(qv::TranslatePixels(out.data(), bits, 4, bytesPerPixel, 1, 0, kRgb888));
    EXPECT_TRUE(qv::MirrorRows(out.data(), bytesPerPixel, 0, 1));
    EXPECT_EQ(out, std::vector<uint8_t>(kGuard, kUntouched));
  }
}

}  // namespace

namespace {

rfbtest::Format ModelOf(const PixelFormat& format) {
  rfbtest::Format model;
  model.bitsPerPixel = format.bitsPerPixel;
  model.bigEndian = format.bigEndian != 0;
  model.redMax = format.redMax;
  model.greenMax = format.greenMax;
  model.blueMax = format.blueMax;
  model.redShift = format.redShift;
  model.greenShift = format.greenShift;
  model.blueShift = format.blueShift;
  return model;
}

// A rectangle of the capture comes out top row first and left to right, each
// pixel as the independent model has it, and nothing is written past it.
TEST(TranslateRect, EveryRectangleMatchesTheIndependentPixelModel) {
  std::mt19937 random(7);
  const uint32_t width = 37;
  const uint32_t height = 23;
  std::vector<Rgb> picture(width * height);
  for (Rgb& p : picture) {
    p = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
         static_cast<uint8_t>(random())};
  }
  uint32_t stride = 0;
  const std::vector<uint8_t> bits = MakeBitmap(picture, width, height, &stride);
  for (const PixelFormat& format : {kBgr233, kRgb565, kRgb565Big, kRgb888, kRgb888Big}) {
    const uint32_t bytesPerPixel = format.bitsPerPixel / 8u;
    qv::PixelTables tables;
    qv::BuildPixelTables(format, bytesPerPixel, &tables);
    const rfbtest::Format model = ModelOf(format);
    for (int round = 0; round < 40; ++round) {
      qv::PixelRect rect;
      rect.x = random() % width;
      rect.y = random() % height;
      rect.width = 1 + random() % (width - rect.x);
      rect.height = 1 + random() % (height - rect.y);
      const size_t size = static_cast<size_t>(rect.width) * rect.height * bytesPerPixel;
      std::vector<uint8_t> out(size + kGuard, kUntouched);
      qv::TranslateRect(out.data(), bits.data(), stride, height, rect, tables);
      for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], kUntouched) << "past the end";
      for (uint32_t y = 0; y < rect.height; ++y) {
        for (uint32_t x = 0; x < rect.width; ++x) {
          const Rgb& p = picture[(rect.y + y) * width + rect.x + x];
          const size_t at = (static_cast<size_t>(y) * rect.width + x) * bytesPerPixel;
          ASSERT_EQ(rfbtest::LoadPixel(out.data() + at, static_cast<int>(bytesPerPixel), model.bigEndian),
                    rfbtest::ExpectedPixelValue(model, p.red, p.green, p.blue))
              << "format " << int(format.bitsPerPixel) << " rect " << rect.x << "," << rect.y << " "
              << rect.width << "x" << rect.height << " pixel " << x << "," << y;
        }
      }
    }
    // The whole screen as one rectangle is the whole-frame translation, byte
    // for byte: both update schemes send one picture alike.
    std::vector<uint8_t> whole(static_cast<size_t>(width) * height * bytesPerPixel);
    qv::TranslateRect(whole.data(), bits.data(), stride, height, qv::PixelRect{0, 0, width, height},
                      tables);
    EXPECT_EQ(whole, Translate(picture, width, height, format));
  }
}

TEST(TranslateRect, UnsupportedPixelSizesGiveZeroBytes) {
  std::vector<Rgb> picture(4 * 3, Rgb{1, 2, 3});
  uint32_t stride = 0;
  const std::vector<uint8_t> bits = MakeBitmap(picture, 4, 3, &stride);
  for (uint32_t bytesPerPixel : {0u, 3u, 5u}) {
    PixelFormat format = kRgb888;
    format.bitsPerPixel = static_cast<uint8_t>(bytesPerPixel * 8);
    qv::PixelTables tables;
    qv::BuildPixelTables(format, bytesPerPixel, &tables);
    const size_t size = 2 * 2 * bytesPerPixel;
    std::vector<uint8_t> out(size + kGuard, kUntouched);
    qv::TranslateRect(out.data(), bits.data(), stride, 3, qv::PixelRect{1, 1, 2, 2}, tables);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(size)),
              std::vector<uint8_t>(size, 0));
    EXPECT_EQ(out[size], kUntouched);
  }
}

}  // namespace
