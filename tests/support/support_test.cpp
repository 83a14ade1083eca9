// Tests of the test client itself: its decoders against payloads worked out
// by hand from RFC 6143, its DES answer against FIPS-derived values and
// libvncclient, its socket code against a scripted server, and the process
// fixture against a stand-in server (this very executable, see main()).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/rfb_decode.h"
#include "tests/support/server_process.h"

// Exported by libvncclient without a public declaration: its own answer to
// the VNC challenge, an implementation apart from ours.
extern "C" void rfbClientEncryptBytes(unsigned char* bytes, char* passwd);

namespace rfbtest {
namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<uint32_t>;

// Starts every field from bpp: depth equals the pixel width and the byte order defaults to
// little-endian. Callers that need another depth, like kServerDefault, set it afterwards. Format
// fields not named here keep their defaults.
Format Make(uint8_t bpp, uint16_t rMax, uint16_t gMax, uint16_t bMax, uint8_t rShift,
            uint8_t gShift, uint8_t bShift, bool bigEndian = false) {
  Format f;
  f.bitsPerPixel = bpp;
  f.depth = bpp;
  f.bigEndian = bigEndian;
  f.redMax = rMax;
  f.greenMax = gMax;
  f.blueMax = bMax;
  f.redShift = rShift;
  f.greenShift = gShift;
  f.blueShift = bShift;
  return f;
}

// A 15-bit colour in a 16-bit pixel, with red at bits 1-5, green at 6-10 and blue at 11-15. Bit 0
// is never set, which the "default white leaves bit 0" case relies on: 31<<1 | 31<<6 | 31<<11 =
// 0xFFFE.
const Format kServerDefault = [] {
  Format f = Make(16, 31, 31, 31, 1, 6, 11);
  f.depth = 15;
  return f;
}();
// Red in bits 11-15, green in bits 5-10 and blue in bits 0-4. For example, 0x3102 splits into red
// 6, green 8 and blue 2.
const Format k565 = Make(16, 31, 63, 31, 11, 5, 0);
// An 8-bit format with red in bits 0-2, green in bits 3-5 and blue in bits 6-7. The client tests
// switch to this format so that each pixel on the wire is one byte.
const Format k332 = Make(8, 7, 7, 3, 0, 3, 6);

// ---------------------------------------------------------------- pixels

struct PixelCase {
  const char* name;
  Format format;
  uint8_t red, green, blue;
  uint32_t expected;
};

TEST(ExpectedPixelValue, Table) {
  // The last cases check the edges. A component shifted past the pixel width drops out: 7<<8 in 8
  // bits gives 0. A component partly past the width is cut: green 7<<6 = 0x1C0 becomes 0xC0. A
  // maximum of 0 always gives 0.
  const PixelCase cases[] = {
      {"565 red", k565, 255, 0, 0, 0xF800},
      {"565 mixed", k565, 0x30, 0x20, 0x10, 0x3102},
      {"565 white", k565, 255, 255, 255, 0xFFFF},
      {"332 mixed", k332, 0x40, 0x80, 0xFF, 0xE2},
      {"default red", kServerDefault, 255, 0, 0, 0x003E},
      {"default green", kServerDefault, 0, 255, 0, 0x07C0},
      {"default blue", kServerDefault, 0, 0, 255, 0xF800},
      {"default white leaves bit 0", kServerDefault, 255, 255, 255, 0xFFFE},
      {"default low bits", kServerDefault, 0x08, 0x10, 0x18, 0x1882},
      {"888 in 32 bits", Make(32, 255, 255, 255, 16, 8, 0), 0x12, 0x34, 0x56, 0x123456},
      {"maximum 1023 scales", Make(32, 1023, 255, 255, 0, 16, 24), 128, 0, 0, 513},
      {"maximum 1023 full", Make(32, 1023, 255, 255, 0, 16, 24), 255, 0, 0, 1023},
      {"shift beyond 8 bits gives 0", Make(8, 7, 7, 3, 8, 3, 6), 255, 0, 0, 0},
      {"cut to 8 bits", Make(8, 7, 7, 3, 0, 6, 0), 0, 255, 0, 0xC0},
      {"maximum 0", Make(8, 0, 7, 3, 0, 3, 6), 255, 0, 0, 0},
  };
  for (const PixelCase& c : cases) {
    EXPECT_EQ(ExpectedPixelValue(c.format, c.red, c.green, c.blue), c.expected) << c.name;
  }
}

// With one byte per pixel, byte order changes nothing. With 2 or 4 bytes, big-endian reads the
// first byte as the most significant.
TEST(LoadPixel, WidthsAndByteOrders) {
  const uint8_t p[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(LoadPixel(p, 1, false), 0x12u);
  EXPECT_EQ(LoadPixel(p, 1, true), 0x12u);
  EXPECT_EQ(LoadPixel(p, 2, false), 0x3412u);
  EXPECT_EQ(LoadPixel(p, 2, true), 0x1234u);
  EXPECT_EQ(LoadPixel(p, 4, false), 0x78563412u);
  EXPECT_EQ(LoadPixel(p, 4, true), 0x12345678u);
}

// ---------------------------------------------------------------- Raw

struct RawCase {
  const char* name;
  int width, height, bpp;
  bool bigEndian;
  Bytes data;
  Pixels expected;
};

// DecodeRaw returns the number of bytes it used, which is width*height*bpp, or -1. A 0-wide
// rectangle uses no bytes and yields no pixels.
TEST(DecodeRaw, ByteOrdersAndWidths) {
  const RawCase cases[] = {
      {"8 bit", 3, 1, 1, false, {9, 8, 7}, {9, 8, 7}},
      {"16 bit little", 2, 2, 2, false, {1, 2, 3, 4, 5, 6, 7, 8}, {0x0201, 0x0403, 0x0605, 0x0807}},
      {"16 bit big", 2, 2, 2, true, {1, 2, 3, 4, 5, 6, 7, 8}, {0x0102, 0x0304, 0x0506, 0x0708}},
      {"32 bit little", 1, 2, 4, false, {1, 2, 3, 4, 5, 6, 7, 8}, {0x04030201, 0x08070605}},
      {"32 bit big", 2, 1, 4, true, {1, 2, 3, 4, 5, 6, 7, 8}, {0x01020304, 0x05060708}},
      {"empty rectangle", 0, 5, 2, false, {}, {}},
  };
  for (const RawCase& c : cases) {
    Pixels pixels;
    EXPECT_EQ(DecodeRaw(c.data.data(), c.data.size(), c.width, c.height, c.bpp, c.bigEndian,
                        &pixels),
              static_cast<long>(c.data.size()))
        << c.name;
    EXPECT_EQ(pixels, c.expected) << c.name;
    // Bytes after the rectangle belong to the next one and are not taken.
    Bytes longer = c.data;
    longer.push_back(0xEE);
    EXPECT_EQ(DecodeRaw(longer.data(), longer.size(), c.width, c.height, c.bpp, c.bigEndian,
                        &pixels),
              static_cast<long>(c.data.size()))
        << c.name;
    // One byte short of a whole rectangle must be rejected, not decoded in part. The empty case
    // has no shorter form, so it is skipped.
    if (!c.data.empty()) {
      EXPECT_EQ(DecodeRaw(c.data.data(), c.data.size() - 1, c.width, c.height, c.bpp,
                          c.bigEndian, &pixels),
                -1)
          << c.name;
    }
  }
}

// Rejects a negative width and pixel widths 0 and 5 even when plenty of data is there, so the
// check comes before any byte count.
TEST(DecodeRaw, RejectsImpossibleGeometry) {
  const Bytes data(64, 0);
  Pixels pixels;
  EXPECT_EQ(DecodeRaw(data.data(), data.size(), -1, 1, 1, false, &pixels), -1);
  EXPECT_EQ(DecodeRaw(data.data(), data.size(), 1, 1, 0, false, &pixels), -1);
  EXPECT_EQ(DecodeRaw(data.data(), data.size(), 1, 1, 5, false, &pixels), -1);
}

// ---------------------------------------------------------------- Hextile

struct HextileCase {
  std::string name;
  int width, height, bpp;
  bool bigEndian;
  Bytes data;
  Pixels expected;
};

// A width*height buffer in row-major order, every pixel set to value.
Pixels Filled(int width, int height, uint32_t value) {
  return Pixels(static_cast<size_t>(width) * height, value);
}

// Sets the w x h block at (x,y) in a row-major buffer whose rows are `width` pixels long. It does
// not check bounds, so callers keep the block inside the buffer.
void Paint(Pixels* p, int width, int x, int y, int w, int h, uint32_t value) {
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) (*p)[static_cast<size_t>(row) * width + col] = value;
  }
}

// Each case has a whole payload and the framebuffer it decodes to. The same list also feeds the
// truncation test, so every case must use all of its bytes.
std::vector<HextileCase> ValidHextileCases() {
  std::vector<HextileCase> cases;

  // Four 16x16 tiles. Only the first has subencoding 2 with background 0x1234 (little-endian
  // 34,12). The other three have subencoding 0 and reuse the carried background.
  cases.push_back({"solid tiles carry the background", 32, 32, 2, false,
                   {2, 0x34, 0x12, 0, 0, 0}, Filled(32, 32, 0x1234)});

  // A 17x17 rectangle splits into tiles of 16x16, 1x16, 16x1 and 1x1, so four subencoding bytes
  // follow the first background.
  cases.push_back({"17x17 edge tiles, uniform", 17, 17, 1, false, {2, 7, 0, 0, 0},
                   Filled(17, 17, 7)});

  // 26 = background(2) + any subrects(8) + coloured(16). The subrects are colour 1 at (1,0) 2x2,
  // colour 1 at (0,1) 3x1 and colour 2 at (3,2) 1x1. The first two overlap at (1,1) and (2,1), and
  // the later one wins.
  cases.push_back({"overlapping subrects of one colour, coloured tile", 4, 3, 1, false,
                   {26, 0, 3, 1, 0x10, 0x11, 1, 0x01, 0x20, 2, 0x32, 0x00},
                   {0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 2}});

  {
    Pixels p = Filled(32, 16, 5);
    p[0] = 9;
    p[15 * 32 + 31] = 9;
    // The first tile, 14 = bg + fg + subrects, sets background 5 and foreground 9 and paints
    // (0,0). The second tile is only 8 (subrects) with one 1x1 at xy 0xFF = (15,15). It uses
    // foreground 9 from the first tile, which lands at index 15*32+31.
    cases.push_back({"foreground carried to the next tile", 32, 16, 1, false,
                     {14, 5, 9, 1, 0x00, 0x00, 8, 1, 0xFF, 0x00}, p});
  }

  {
    // Three 16x1 tiles: background 0xAA, then a raw tile of 0..15, then subencoding 0. The last
    // tile must still fill with 0xAA, because raw pixels do not change the carried background.
    Bytes data = {2, 0xAA, 1};
    Pixels p = Filled(48, 1, 0xAA);
    for (uint8_t i = 0; i < 16; ++i) {
      data.push_back(i);
      p[16 + i] = i;
    }
    data.push_back(0);
    cases.push_back({"background survives a raw tile", 48, 1, 1, false, data, p});
  }

  {
    Pixels p = Filled(16, 16, 0x11223344);
    Paint(&p, 16, 3, 5, 4, 2, 0xA0B0C0D0);
    Paint(&p, 16, 15, 0, 1, 16, 0x01020304);
    // 4-byte little-endian pixels. xy 0x35 with wh 0x31 is a 4x2 block at (3,5), since each nibble
    // holds the size minus one. xy 0xF0 with wh 0x0F is the 1x16 column at x=15.
    cases.push_back({"coloured subrects, 32-bit little-endian", 16, 16, 4, false,
                     {26, 0x44, 0x33, 0x22, 0x11, 2, 0xD0, 0xC0, 0xB0, 0xA0, 0x35, 0x31, 0x04,
                      0x03, 0x02, 0x01, 0xF0, 0x0F},
                     p});
  }

  {
    Pixels p = Filled(16, 16, 0x1234);
    Paint(&p, 16, 3, 5, 4, 2, 0xABCD);
    Paint(&p, 16, 15, 0, 1, 16, 0x0001);
    // The same tile as the 32-bit case at 2 bytes per pixel, big-endian, so each colour is written
    // most significant byte first.
    cases.push_back({"coloured subrects, 16-bit big-endian", 16, 16, 2, true,
                     {26, 0x12, 0x34, 2, 0xAB, 0xCD, 0x35, 0x31, 0x00, 0x01, 0xF0, 0x0F}, p});
  }

  {
    // Tiles of 16x16, 1x16, 16x1 and 1x1, in that order.
    Pixels p = Filled(17, 17, 1);
    Paint(&p, 17, 16, 0, 1, 16, 2);
    Paint(&p, 17, 16, 5, 1, 3, 3);
    Paint(&p, 17, 0, 16, 16, 1, 2);
    Paint(&p, 17, 15, 16, 1, 1, 3);
    Paint(&p, 17, 16, 16, 1, 1, 0xBEEF);
    // The 1x16 tile paints rows 5-7 of column 16 in colour 3 (xy 0x05, wh 0x02). The 16x1 tile
    // gives no colours at all and paints (15,16) with the background 2 and foreground 3 carried
    // from the tile before.
    cases.push_back({"partial edge tiles of a 17x17 rectangle", 17, 17, 2, true,
                     {2, 0x00, 0x01,                                     // 16x16 solid
                      14, 0x00, 0x02, 0x00, 0x03, 1, 0x05, 0x02,         // 1x16
                      8, 1, 0xF0, 0x00,                                  // 16x1, both carried
                      1, 0xBE, 0xEF},                                    // 1x1 raw
                     p});
  }

  {
    // 14 sets background 0x2222 and foreground 0x1111 (little-endian), then 128 subrects. Each one
    // is 1x1 at xy = x*16+y, on the cells where x+y is even: exactly half of the 256.
    Bytes data = {14, 0x22, 0x22, 0x11, 0x11, 128};
    Pixels p = Filled(16, 16, 0x2222);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        if ((x + y) % 2 != 0) continue;
        data.push_back(static_cast<uint8_t>(x * 16 + y));
        data.push_back(0x00);
        p[static_cast<size_t>(y) * 16 + x] = 0x1111;
      }
    }
    cases.push_back({"checkerboard of 128 subrects", 16, 16, 2, false, data, p});
  }

  // 3 = raw + background. With the raw bit set, the two bytes that follow are taken as pixels, not
  // as a background.
  cases.push_back({"raw bit makes the other bits irrelevant", 2, 1, 1, false, {3, 9, 8}, {9, 8}});
  // 10 = background + any subrects, with a count byte of 0, so the tile is only its background.
  cases.push_back({"any-subrects with a count of 0", 3, 2, 1, false, {10, 5, 0},
                   Filled(3, 2, 5)});
  cases.push_back({"empty rectangle", 0, 0, 2, false, {}, {}});
  return cases;
}

// A decode must use exactly the payload. An extra trailing byte must be left alone, because in a
// real stream it starts the next rectangle.
TEST(DecodeHextile, HandMadePayloads) {
  for (const HextileCase& c : ValidHextileCases()) {
    Pixels pixels;
    EXPECT_EQ(DecodeHextile(c.data.data(), c.data.size(), c.width, c.height, c.bpp, c.bigEndian,
                            &pixels),
              static_cast<long>(c.data.size()))
        << c.name;
    EXPECT_EQ(pixels, c.expected) << c.name;
    Bytes longer = c.data;
    longer.push_back(0x55);
    EXPECT_EQ(DecodeHextile(longer.data(), longer.size(), c.width, c.height, c.bpp, c.bigEndian,
                            &pixels),
              static_cast<long>(c.data.size()))
        << c.name << ": bytes after the rectangle are not part of it";
  }
}

// Every prefix shorter than a valid payload must give -1, whichever field the cut falls in.
TEST(DecodeHextile, EveryTruncationIsRejected) {
  for (const HextileCase& c : ValidHextileCases()) {
    for (size_t size = 0; size < c.data.size(); ++size) {
      Pixels pixels;
      EXPECT_EQ(DecodeHextile(c.data.data(), size, c.width, c.height, c.bpp, c.bigEndian, &pixels),
                -1)
          << c.name << " cut to " << size << " bytes";
    }
  }
}

TEST(DecodeHextile, MalformedPayloadsAreRejected) {
  // One raw 16x1 tile, then a tile with subencoding 0. Nothing has set a background by then,
  // because raw pixels do not.
  Bytes rawThenCarry = {1};
  rawThenCarry.insert(rawThenCarry.end(), 16, 0x44);
  rawThenCarry.push_back(0);
  // The three subrect cases in tiles 1 wide or 1 high put a valid solid first tile (2,1) before
  // the bad one. The decoder must therefore check subrects against the real edge tile size, not
  // against 16.
  const HextileCase cases[] = {
      {"first tile without a background", 16, 16, 1, false, {0}, {}},
      {"background never given before a raw tile and after", 32, 1, 1, false, rawThenCarry, {}},
      {"subrects without any foreground", 16, 16, 1, false, {10, 5, 1, 0x00, 0x00}, {}},
      {"foreground together with coloured subrects", 16, 16, 1, false,
       {30, 5, 6, 1, 7, 0x00, 0x00}, {}},
      {"coloured bit without subrects", 16, 16, 1, false, {18, 5}, {}},
      {"unknown subencoding bit", 16, 16, 1, false, {34, 5}, {}},
      {"subrect starts right of a 1-wide tile", 17, 16, 1, false,
       {2, 1, 14, 2, 3, 1, 0x10, 0x00}, {}},
      {"subrect 2 wide in a 1-wide tile", 17, 16, 1, false, {2, 1, 14, 2, 3, 1, 0x00, 0x10}, {}},
      {"subrect 2 high in a 1-high tile", 16, 17, 1, false, {2, 1, 14, 2, 3, 1, 0x00, 0x01}, {}},
      {"subrect runs past column 15", 16, 16, 1, false, {14, 2, 3, 1, 0xF0, 0x10}, {}},
      {"subrect runs past row 15", 16, 16, 1, false, {14, 2, 3, 1, 0x0F, 0x01}, {}},
      {"no data for a pixel", 1, 1, 1, false, {}, {}},
      {"pixel width 0", 1, 1, 0, false, {2, 1}, {}},
      {"pixel width 5", 1, 1, 5, false, {2, 1, 1, 1, 1, 1}, {}},
      {"negative width", -16, 16, 1, false, {2, 1}, {}},
  };
  for (const HextileCase& c : cases) {
    Pixels pixels;
    EXPECT_EQ(DecodeHextile(c.data.data(), c.data.size(), c.width, c.height, c.bpp, c.bigEndian,
                            &pixels),
              -1)
        << c.name;
  }
}

// DecodeHextileTile returns 0 and a byte count in `needed` while the tile is incomplete. The loop
// feeds it exactly that many bytes each round. The state is set up with a known foreground so the
// test can show that nothing in the state changes until the tile is whole.
TEST(DecodeHextileTile, ReportsWhatAnIncompleteTileNeeds) {
  const Bytes tile = {26, 0x12, 0x34, 2, 0xAB, 0xCD, 0x35, 0x31, 0x00, 0x01, 0xF0, 0x0F};
  HextileState state;
  state.foregroundKnown = true;
  state.foreground = 0x7777;
  uint32_t pixels[256];
  size_t have = 0;
  int rounds = 0;
  long used = 0;
  // The round limit stops the loop if `needed` ever fails to grow.
  while (used == 0 && rounds < 64) {
    size_t needed = 0;
    used = DecodeHextileTile(tile.data(), have, 16, 16, 2, true, &state, pixels, &needed);
    if (used == 0) {
      ASSERT_GT(needed, have);
      ASSERT_LE(needed, tile.size());
      EXPECT_FALSE(state.backgroundKnown) << "an incomplete tile changed the carried state";
      EXPECT_EQ(state.foreground, 0x7777u);
      have = needed;
    }
    ++rounds;
  }
  EXPECT_EQ(used, static_cast<long>(tile.size()));
  EXPECT_TRUE(state.backgroundKnown);
  EXPECT_EQ(state.background, 0x1234u);
  EXPECT_EQ(pixels[5 * 16 + 3], 0xABCDu);
  EXPECT_EQ(pixels[0], 0x1234u);
  EXPECT_EQ(pixels[15], 0x0001u);
  // The fields grow a piece at a time, never a byte at a time for pixels.
  EXPECT_LE(rounds, 8);
}

// ---------------------------------------------------------------- DES

// FIPS 81 example: key 0123456789ABCDEF enciphers "Now is t" to
// 3FA40E8A984D4815. A VNC password is the key with each byte's bits reversed.
TEST(ChallengeResponse, MatchesTheFipsExampleThroughTheBitReversedKey) {
  const std::string password = {'\x80', '\xC4', '\xA2', '\xE6', '\x91', '\xD5', '\xB3', '\xF7'};
  // Two equal 8-byte blocks give two equal answers, which shows that each half of the challenge is
  // enciphered on its own with the same key.
  const uint8_t challenge[16] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't',
                                 'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  const uint8_t expected[16] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15,
                                0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  uint8_t response[16];
  ChallengeResponse(challenge, password, response);
  EXPECT_EQ(0, std::memcmp(response, expected, 16));
  // Bytes past the eighth play no part.
  ChallengeResponse(challenge, password + "ignored", response);
  EXPECT_EQ(0, std::memcmp(response, expected, 16));
}

// The empty password is the all-zero key, which DES enciphers like any other:
// the standard vector DES(key 0, block 0) = 8CA64DE9C1B123A7.
TEST(ChallengeResponse, EmptyPasswordIsTheZeroKey) {
  // An all-zero challenge is two zero blocks, so each half of the response must be the zero-key,
  // zero-block vector.
  const uint8_t challenge[16] = {};
  const uint8_t half[8] = {0x8C, 0xA6, 0x4D, 0xE9, 0xC1, 0xB1, 0x23, 0xA7};
  uint8_t response[16];
  ChallengeResponse(challenge, "", response);
  EXPECT_EQ(0, std::memcmp(response, half, 8));
  EXPECT_EQ(0, std::memcmp(response + 8, half, 8));
}

// libvncclient's libgcrypt back end refuses the weak all-zero key, so the
// empty password is not compared here.
TEST(ChallengeResponse, AgreesWithLibvncclient) {
  const char* passwords[] = {"a", "secret", "12345678", "longerthan8", "\x7f\xff\x80"};
  uint8_t challenge[16];
  for (int round = 0; round < 4; ++round) {
    // Builds different challenges in each round. The values are cut to 8 bits, for example
    // 3*37+15*11+1 = 277 becomes 21.
    for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(round * 37 + i * 11 + 1);
    for (const char* password : passwords) {
      uint8_t ours[16];
      ChallengeResponse(challenge, password, ours);
      unsigned char theirs[16];
      std::memcpy(theirs, challenge, 16);
      // A writable copy, because rfbClientEncryptBytes takes a non-const char pointer.
      std::string copy = password;
      rfbClientEncryptBytes(theirs, &copy[0]);
      EXPECT_EQ(0, std::memcmp(ours, theirs, 16)) << "password '" << password << "'";
    }
  }
}

TEST(PixelFormatBytes, RoundTripWithBigEndianMaxima) {
  uint8_t wire[16];
  EncodeFormat(kServerDefault, wire);
  // The 16 bytes are bpp, depth, big-endian flag, true-colour flag, three 2-byte maxima, three
  // shifts and 3 padding bytes.
  const uint8_t expected[16] = {16, 15, 0, 1, 0, 31, 0, 31, 0, 31, 1, 6, 11, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(wire, expected, 16));
  // The maxima are over 255 so both of their bytes matter. The bytes checked come out most
  // significant first, as they do for the little-endian default above.
  const Format odd = Make(32, 0x3FF, 0x102, 7, 20, 10, 0, true);
  EncodeFormat(odd, wire);
  EXPECT_EQ(wire[4], 0x03);
  EXPECT_EQ(wire[5], 0xFF);
  EXPECT_EQ(wire[6], 0x01);
  EXPECT_EQ(wire[7], 0x02);
  const Format back = DecodeFormat(wire);
  EXPECT_EQ(back.redMax, 0x3FF);
  EXPECT_EQ(back.greenMax, 0x102);
  EXPECT_EQ(back.blueMax, 7);
  EXPECT_TRUE(back.bigEndian);
  EXPECT_EQ(back.redShift, 20);
}

// ---------------------------------------------------------------- client

// A listening socket on 127.0.0.1 and one scripted server connection.
class ScriptedServer {
 public:
  // Binds port 0 on loopback so the system picks a free port, then reads that port back with
  // getsockname.
  ScriptedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 1);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Joins first so the script thread can no longer touch conn_ when it is closed.
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  int Port() const { return port_; }
  // The thread waits up to 10 s for one connection and runs the script only if accept succeeds.
  // The test must call Join, or let the destructor join, before it reads Received() or Sent().
  void Run(std::function<void(ScriptedServer*)> script) {
    thread_ = std::thread([this, script] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      conn_ = accept(listener_, nullptr, nullptr);
      if (conn_ >= 0) script(this);
    });
  }
  void Join() { thread_.join(); }

  // Sends in pieces of at most `piece` bytes, as the server does.
  void Send(const Bytes& bytes, size_t piece = 50) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      // Stops at the first short or failed send. sent_ holds only the pieces that went out whole.
      if (send(conn_, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      sent_.insert(sent_.end(), bytes.begin() + at, bytes.begin() + at + n);
    }
  }
  // Reads exactly n bytes, never more, so the next Receive in a script starts at the next message.
  // It gives up after 10 s with no data or when the peer closes.
  bool Receive(size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      uint8_t buf[256];
      const ssize_t r = recv(conn_, buf, std::min(sizeof(buf), n - got), 0);
      if (r <= 0) return false;
      received_.insert(received_.end(), buf, buf + r);
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void CloseConnection() {
    close(conn_);
    conn_ = -1;
  }
  const Bytes& Received() const { return received_; }
  const Bytes& Sent() const { return sent_; }
  void ForgetSent() { sent_.clear(); }

 private:
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
  Bytes received_;
  Bytes sent_;
};

// Joins byte lists in order, to build messages from their fields.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Client, HandshakeWithChallengeAndTwoRectangleUpdate) {
  const std::string password = {'\x80', '\xC4', '\xA2', '\xE6', '\x91', '\xD5', '\xB3', '\xF7'};
  const Bytes challenge = Text("Now is tNow is t");
  // The ServerInit bytes are width 20, height 17, the 16-byte default format, name length 7 and
  // the name.
  const Bytes serverInit = Concat({{0, 20, 0, 17},
                                   {16, 15, 0, 1, 0, 31, 0, 31, 0, 31, 1, 6, 11, 0, 0, 0},
                                   {0, 0, 0, 7},
                                   Text("Kestrel")});
  // A Hextile rectangle over the whole 20x17 screen (tiles 16x16, 4x16, 16x1,
  // 4x1), then a Raw one of 4x2 at (2,3), all at 8 bits per pixel.
  Bytes rawTile;
  for (uint8_t i = 0; i < 16; ++i) rawTile.push_back(0x40 + i);
  // A FramebufferUpdate header (type 0, padding, 2 rectangles). Then a Hextile rectangle (encoding
  // 5) over 20x17 with tiles in the order 16x16, 4x16, 16x1, 4x1. Then the Raw header for 4x2 at
  // (2,3) with its 8 pixels.
  const Bytes update = Concat({{0, 0, 0, 2},
                               {0, 0, 0, 0, 0, 20, 0, 17, 0, 0, 0, 5},
                               {2, 0x10},
                               {14, 0x20, 0x21, 1, 0x11, 0x11},
                               {1},
                               rawTile,
                               {0},
                               {0, 2, 0, 3, 0, 4, 0, 2, 0, 0, 0, 0},
                               {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97}});
  // The 4x16 tile sets background 0x20 and paints a 2x2 subrect at tile (1,1), which is screen
  // (17,1). The 4x1 tile reuses background 0x20, because the raw 16x1 tile before it did not
  // change it.
  Pixels expected = Filled(20, 17, 0x10);
  Paint(&expected, 20, 16, 0, 4, 16, 0x20);
  Paint(&expected, 20, 17, 1, 2, 2, 0x21);
  for (int i = 0; i < 16; ++i) expected[16 * 20 + i] = 0x40 + i;
  Paint(&expected, 20, 16, 16, 4, 1, 0x20);
  for (int i = 0; i < 8; ++i) expected[(3 + i / 4) * 20 + 2 + i % 4] = 0x90 + i;

  ScriptedServer server;
  Bytes updateSent;
  // The order follows RFB 3.3: the version is exchanged, the server sends a 4-byte security type 2
  // and the challenge, then the result 0. The client sends ClientInit (1 byte), and finally a
  // 20-byte SetPixelFormat (type, 3 padding bytes, format).
  server.Run([&](ScriptedServer* s) {
    s->Send(Text("RFB 003.003\n"));
    if (!s->Receive(12)) return;
    s->Send({0, 0, 0, 2});
    s->Send(challenge);
    if (!s->Receive(16)) return;
    s->Send({0, 0, 0, 0});
    if (!s->Receive(1)) return;
    s->Send(serverInit);
    if (!s->Receive(20)) return;
    // Clears Sent() here so that it ends up holding only the update bytes, which are then compared
    // with what the client recorded.
    s->ForgetSent();
    // 7-byte pieces split headers and tiles across reads, so the client must join partial reads.
    s->Send(update, 7);
    updateSent = s->Sent();
    s->Send({2});  // Bell: not an update
    s->CloseConnection();
  });

  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port())) << client.LastError();
  ServerInit init;
  ASSERT_TRUE(client.Handshake(password, &init)) << client.LastError();
  EXPECT_EQ(init.width, 20);
  EXPECT_EQ(init.height, 17);
  EXPECT_EQ(init.name, "Kestrel");
  EXPECT_EQ(init.format.bitsPerPixel, 16);
  EXPECT_EQ(init.format.redShift, 1);
  EXPECT_EQ(init.format.blueShift, 11);
  EXPECT_EQ(init.format.blueMax, 31);

  ASSERT_TRUE(client.SetPixelFormat(k332)) << client.LastError();
  Update u;
  ASSERT_TRUE(client.ReadFramebufferUpdate(&u)) << client.LastError();
  ASSERT_EQ(u.rects.size(), 2u);
  EXPECT_EQ(u.rects[0].encoding, kEncodingHextile);
  // The payload starts after 4 header bytes and 12 rectangle-header bytes. The Hextile payload is
  // 2 + 6 + 17 + 1 = 26 bytes, one count per tile.
  EXPECT_EQ(u.rects[0].payloadOffset, 16u);
  EXPECT_EQ(u.rects[0].payloadSize, 2u + 6u + 17u + 1u);
  EXPECT_EQ(u.rects[1].encoding, kEncodingRaw);
  EXPECT_EQ(u.rects[1].x, 2);
  EXPECT_EQ(u.rects[1].y, 3);
  EXPECT_EQ(u.rects[1].pixels, Pixels({0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97}));
  // The pixels decode as 1-byte values because the client now uses the k332 format it sent, not
  // the 16-bit format from ServerInit.
  EXPECT_EQ(client.Framebuffer(), expected);

  Update other;
  EXPECT_FALSE(client.ReadFramebufferUpdate(&other)) << "a Bell is no FramebufferUpdate";
  EXPECT_TRUE(client.WaitClosed());
  server.Join();
  EXPECT_EQ(u.bytes, updateSent);
  EXPECT_EQ(client.LastUpdateBytes(), updateSent);

  // Each 8-byte half of the response is the FIPS cipher block. Byte 1 is the shared-session flag.
  // The last 20 bytes are SetPixelFormat carrying k332.
  const Bytes expectedFromClient =
      Concat({Text("RFB 003.003\n"),
              {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15},
              {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15},
              {1},
              {0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}});
  EXPECT_EQ(server.Received(), expectedFromClient);
}

TEST(Client, MessagesGoOutAsRfcBytes) {
  // All integers are big-endian. The encoding -239 goes out as FF,FF,FF,11, and 640x480 as 02,80
  // and 01,E0. FixColourMapEntries sends first colour 3, count 1, then 16-bit red, green and blue.
  const Bytes expected = {
      2, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x11,  // SetEncodings
      3, 1, 0, 1, 0, 2, 2, 0x80, 1, 0xE0,                          // FramebufferUpdateRequest
      4, 1, 0, 0, 0, 0, 0xFF, 0x0D,                                // KeyEvent down
      5, 5, 1, 0x2C, 0x12, 0x34,                                   // PointerEvent
      6, 0, 0, 0, 0, 0, 0, 2, 'h', 'i',                            // ClientCutText
      2, 0, 0, 0,                                                  // SetEncodings, none
      1, 0, 0, 3, 0, 1, 0xFF, 0xFF, 0x01, 0x02, 0, 0,              // FixColourMapEntries
      4, 0, 0, 0, 0, 0, 0, 0x61,                                   // KeyEvent up
  };
  ScriptedServer server;
  server.Run([&](ScriptedServer* s) { s->Receive(expected.size()); });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port())) << client.LastError();
  ASSERT_TRUE(client.SetEncodings({5, 0, -239}));
  ASSERT_TRUE(client.FramebufferUpdateRequest(true, 1, 2, 640, 480));
  ASSERT_TRUE(client.KeyEvent(true, 0xFF0D));
  ASSERT_TRUE(client.PointerEvent(5, 300, 0x1234));
  ASSERT_TRUE(client.ClientCutText("hi"));
  ASSERT_TRUE(client.SetEncodings({}));
  ASSERT_TRUE(client.FixColourMapEntries(3, {{0xFFFF, 0x0102, 0}}));
  ASSERT_TRUE(client.KeyEvent(false, 0x61));
  server.Join();
  EXPECT_EQ(server.Received(), expected);
}

TEST(Client, FailsCleanlyOnShortOrRefusedStreams) {
  ScriptedServer server;
  server.Run([&](ScriptedServer* s) {
    // The server refuses with security result 1 and closes, so the handshake must fail and give
    // the result number in LastError.
    s->Send(Text("RFB 003.003\n"));
    s->Receive(12);
    s->Send({0, 0, 0, 2});
    s->Send(Bytes(16, 0xAB));
    s->Receive(16);
    s->Send({0, 0, 0, 1});
    s->CloseConnection();
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ServerInit init;
  EXPECT_FALSE(client.Handshake("wrong", &init));
  EXPECT_NE(client.LastError().find("security result 1"), std::string::npos) << client.LastError();
  EXPECT_TRUE(client.WaitClosed());
  Bytes rest;
  EXPECT_FALSE(client.ReadExact(1, &rest, 1000));
  server.Join();

  // This server reads one byte before it closes, so the connection stays open and silent until the
  // client sends that byte.
  ScriptedServer silent;
  silent.Run([&](ScriptedServer* s) {
    s->Receive(1);
    s->CloseConnection();
  });
  Client waiting;
  ASSERT_TRUE(waiting.Connect("127.0.0.1", silent.Port()));
  // Nothing arrives, so ReadExact must time out after 100 ms, and WaitClosed(100) must also return
  // false while the peer is still connected.
  EXPECT_FALSE(waiting.ReadExact(4, &rest, 100)) << "nothing was sent";
  EXPECT_TRUE(waiting.ReadAvailable(0).empty());
  EXPECT_FALSE(waiting.WaitClosed(100));
  // This byte ends the server's Receive(1), and the server then closes, so the WaitClosed call
  // after it can succeed.
  ASSERT_TRUE(waiting.SendBytes(Bytes{7}));
  silent.Join();
  EXPECT_TRUE(waiting.WaitClosed());

  Client nowhere;
  // Connect must fail for text that is not an address and for port 0.
  EXPECT_FALSE(nowhere.Connect("not an address", 5900));
  EXPECT_FALSE(nowhere.Connect("127.0.0.1", 0));
}

// Security type 1 needs no challenge and, in 3.3, no result. The 4x4 ServerInit has an empty name.
// The update's raw 3x1 rectangle at x=2 reaches column 5, past the width of 4.
TEST(Client, RejectsRectanglesOutsideTheFramebuffer) {
  ScriptedServer server;
  server.Run([&](ScriptedServer* s) {
    s->Send(Text("RFB 003.003\n"));
    s->Receive(12);
    s->Send({0, 0, 0, 1});
    s->Receive(1);
    s->Send(Concat({{0, 4, 0, 4}, {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}, {0, 0, 0, 0}}));
    s->Send({0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 2, 3});
    s->CloseConnection();
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ServerInit init;
  ASSERT_TRUE(client.Handshake("", &init)) << client.LastError();
  EXPECT_EQ(init.name, "");
  Update u;
  EXPECT_FALSE(client.ReadFramebufferUpdate(&u));
  EXPECT_NE(client.LastError().find("outside"), std::string::npos) << client.LastError();
  server.Join();
}

TEST(ServerAddress, IsADottedIpv4Address) {
  const std::string address = ServerAddress();
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << "'" << address << "'";
}

// ---------------------------------------------------------------- ppm

std::string TempPath(const std::string& name) {
  // Puts the process id in the name so that parallel test runs do not share files. TMPDIR is used
  // when it is set.
  return (std::getenv("TMPDIR") != nullptr ? std::string(std::getenv("TMPDIR")) : "/tmp") +
         "/qvsupport-" + std::to_string(getpid()) + "-" + name;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is closed at the end of the statement, before anyone
  // reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// The reader must skip the "# by hand" comment line. The writer produces the header without it,
// which is why the bytes written differ from the bytes read.
TEST(Ppm, LoadsAHandWrittenFileAndWritesTheSameBytes) {
  const std::string path = TempPath("in.ppm");
  const std::string pixels = {'\xFF', 0, 0, 0, 0, '\xFF', 0x30, 0x20, 0x10};
  WriteText(path, "P6\n# by hand\n3 1\n255\n" + pixels);
  RgbImage image;
  std::string error;
  ASSERT_TRUE(LoadPpm(path, &image, &error)) << error;
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 1);
  EXPECT_EQ(image.rgb, Bytes(pixels.begin(), pixels.end()));
  // The third pixel, (0x30,0x20,0x10), gives the same 0x3102 as the "565 mixed" table case.
  EXPECT_EQ(ExpectedPixels(image, k565), Pixels({0xF800, 0x001F, 0x3102}));

  const std::string out = TempPath("out.ppm");
  ASSERT_TRUE(WritePpm(out, image));
  EXPECT_EQ(FileText(out), "P6\n3 1\n255\n" + pixels);
  std::remove(path.c_str());
  std::remove(out.c_str());
}

TEST(Ppm, RejectsWhatItCannotRead) {
  const std::string path = TempPath("bad.ppm");
  // A 2x2 image needs 12 bytes and gets 3. The 65535 maximum means 2-byte samples, which the
  // reader refuses.
  const char* texts[] = {
      "P3\n1 1\n255\n1 2 3\n",           // plain text PPM
      "P6\n1 1\n65535\n\1\2\3\4\5\6",   // 16-bit samples
      "P6\n2 2\n255\n\1\2\3",            // too few pixels
      "P6\n0 1\n255\n",                  // no pixels at all
      "P6\n1\n",                         // header cut short
  };
  for (const char* text : texts) {
    WriteText(path, text);
    RgbImage image;
    std::string error;
    EXPECT_FALSE(LoadPpm(path, &image, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  std::remove(path.c_str());
  RgbImage image;
  EXPECT_FALSE(LoadPpm(TempPath("missing.ppm"), &image));
}

// ---------------------------------------------------------------- store

TEST(Registry, ValuesAreWrittenInTheStoreFormat) {
  // Number values are decimal text in UTF-16LE with a terminating zero character. -2 becomes "-2",
  // which is 2d,00,32,00,00,00. An empty type-3 value has nothing after the colon.
  EXPECT_EQ(FormatRegistryValue(NumberValue("ufreq", 100)), "\"ufreq\"=1:31,00,30,00,30,00,00,00");
  EXPECT_EQ(FormatRegistryValue(TextValue("sname", "Kestrel")),
            "\"sname\"=1:4b,65,73,74,72,65,6c,00");
  EXPECT_EQ(FormatRegistryValue(NumberValue("port", -2)), "\"port\"=1:2d,00,32,00,00,00");
  EXPECT_EQ(FormatRegistryValue(RawValue("password", 3, {})), "\"password\"=3:");
  EXPECT_EQ(FormatRegistry({NumberValue("ufreq", 100), TextValue("sname", "Kestrel")}),
            "[HKEY_LOCAL_MACHINE\\Software\\Quorvalex]\n"
            "\"ufreq\"=1:31,00,30,00,30,00,00,00\n"
            "\"sname\"=1:4b,65,73,74,72,65,6c,00\n");
}

TEST(Registry, ParsesTheQuorvalexSectionOnly) {
  // The "port" line is in another section and must be skipped. The CRLF endings, the non-value
  // line and the single-digit "broken" data check tolerance. Uppercase hex must be accepted. Only
  // ufreq, password and sname are left.
  const std::string text =
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
      "\"port\"=1:39,00,00,00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Quorvalex]\r\n"
      "\"ufreq\"=1:31,00,30,00,30,00,00,00\r\n"
      "a line that is no value\n"
      "\"broken\"=1:3\n"
      "\"password\"=3:\n"
      "\"sname\"=1:4B,65,00\n";
  const std::vector<RegistryValue> values = ParseRegistry(text);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(FindValue(values, "port"), nullptr);
  EXPECT_EQ(FindValue(values, "broken"), nullptr);
  ASSERT_NE(FindValue(values, "ufreq"), nullptr);
  EXPECT_EQ(DecodeUtf16Text(FindValue(values, "ufreq")->data), "100");
  EXPECT_EQ(FindValue(values, "password")->type, 3u);
  EXPECT_TRUE(FindValue(values, "password")->data.empty());
  EXPECT_EQ(DecodeNarrowText(FindValue(values, "sname")->data), "Ke");
}

// ---------------------------------------------------------------- processes

std::string SelfPath() {
  // readlink does not add a terminating zero, so the length it returns is used. The result is
  // empty when the link cannot be read.
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(RunBinary, CollectsOutputsExitCodeAndInput) {
  // cat copies the input to stdout, so out shows whether the input reached stdin. The exit code is
  // taken directly from `exit 4`.
  const RunResult r =
      RunBinary("/bin/sh", {"-c", "cat; echo to-err >&2; exit 4"}, "fed through stdin\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "fed through stdin\n");
  EXPECT_EQ(r.err, "to-err\n");

  const RunResult env = RunBinary("/bin/sh", {"-c", "echo $QV_PROBE"}, "", 30000, {"QV_PROBE=x1"});
  EXPECT_EQ(env.out, "x1\n");

  // exec makes sleep the process that is started, so the kill after 200 ms reaches it directly and
  // the status reads 128 + SIGKILL.
  const RunResult slow = RunBinary("/bin/sh", {"-c", "exec sleep 30"}, "", 200);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, 128 + SIGKILL);

  const RunResult missing = RunBinary("/nonexistent/quorvalex", {});
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_NE(missing.err.find("cannot start"), std::string::npos) << missing.err;
}

TEST(ServerProcess, StartsListensAndStopsAStandIn) {
  // This test executable acts as the server: main sends any run whose first argument is --store to
  // StandInServer.
  ServerProcess server(SelfPath());
  ASSERT_FALSE(server.Dir().empty()) << server.LastError();
  ASSERT_TRUE(server.WriteRegistry({NumberValue("ufreq", 250)}));
  // The port line comes after the given values and holds Display(), which Start then waits on.
  EXPECT_EQ(server.ReadRegistryText(), FormatRegistry({NumberValue("ufreq", 250),
                                                       NumberValue("port", server.Display())}));
  ASSERT_TRUE(server.Start({"--extra", "arg"})) << server.LastError();
  EXPECT_GT(server.Pid(), 0);
  EXPECT_TRUE(server.Running());

  Client client;
  EXPECT_TRUE(client.Connect(ServerAddress(), server.Port())) << client.LastError();
  client.Close();

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(server.Running());
  EXPECT_EQ(server.ReadStderr(),
            "stand-in listening on " + std::to_string(server.Port()) + " with --extra arg\n");
  EXPECT_EQ(server.ReadStdout(), "stand-in stopped\n");
  EXPECT_EQ(server.ReadTraceLog(), "stand-in trace\n");
  EXPECT_EQ(server.Stop(), 0) << "a second Stop reports the same end";

  const std::string dir = server.Dir();
  const RunResult r = server.Run({"--print"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "--store " + dir + " --print\n");
}

TEST(ServerProcess, ReportsAServerThatEndsBeforeListening) {
  std::string dir;
  {
    ServerProcess server(SelfPath());
    dir = server.Dir();
    EXPECT_FALSE(server.Start({"--exit-now"}, 5000));
    EXPECT_NE(server.LastError().find("status 3"), std::string::npos) << server.LastError();
    EXPECT_NE(server.LastError().find("stand-in leaving"), std::string::npos);
    EXPECT_EQ(server.Stop(), 3);
  }
  // Checked after the fixture's scope ends, so the destructor must have removed the directory.
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the store directory outlived the fixture";
}

TEST(ServerProcess, DisplaysDifferWithinOneProcessAndFollowAGivenPort) {
  ServerProcess a(SelfPath());
  ServerProcess b(SelfPath());
  EXPECT_NE(a.Display(), b.Display());
  EXPECT_NE(a.Dir(), b.Dir());
  // A given port number becomes the display, so Port() follows it: 5900 + 4321.
  ASSERT_TRUE(a.WriteRegistry({NumberValue("port", 4321)}));
  EXPECT_EQ(a.Display(), 4321);
  EXPECT_EQ(a.Port(), 5900 + 4321);
}

// The stand-in for the server binary: run as `support_tests --store DIR
// --trace FILE ...`, it listens where the store's "port" says, like the real
// server, and ends with 0 on SIGTERM.
int StandInServer(int argc, char** argv) {
  // --store and --trace take the next argument only if there is one. Any other argument is added
  // to `extra` with a leading space, which produces the " --extra arg" text the tests expect.
  std::string store, trace, extra;
  bool exitNow = false, print = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else if (arg == "--trace" && i + 1 < argc) {
      trace = argv[++i];
    } else if (arg == "--exit-now") {
      exitNow = true;
    } else if (arg == "--print") {
      print = true;
    } else {
      extra += " " + arg;
    }
  }
  // --print wins over --exit-now and does not read the store.
  if (print) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
    std::printf("%s\n", line.c_str());
    return 0;
  }
  if (exitNow) {
    std::fprintf(stderr, "stand-in leaving\n");
    return 3;
  }
  // SIGTERM is blocked before the port is bound. Start returns only once the port is listening, so
  // any SIGTERM from Stop arrives while it is blocked. It then waits pending for sigwait instead
  // of ending the process with the default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const RegistryValue* portValue = nullptr;
  const std::vector<RegistryValue> values = ParseRegistry(FileText(store + "/registry"));
  portValue = FindValue(values, "port");
  if (portValue == nullptr) return 4;
  // The store's port value is a display number. The listening port is 5900 plus it, as in
  // ServerProcess::Port().
  const int port = 5900 + std::stoi(DecodeUtf16Text(portValue->data));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Binds the same address that the tests connect to, from ServerAddress().
  inet_pton(AF_INET, ServerAddress().c_str(), &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    return 5;
  }
  // Writes the trace and the listening line only after listen succeeds. Exit codes 4 and 5 mark a
  // missing port value and a failed bind or listen.
  WriteText(trace, "stand-in trace\n");
  std::fprintf(stderr, "stand-in listening on %d with%s\n", port, extra.c_str());
  std::fflush(stderr);
  int received = 0;
  // Returns when the blocked SIGTERM arrives. The stop line is then written and 0 returned, which
  // Stop reports as the exit status.
  sigwait(&set, &received);
  std::printf("stand-in stopped\n");
  return 0;
}

}  // namespace
}  // namespace rfbtest

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--store") return rfbtest::StandInServer(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
