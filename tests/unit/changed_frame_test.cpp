// The changed-region update made in memory: requests merged, the encodings a
// viewer lists, and whole messages decoded by the test client's own decoders
// and painted over what the viewer held, which must then be the new capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/changed_frame.h"
#include "core/client_messages.h"
#include "tests/support/rfb_decode.h"

namespace {

using qv::PendingRequest;
using qv::PixelRect;

// One row of the request table: the requests merged in order into a fresh PendingRequest, and the
// outstanding flag, merged area and forced area that must come out.
struct RequestCase {
  const char* label;
  std::vector<qv::UpdateRequestMessage> requests;
  bool outstanding;
  PixelRect area, forced;
};

// On a 100 x 60 screen each request is first clipped to the screen, and one that is empty or
// wholly outside adds nothing. Every kept request widens the area to the bounding box, but only a
// non-incremental one widens forced. In the last row the area spans 0..100 by 0..60, while forced
// holds only the 20,20 5 x 5 request.
TEST(PendingRequest, RequestsMergeInsideTheScreen) {
  // A 100 x 60 screen.
  const RequestCase cases[] = {
      {"none", {}, false, {}, {}},
      {"incremental", {{true, 5, 6, 7, 8}}, true, {5, 6, 7, 8}, {}},
      {"whole", {{false, 0, 0, 100, 60}}, true, {0, 0, 100, 60}, {0, 0, 100, 60}},
      {"clipped", {{false, 90, 50, 65535, 65535}}, true, {90, 50, 10, 10}, {90, 50, 10, 10}},
      {"empty adds nothing", {{false, 10, 10, 0, 5}}, false, {}, {}},
      {"outside adds nothing", {{true, 100, 0, 5, 5}, {false, 0, 60, 5, 5}}, false, {}, {}},
      {"far outside", {{false, 65535, 65535, 65535, 65535}}, false, {}, {}},
      {"two become their bounds", {{true, 1, 2, 3, 4}, {true, 50, 40, 10, 10}}, true, {1, 2, 59, 48}, {}},
      {"whole and incremental",
       {{true, 0, 0, 10, 10}, {false, 20, 20, 5, 5}, {true, 95, 55, 5, 5}},
       true,
       {0, 0, 100, 60},
       {20, 20, 5, 5}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.label);
    PendingRequest pending;
    // Each request is merged with the screen size into the same pending state, so later requests
    // grow what earlier ones left.
    for (const auto& r : c.requests) qv::MergeUpdateRequest(r, 100, 60, &pending);
    EXPECT_EQ(pending.outstanding, c.outstanding);
    EXPECT_EQ(pending.area.x, c.area.x);
    EXPECT_EQ(pending.area.y, c.area.y);
    EXPECT_EQ(pending.area.width, c.area.width);
    EXPECT_EQ(pending.area.height, c.area.height);
    EXPECT_EQ(pending.forced.x, c.forced.x);
    EXPECT_EQ(pending.forced.y, c.forced.y);
    EXPECT_EQ(pending.forced.width, c.forced.width);
    EXPECT_EQ(pending.forced.height, c.forced.height);
  }
  // A taken request put back merges with one that came meanwhile.
  PendingRequest taken, meanwhile;
  qv::MergeUpdateRequest({true, 0, 0, 10, 10}, 100, 60, &taken);
  qv::MergeUpdateRequest({false, 30, 30, 10, 10}, 100, 60, &meanwhile);
  // taken holds an incremental 0,0 10 x 10 area and meanwhile a forced 30,30 10 x 10 one. Merging
  // gives the bounding area from x 0 to 40, hence width 40, while forced keeps x 30 because taken
  // forced nothing.
  qv::MergePendingRequest(taken, &meanwhile);
  EXPECT_TRUE(meanwhile.outstanding);
  EXPECT_EQ(meanwhile.area.width, 40u);
  EXPECT_EQ(meanwhile.forced.x, 30u);
  // Merging an empty request changes nothing: the area stays 40 wide.
  qv::MergePendingRequest(PendingRequest{}, &meanwhile);
  EXPECT_EQ(meanwhile.area.width, 40u);
}

// The list holds four-byte entries read as signed numbers, and the count says how many whole
// entries are searched. With 2 the entry holding 5 lies past the end, and with 0 nothing is found,
// not even 0.
TEST(EncodingListed, FindsSignedNumbersAnywhereInTheList) {
  const uint8_t list[] = {0xff, 0xff, 0xff, 0x11, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 0};
  EXPECT_TRUE(qv::EncodingListed(list, 4, 5));
  EXPECT_TRUE(qv::EncodingListed(list, 4, 0));
  EXPECT_TRUE(qv::EncodingListed(list, 4, -239));
  EXPECT_FALSE(qv::EncodingListed(list, 2, 5)) << "only the count given";
  EXPECT_FALSE(qv::EncodingListed(list, 4, 7));
  EXPECT_FALSE(qv::EncodingListed(list, 0, 0));
}

// A 24-bit bottom-up bitmap of random pixels.
struct Bitmap {
  uint32_t width, height, stride;
  std::vector<uint8_t> bits;
  // The stride rounds each row of three bytes a pixel up to a multiple of four: 83 pixels take 249
  // bytes, padded to 252.
  Bitmap(uint32_t w, uint32_t h, unsigned seed)
      : width(w), height(h), stride((w * 3 + 3) / 4 * 4), bits(static_cast<size_t>(stride) * h) {
    std::mt19937 random(seed);
    for (auto& b : bits) b = static_cast<uint8_t>(random());
  }
  // Rows are stored bottom-up, so screen row y is bitmap row height-1-y; with height 45, screen
  // row 0 is the last row in memory.
  const uint8_t* At(uint32_t x, uint32_t y) const {
    return bits.data() + static_cast<size_t>(height - 1 - y) * stride + x * 3;
  }
  uint8_t* At(uint32_t x, uint32_t y) {
    return bits.data() + static_cast<size_t>(height - 1 - y) * stride + x * 3;
  }
};

// Paints one FramebufferUpdate message into `picture` (width values a row),
// decoding each rectangle with the test client's decoders. Returns the number
// of rectangles, -1 when the message is malformed.
int Paint(const qv::ChangedFrame& frame, const rfbtest::Format& format, uint32_t width,
          std::vector<uint32_t>* picture, std::vector<PixelRect>* rects) {
  const uint8_t* m = frame.bytes;
  // The message begins with a type byte and a padding byte, both 0 for a framebuffer update, then
  // a big-endian 16-bit count of rectangles.
  if (frame.size < 4 || m[0] != 0 || m[1] != 0) return -1;
  const int count = (m[2] << 8) | m[3];
  size_t at = 4;
  const int bytesPerPixel = format.bitsPerPixel / 8;
  for (int i = 0; i < count; ++i) {
    if (at + 12 > frame.size) return -1;
    const uint8_t* h = m + at;
    // Each rectangle header is x, y, width and height as big-endian 16-bit numbers, then a
    // big-endian 32-bit signed encoding number; its pixel data starts right after, at at.
    PixelRect r{static_cast<uint32_t>((h[0] << 8) | h[1]), static_cast<uint32_t>((h[2] << 8) | h[3]),
                static_cast<uint32_t>((h[4] << 8) | h[5]), static_cast<uint32_t>((h[6] << 8) | h[7])};
    const int32_t encoding = static_cast<int32_t>((uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) |
                                                  (uint32_t{h[10]} << 8) | h[11]);
    at += 12;
    std::vector<uint32_t> pixels;
    // Encoding 5 is decoded as Hextile and any other as Raw; each decoder returns the bytes it
    // used, or a negative number when the data is bad.
    long used = encoding == 5 ? rfbtest::DecodeHextile(m + at, frame.size - at, static_cast<int>(r.width),
                                                       static_cast<int>(r.height), bytesPerPixel,
                                                       format.bigEndian, &pixels)
                              : rfbtest::DecodeRaw(m + at, frame.size - at, static_cast<int>(r.width),
                                                   static_cast<int>(r.height), bytesPerPixel,
                                                   format.bigEndian, &pixels);
    // A rectangle whose encoding differs from the one the frame reports counts as malformed.
    if (used < 0 || encoding != frame.encoding) return -1;
    at += static_cast<size_t>(used);
    for (uint32_t y = 0; y < r.height; ++y) {
      for (uint32_t x = 0; x < r.width; ++x) {
        (*picture)[(r.y + y) * width + r.x + x] = pixels[y * r.width + x];
      }
    }
    rects->push_back(r);
  }
  // Bytes left over after the counted rectangles make the message malformed, so frame.size must
  // equal exactly what the decoders used.
  return at == frame.size ? count : -1;
}

// The picture a viewer should hold: each bitmap pixel turned into its value in format by the test
// client, row by row from the top of the screen.
std::vector<uint32_t> Expected(const Bitmap& bitmap, const rfbtest::Format& format) {
  std::vector<uint32_t> values;
  for (uint32_t y = 0; y < bitmap.height; ++y) {
    for (uint32_t x = 0; x < bitmap.width; ++x) {
      const uint8_t* p = bitmap.At(x, y);
      // The three stored bytes are passed in the reverse of their order in memory.
      values.push_back(rfbtest::ExpectedPixelValue(format, p[2], p[1], p[0]));
    }
  }
  return values;
}

// Copies the test client's format into the server's type field by field, with big-endian as a byte
// and the fourth field set to 1.
qv::PixelFormat ServerFormatOf(const rfbtest::Format& f) {
  return qv::PixelFormat{f.bitsPerPixel, f.depth, static_cast<uint8_t>(f.bigEndian), 1,
                         f.redMax, f.greenMax, f.blueMax, f.redShift, f.greenShift, f.blueShift};
}

rfbtest::Format Format(uint8_t bpp, bool bigEndian, uint16_t rMax, uint16_t gMax, uint16_t bMax,
                       uint8_t rShift, uint8_t gShift, uint8_t bShift) {
  rfbtest::Format f;
  f.bitsPerPixel = bpp;
  // Depth is 24 for 32-bit pixels and otherwise equals the pixel size.
  f.depth = bpp == 32 ? 24 : bpp;
  f.bigEndian = bigEndian;
  f.redMax = rMax;
  f.greenMax = gMax;
  f.blueMax = bMax;
  f.redShift = rShift;
  f.greenShift = gShift;
  f.blueShift = bShift;
  return f;
}

// The first update is the whole of what was asked; later ones carry the
// changed tiles only; painted in turn, they give the viewer the new capture.
TEST(ChangedFrameBuilder, UpdatesPaintTheNewCaptureExactly) {
  // Five formats: 8 bits split 3-3-2 by the maxima 7, 7 and 3; 16 bits split 5-6-5 in both byte
  // orders; and 32 bits with 8 per colour in both byte orders, with the red and blue shifts
  // swapped between them.
  const rfbtest::Format formats[] = {
      Format(8, false, 7, 7, 3, 0, 3, 6), Format(16, false, 31, 63, 31, 11, 5, 0),
      Format(16, true, 31, 63, 31, 11, 5, 0), Format(32, false, 255, 255, 255, 16, 8, 0),
      Format(32, true, 255, 255, 255, 0, 8, 16)};
  std::mt19937 random(5);
  // Each encoding is tried with each format, every time on fresh bitmaps and a fresh builder.
  for (uint8_t encoding : {qv::kEncodingRaw, qv::kEncodingHextile}) {
    for (const rfbtest::Format& format : formats) {
      SCOPED_TRACE("encoding " + std::to_string(encoding) + ", " +
                   std::to_string(format.bitsPerPixel) + " bits" + (format.bigEndian ? " big" : ""));
      const uint32_t width = 83;
      const uint32_t height = 45;
      Bitmap previous(width, height, 1);  // whatever the bitmap held before
      Bitmap current(width, height, 2);
      // A new builder holds nothing, so its first Build must send the whole requested area even
      // though previous is unrelated random data.
      qv::ChangedFrameBuilder builder(width, height);
      PendingRequest whole;
      // An incremental request of 65535 x 65535 is clipped to the 83 x 45 screen, so whole asks
      // for everything; the same request is reused for every Build.
      qv::MergeUpdateRequest({true, 0, 0, 65535, 65535}, width, height, &whole);
      std::vector<uint32_t> viewer(width * height, 0);

      qv::ChangedFrame frame;
      ASSERT_TRUE(builder.Build({current.bits.data(), previous.bits.data(), current.stride, width, height},
                                whole, ServerFormatOf(format), encoding, &frame));
      std::vector<PixelRect> rects;
      // The viewer starts all zero; one rectangle must repaint it into exactly the current
      // capture.
      ASSERT_EQ(Paint(frame, format, width, &viewer, &rects), 1);
      EXPECT_EQ(viewer, Expected(current, format));
      // Commit marks the frame as delivered; the empty frame checked at the end of each round
      // shows that, with no new changes, the next Build then sends nothing.
      builder.Commit(current.bits.data(), previous.bits.data(), current.stride);

      for (int round = 0; round < 5; ++round) {
        // A few blocks and single pixels change.
        for (int changes = 1 + random() % 4; changes > 0; --changes) {
          const uint32_t x = random() % width;
          const uint32_t y = random() % height;
          // The block is clipped to the right and bottom edges: x is below width, so width - x is
          // at least 1; at x 80 the block is 1 to 3 pixels wide.
          const uint32_t w = 1 + random() % std::min<uint32_t>(20, width - x);
          const uint32_t h = 1 + random() % std::min<uint32_t>(20, height - y);
          for (uint32_t row = y; row < y + h; ++row) {
            // Flipping with 0x81 can undo an earlier flip where blocks overlap, so some touched
            // pixels may end unchanged; the picture is checked against current, not against the
            // set of touched pixels.
            for (uint32_t column = x; column < x + w; ++column) current.At(column, row)[random() % 3] ^= 0x81;
          }
        }
        ASSERT_TRUE(builder.Build({current.bits.data(), previous.bits.data(), current.stride, width, height},
                                  whole, ServerFormatOf(format), encoding, &frame));
        rects.clear();
        const int count = Paint(frame, format, width, &viewer, &rects);
        ASSERT_GT(count, 0) << "round " << round;
        // The rectangle count the frame reports must equal the count in its message header.
        EXPECT_EQ(frame.rects, static_cast<size_t>(count));
        EXPECT_EQ(viewer, Expected(current, format)) << "round " << round;
        builder.Commit(current.bits.data(), previous.bits.data(), current.stride);
        ASSERT_TRUE(builder.Build({current.bits.data(), previous.bits.data(), current.stride, width, height},
                                  whole, ServerFormatOf(format), encoding, &frame));
        // Build still succeeds but yields an empty frame when current matches what was committed.
        EXPECT_EQ(frame.size, 0u) << "nothing changed since";
      }
    }
  }
}

// With the pixel size set to 24 bits, the builder sends Raw although Hextile was asked for.
TEST(ChangedFrameBuilder, PixelSizesHextileCannotTakeGoOutRaw) {
  Bitmap previous(20, 10, 3);
  Bitmap current(20, 10, 4);
  qv::ChangedFrameBuilder builder(20, 10);
  PendingRequest request;
  qv::MergeUpdateRequest({false, 0, 0, 20, 10}, 20, 10, &request);
  qv::PixelFormat format = ServerFormatOf(Format(32, false, 255, 255, 255, 16, 8, 0));
  format.bitsPerPixel = 24;
  qv::ChangedFrame frame;
  ASSERT_TRUE(builder.Build({current.bits.data(), previous.bits.data(), current.stride, 20, 10}, request,
                            format, qv::kEncodingHextile, &frame));
  EXPECT_EQ(frame.encoding, qv::kEncodingRaw);
  // Zero bytes of the announced length, as the device's scheme sends them.
  ASSERT_EQ(frame.size, 4u + 12u + 20u * 10u * 3u);
  // The frame is 4 header bytes, 12 rectangle header bytes and 20 x 10 pixels of 3 bytes each, 616
  // in all; every byte after the first 16 must be zero.
  for (size_t i = 16; i < frame.size; ++i) ASSERT_EQ(frame.bytes[i], 0);
  // Nothing outstanding: nothing made.
  ASSERT_TRUE(builder.Build({current.bits.data(), previous.bits.data(), current.stride, 20, 10},
                            PendingRequest{}, format, qv::kEncodingRaw, &frame));
  // Without an outstanding request Build still returns true, but with an empty frame.
  EXPECT_EQ(frame.size, 0u);
}

}  // namespace
