// Encoder selection, Raw and Hextile. Exact bytes are worked out by hand from
// the tile rules; round trips go through the test client's own Hextile decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encoder.h"
#include "encoding/hextile.h"
#include "tests/support/rfb_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame of width x height values of B bytes, stored least significant byte
// first (the encoder treats the bytes as opaque groups either way).
struct Frame {
  int width, height, bytesPerPixel;
  Bytes bytes;

  Frame(int w, int h, int b, uint32_t fill = 0)
      : width(w), height(h), bytesPerPixel(b), bytes(static_cast<size_t>(w) * h * b) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        Set(x, y, fill);
      }
    }
  }
  void Set(int x, int y, uint32_t value) {
    uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * bytesPerPixel];
    for (int k = 0; k < bytesPerPixel; ++k) {
      p[k] = static_cast<uint8_t>(value >> (8 * k));
    }
  }
  uint32_t Get(int x, int y) const {
    const uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * bytesPerPixel];
    uint32_t value = 0;
    for (int k = 0; k < bytesPerPixel; ++k) {
      value |= static_cast<uint32_t>(p[k]) << (8 * k);
    }
    return value;
  }
};

Bytes EncodeHextile(const Frame& frame) {
  const qv::Encoder encoder(qv::kEncodingHextile);
  uint8_t* out = nullptr;
  const int32_t length = encoder.EncodeRect(frame.bytes.data(), &out, frame.bytesPerPixel,
                                            frame.width, frame.height);
  EXPECT_GE(length, 0);
  if (length < 0) {
    return {};
  }
  EXPECT_NE(out, nullptr);
  EXPECT_LE(static_cast<uint64_t>(length),
            qv::HextileWorstCaseSize(frame.bytesPerPixel, frame.width, frame.height));
  Bytes result(out, out + length);
  qv::ReleaseEncodedOutput(out);
  return result;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char buffer[4];
  for (uint8_t b : bytes) {
    std::snprintf(buffer, sizeof(buffer), "%02x ", b);
    text += buffer;
  }
  return text;
}

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(Hex(actual), Hex(expected))

// ---- Whole tiles of one value ----

TEST(Hextile, UniformFramesSendTheBackgroundOnce) {
  struct Case {
    int width, height, bytesPerPixel;
    uint32_t value;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {32, 32, 2, 0x1234, {2, 0x34, 0x12, 0, 0, 0}},
      // Tiles of 16x16, 1x16, 16x1 and 1x1.
      {17, 17, 1, 7, {2, 7, 0, 0, 0}},
      {16, 16, 4, 0xDEADBEEF, {2, 0xEF, 0xBE, 0xAD, 0xDE}},
      {1, 1, 2, 0xABCD, {2, 0xCD, 0xAB}},
      {48, 1, 1, 0, {2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_BYTES(EncodeHextile(Frame(c.width, c.height, c.bytesPerPixel, c.value)), c.expected)
        << c.width << "x" << c.height;
  }
}

// ---- Choice of background and foreground ----

Frame Row(int bytesPerPixel, const std::vector<uint32_t>& values) {
  Frame frame(static_cast<int>(values.size()), 1, bytesPerPixel);
  for (size_t x = 0; x < values.size(); ++x) {
    frame.Set(static_cast<int>(x), 0, values[x]);
  }
  return frame;
}

TEST(Hextile, BackgroundIsTheMoreFrequentOfTheFirstTwoValues) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      // A tie goes to the value met second.
      {"tie", {1, 2}, {14, 2, 1, 1, 0x00, 0x00}},
      {"second more frequent", {5, 6, 6}, {14, 6, 5, 1, 0x00, 0x00}},
      {"first more frequent", {5, 5, 6}, {14, 5, 6, 1, 0x20, 0x00}},
      // a, b, c: the scan stops at c with one each, so b is the background.
      {"a b c", {5, 6, 7}, {26, 6, 2, 5, 0x00, 0x00, 7, 0x20, 0x00}},
      // Counted only up to the first third value: 5 leads 2 to 1 there, though
      // 6 is the most frequent value of the tile.
      {"counts stop at the third value",
       {5, 6, 5, 7, 6, 6, 6},
       {26, 5, 3, 6, 0x10, 0x00, 7, 0x30, 0x00, 6, 0x40, 0x20}},
  };
  for (const Case& c : cases) {
    EXPECT_BYTES(EncodeHextile(Row(1, c.values)), c.expected) << c.name;
  }
}

TEST(Hextile, AlternatingTileTakesTheSecondValueAsBackground) {
  // a, b, a, b ... across each row of 16: columns of a over a background b.
  Frame frame(16, 16, 1);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      frame.Set(x, y, x % 2 == 0 ? 0xA : 0xB);
    }
  }
  Bytes expected = {14, 0xB, 0xA, 8};
  for (int x = 0; x < 16; x += 2) {
    expected.push_back(static_cast<uint8_t>(x * 16));
    expected.push_back(0x0F);  // 1 wide, 16 high
  }
  EXPECT_BYTES(EncodeHextile(frame), expected);
}

TEST(Hextile, CheckerboardNeedsOneSubrectPerForegroundPixel) {
  Frame frame(16, 16, 2);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      frame.Set(x, y, (x + y) % 2 == 0 ? 0x0102 : 0xA0B0);
    }
  }
  // 128 each: the tie makes the top-left value the foreground.
  Bytes expected = {14, 0xB0, 0xA0, 0x02, 0x01, 128};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      if ((x + y) % 2 == 0) {
        expected.push_back(static_cast<uint8_t>(x * 16 + y));
        expected.push_back(0x00);
      }
    }
  }
  ASSERT_EQ(expected.size(), 262u);
  EXPECT_BYTES(EncodeHextile(frame), expected);
}

// ---- Subrectangles ----

TEST(Hextile, SubrectPositionAndSizeBytes) {
  Frame frame(16, 16, 1);
  for (int y = 5; y < 7; ++y) {
    for (int x = 3; x < 7; ++x) {
      frame.Set(x, y, 9);
    }
  }
  EXPECT_BYTES(EncodeHextile(frame), (Bytes{14, 0, 9, 1, 0x35, 0x31}));
}

TEST(Hextile, SameValueSubrectsMayOverlap) {
  Frame frame(4, 3, 1);
  const uint32_t rows[3][4] = {{0, 1, 1, 0}, {1, 1, 1, 0}, {0, 0, 0, 2}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      frame.Set(x, y, rows[y][x]);
    }
  }
  EXPECT_BYTES(EncodeHextile(frame),
               (Bytes{26, 0, 3, 1, 0x10, 0x11, 1, 0x01, 0x20, 2, 0x32, 0x00}));
}

TEST(Hextile, PixelBytesAreCopiedAsTheFrameHoldsThem) {
  // Groups of 4 and 2 bytes come out in frame order, whatever their meaning.
  Frame wide(2, 1, 4);
  wide.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_BYTES(EncodeHextile(wide), (Bytes{14, 5, 6, 7, 8, 1, 2, 3, 4, 1, 0x00, 0x00}));
  Frame coloured(3, 1, 2);
  coloured.bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  EXPECT_BYTES(EncodeHextile(coloured),
               (Bytes{26, 0x33, 0x44, 2, 0x11, 0x22, 0x00, 0x00, 0x55, 0x66, 0x20, 0x00}));
}

// ---- The limit of 127 coloured subrectangles ----

// Isolated single pixels in the odd columns, alternating 1 and 2 so that no two
// join: one 1x1 subrectangle each, 128 of them on a background of 0.
Frame IsolatedPixels(int count) {
  Frame frame(16, 16, 1);
  int placed = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 1; x < 16; x += 2) {
      if (placed++ < count) {
        frame.Set(x, y, 1 + (x / 2 + y) % 2);
      }
    }
  }
  return frame;
}

// 2x2 blocks of v v / v 0: each needs two subrectangles (2x1 on top, 1x1 below
// it) yet has only one pixel that starts a new value both rightwards and
// downwards. The top-left block is 20 0 / 20 0 (one 1x2 subrectangle) so that
// the tile opens with 20, 0, 11 and the tie makes 0 the background.
// 1 + 63 * 2 = 127 subrectangles; with extraInLastBlock the bottom-right block
// is split into 30 31 / 32 0 (three subrectangles), giving 128.
Frame LBlocks(bool extraInLastBlock) {
  Frame frame(16, 16, 1);
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 8; ++j) {
      const uint32_t v = 10 + (j + k) % 2;
      frame.Set(2 * j, 2 * k, v);
      frame.Set(2 * j + 1, 2 * k, v);
      frame.Set(2 * j, 2 * k + 1, v);
    }
  }
  frame.Set(0, 0, 20);
  frame.Set(1, 0, 0);
  frame.Set(0, 1, 20);
  if (extraInLastBlock) {
    frame.Set(14, 14, 30);
    frame.Set(15, 14, 31);
    frame.Set(14, 15, 32);
  }
  return frame;
}

Bytes RawTile(const Frame& frame) {
  Bytes raw = {1};
  raw.insert(raw.end(), frame.bytes.begin(), frame.bytes.end());
  return raw;
}

TEST(Hextile, ColouredTileWith127SubrectsIsKept) {
  Bytes isolated = {26, 0, 127};
  int placed = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 1; x < 16; x += 2) {
      if (placed++ < 127) {
        isolated.insert(isolated.end(),
                        {static_cast<uint8_t>(1 + (x / 2 + y) % 2), static_cast<uint8_t>(x * 16 + y), 0x00});
      }
    }
  }
  ASSERT_EQ(isolated.size(), 384u);
  EXPECT_BYTES(EncodeHextile(IsolatedPixels(127)), isolated);

  Bytes blocks = {26, 0, 127, 20, 0x00, 0x01};
  for (int k = 0; k < 8; ++k) {
    for (int j = (k == 0 ? 1 : 0); j < 8; ++j) {  // top rows of the blocks
      blocks.insert(blocks.end(), {static_cast<uint8_t>(10 + (j + k) % 2),
                                   static_cast<uint8_t>(2 * j * 16 + 2 * k), 0x10});
    }
    for (int j = (k == 0 ? 1 : 0); j < 8; ++j) {  // the pixel below each one
      blocks.insert(blocks.end(), {static_cast<uint8_t>(10 + (j + k) % 2),
                                   static_cast<uint8_t>(2 * j * 16 + 2 * k + 1), 0x00});
    }
  }
  ASSERT_EQ(blocks.size(), 384u);
  EXPECT_BYTES(EncodeHextile(LBlocks(false)), blocks);
}

TEST(Hextile, ColouredTileNeeding128SubrectsGoesRaw) {
  for (const Frame& tile : {IsolatedPixels(128), LBlocks(true)}) {
    const Bytes encoded = EncodeHextile(tile);
    EXPECT_EQ(encoded.size(), 257u);
    EXPECT_BYTES(encoded, RawTile(tile));
  }
  // At 2 and 4 bytes a pixel the raw tile is 1 + 256 * B bytes.
  std::mt19937 random(5);
  for (int bytesPerPixel : {2, 4}) {
    Frame noise(16, 16, bytesPerPixel);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        noise.Set(x, y, static_cast<uint32_t>(y * 16 + x) * 0x01010101u + 0x100);
      }
    }
    EXPECT_BYTES(EncodeHextile(noise), RawTile(noise));
  }
}

// ---- Values carried from tile to tile ----

// Builds a frame of 16x16 tiles side by side, from tile pictures of 256 values.
Frame Tiles(const std::vector<Frame>& tiles) {
  Frame frame(16 * static_cast<int>(tiles.size()), 16, 1);
  for (size_t t = 0; t < tiles.size(); ++t) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        frame.Set(16 * static_cast<int>(t) + x, y, tiles[t].Get(x, y));
      }
    }
  }
  return frame;
}

Frame Tile(uint32_t fill, std::initializer_list<std::array<uint32_t, 3>> pixels = {}) {
  Frame tile(16, 16, 1, fill);
  for (const auto& p : pixels) {
    tile.Set(static_cast<int>(p[0]), static_cast<int>(p[1]), p[2]);
  }
  return tile;
}

TEST(Hextile, CarriedBackgroundAndForeground) {
  const Frame dot5 = Tile(0, {{3, 2, 5}});
  const Frame dot6 = Tile(0, {{3, 2, 6}});
  const Frame threeValues = Tile(0, {{3, 2, 5}, {4, 2, 6}});
  const Frame solid0 = Tile(0);
  const Frame solid9 = Tile(9);
  const Frame raw = LBlocks(true);
  const Bytes firstDot5 = {14, 0, 5, 1, 0x32, 0x00};

  struct Case {
    const char* name;
    std::vector<Frame> tiles;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"same foreground is not sent again", {dot5, dot5}, Concat({firstDot5, {8, 1, 0x32, 0x00}})},
      {"new foreground", {dot5, dot6}, Concat({firstDot5, {12, 6, 1, 0x32, 0x00}})},
      {"foreground re-sent after a tile of three values",
       {dot5, threeValues, dot5},
       Concat({firstDot5, {24, 2, 5, 0x32, 0x00, 6, 0x42, 0x00}, {12, 5, 1, 0x32, 0x00}})},
      {"solid tile keeps the foreground",
       {dot5, solid0, dot5},
       Concat({firstDot5, {0}, {8, 1, 0x32, 0x00}})},
      {"solid tile of another value changes only the background",
       {dot5, solid9, dot5},
       Concat({firstDot5, {2, 9}, {10, 0, 1, 0x32, 0x00}})},
      {"raw tile forgets both", {dot5, raw, dot5}, Concat({firstDot5, RawTile(raw), firstDot5})},
      {"background re-sent after a raw tile", {raw, solid0}, Concat({RawTile(raw), {2, 0}})},
      {"same background re-sent after a raw tile",
       {solid0, raw, solid0},
       Concat({{2, 0}, RawTile(raw), {2, 0}})},
  };
  for (const Case& c : cases) {
    EXPECT_BYTES(EncodeHextile(Tiles(c.tiles)), c.expected) << c.name;
  }
}

// ---- Round trips through the test client's decoder ----

using Painter = uint32_t (*)(int x, int y, std::mt19937& random);

uint32_t Noise(int, int, std::mt19937& random) { return random(); }
uint32_t FewValues(int, int, std::mt19937& random) { return 0x01020304u * (random() % 3); }
uint32_t Gradient(int x, int y, std::mt19937& random) {
  return static_cast<uint32_t>((x * 3 + y * 5) / 7 + random() % 3) * 0x00010203u;
}
uint32_t TextLike(int x, int y, std::mt19937& random) {
  // Window background, a frame line, and short strokes like glyphs.
  if (x % 37 == 0 || y % 29 == 0) return 0x00404040;
  if ((y / 3) % 4 == 1 && (x % 7 == 1 || (x + y) % 9 == 0)) return random() % 8 == 0 ? 0x00808080 : 0;
  return 0x00FFFFFF;
}

TEST(Hextile, RoundTripsThroughAnIndependentDecoder) {
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{17, 17}, {1, 1}, {250, 3}, {1, 300}, {33, 47}, {64, 64}, {160, 120}};
  const Painter painters[] = {Noise, FewValues, Gradient, TextLike};
  std::mt19937 random(42);
  for (int bytesPerPixel : {1, 2, 4}) {
    for (const Size& size : sizes) {
      for (Painter paint : painters) {
        Frame frame(size.width, size.height, bytesPerPixel);
        const uint32_t mask = bytesPerPixel == 4 ? 0xFFFFFFFFu : (1u << (8 * bytesPerPixel)) - 1;
        for (int y = 0; y < size.height; ++y) {
          for (int x = 0; x < size.width; ++x) {
            frame.Set(x, y, paint(x, y, random) & mask);
          }
        }
        const Bytes encoded = EncodeHextile(frame);
        std::vector<uint32_t> decoded;
        const long used = rfbtest::DecodeHextile(encoded.data(), encoded.size(), size.width,
                                                 size.height, bytesPerPixel, false, &decoded);
        ASSERT_EQ(used, static_cast<long>(encoded.size()))
            << size.width << "x" << size.height << " at " << bytesPerPixel;
        ASSERT_EQ(decoded.size(), static_cast<size_t>(size.width) * size.height);
        for (int y = 0; y < size.height; ++y) {
          for (int x = 0; x < size.width; ++x) {
            ASSERT_EQ(decoded[static_cast<size_t>(y) * size.width + x], frame.Get(x, y))
                << "pixel " << x << "," << y << " of " << size.width << "x" << size.height
                << " at " << bytesPerPixel;
          }
        }
        // Nothing carries over between encodings: the same frame, same bytes.
        EXPECT_EQ(EncodeHextile(frame), encoded);
      }
    }
  }
}

TEST(Hextile, ConcurrentEncodingsShareNothing) {
  // Connections encode at the same time: scratch shared between calls would
  // show as bytes that differ from a lone encoding (and as a race under TSan).
  std::mt19937 random(77);
  const Painter painters[] = {FewValues, TextLike, Gradient, Noise};
  std::vector<Frame> frames;
  std::vector<Bytes> alone;
  for (int t = 0; t < 4; ++t) {
    const int bytesPerPixel = t == 0 ? 1 : t == 2 ? 4 : 2;
    Frame frame(67, 45, bytesPerPixel);
    const uint32_t mask = bytesPerPixel == 4 ? 0xFFFFFFFFu : (1u << (8 * bytesPerPixel)) - 1;
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        frame.Set(x, y, painters[t](x, y, random) & mask);
      }
    }
    alone.push_back(EncodeHextile(frame));
    frames.push_back(std::move(frame));
  }
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < frames.size(); ++t) {
    threads.emplace_back([&, t] {
      const qv::Encoder encoder(qv::kEncodingHextile);
      for (int round = 0; round < 50; ++round) {
        uint8_t* out = nullptr;
        const Frame& frame = frames[t];
        const int32_t length = encoder.EncodeRect(frame.bytes.data(), &out, frame.bytesPerPixel,
                                                  frame.width, frame.height);
        if (length < 0 || Bytes(out, out + length) != alone[t]) {
          ++differing;
        }
        if (length >= 0) {
          qv::ReleaseEncodedOutput(out);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(differing.load(), 0);
}

// ---- Encoder selection ----

TEST(EncodeRect, RawIsTheFrameItself) {
  const qv::Encoder raw(qv::kEncodingRaw);
  struct Case {
    int bytesPerPixel, width, height;
    int32_t length;
  };
  const Case cases[] = {{2, 240, 320, 153600}, {1, 240, 320, 76800}, {4, 7, 3, 84},
                        {3, 5, 2, 30},         {2, 0, 10, 0}};
  Bytes frame(240 * 320 * 4);
  for (const Case& c : cases) {
    uint8_t* out = nullptr;
    EXPECT_EQ(raw.EncodeRect(frame.data(), &out, c.bytesPerPixel, c.width, c.height), c.length);
    EXPECT_EQ(out, frame.data());
  }
}

TEST(EncodeRect, CombinationsWithoutAnEncodingGiveNoOutput) {
  struct Case {
    const char* name;
    uint8_t type;
    int bytesPerPixel, width, height;
  };
  const Case cases[] = {
      {"hextile at 3 bytes", qv::kEncodingHextile, 3, 16, 16},
      {"hextile at 0 bytes", qv::kEncodingHextile, 0, 16, 16},
      {"hextile at 8 bytes", qv::kEncodingHextile, 8, 16, 16},
      {"hextile at -1 bytes", qv::kEncodingHextile, -1, 16, 16},
      {"unknown encoding", 7, 2, 16, 16},
      {"raw of negative width", qv::kEncodingRaw, 2, -1, 16},
      {"hextile of negative height", qv::kEncodingHextile, 2, 16, -4},
      // Lengths that a signed 32-bit count cannot hold.
      {"raw beyond 2 GiB", qv::kEncodingRaw, 4, 65535, 65535},
      {"hextile beyond 2 GiB", qv::kEncodingHextile, 4, 65535, 65535},
  };
  Bytes frame(16 * 16 * 8);
  for (const Case& c : cases) {
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    EXPECT_EQ(qv::Encoder(c.type).EncodeRect(frame.data(), &out, c.bytesPerPixel, c.width,
                                             c.height),
              qv::kNoOutput)
        << c.name;
    EXPECT_EQ(out, &sentinel) << c.name;
  }
}

TEST(EncodeRect, EmptyHextileFrameIsAnEmptyBlock) {
  uint8_t* out = nullptr;
  EXPECT_EQ(qv::Encoder(qv::kEncodingHextile).EncodeRect(nullptr, &out, 2, 0, 5), 0);
  EXPECT_NE(out, nullptr);
  qv::ReleaseEncodedOutput(out);
}

TEST(Hextile, WorstCaseSize) {
  struct Case {
    int bytesPerPixel, width, height;
    uint64_t size;
  };
  const Case cases[] = {
      // Raw size plus one byte a tile at 2 bytes a pixel.
      {2, 240, 320, 153600 + 300},
      // 127 coloured subrects at 1 byte: 1 + 1 + 1 + 127 * 3 per tile.
      {1, 240, 320, 300 * 384},
      {4, 17, 17, 4 * 1025},
      {2, 1, 1, 513},
      {2, 0, 16, 0},
      {3, 16, 16, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::HextileWorstCaseSize(c.bytesPerPixel, c.width, c.height), c.size);
  }
}

}  // namespace

namespace {

// Into a block of the caller's, the encoding is the one EncodeRect makes, and
// stays inside the worst case.
TEST(HextileInto, SameBytesAsTheAllocatingEncoder) {
  std::mt19937 random(21);
  for (int bytesPerPixel : {1, 2, 4}) {
    for (int round = 0; round < 30; ++round) {
      const int width = 1 + static_cast<int>(random() % 50);
      const int height = 1 + static_cast<int>(random() % 40);
      Frame frame(width, height, bytesPerPixel);
      const uint32_t palette = 1 + random() % 6;  // few values: subrectangles, not only raw tiles
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) frame.Set(x, y, random() % palette * 0x01030507u);
      }
      const Bytes expected = EncodeHextile(frame);
      const uint64_t worst = qv::HextileWorstCaseSize(bytesPerPixel, width, height);
      Bytes block(worst + 16, 0xA5);
      const size_t used =
          qv::HextileEncodeInto(frame.bytes.data(), block.data(), bytesPerPixel, width, height);
      ASSERT_EQ(used, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.begin()));
      for (size_t i = worst; i < block.size(); ++i) ASSERT_EQ(block[i], 0xA5);
    }
  }
  uint8_t pixel[4] = {};
  uint8_t out[16] = {};
  EXPECT_EQ(qv::HextileEncodeInto(pixel, out, 3, 1, 1), 0u);
  EXPECT_EQ(qv::HextileEncodeInto(pixel, out, 2, 0, 1), 0u);
  EXPECT_TRUE(qv::EncodingHandles(qv::kEncodingRaw, 3));
  EXPECT_FALSE(qv::EncodingHandles(qv::kEncodingHextile, 3));
  EXPECT_FALSE(qv::EncodingHandles(7, 2));
  EXPECT_EQ(qv::EncodedSizeLimit(qv::kEncodingRaw, 4, 10, 3), 120u);
  EXPECT_EQ(qv::EncodedSizeLimit(qv::kEncodingHextile, 2, 16, 16), 513u);
  EXPECT_EQ(qv::EncodedSizeLimit(qv::kEncodingHextile, 3, 16, 16), 0u);
}

}  // namespace
