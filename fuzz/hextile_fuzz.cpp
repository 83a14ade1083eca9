// Hextile against the test client's own decoder: whatever the frame, the
// payload must decode back to exactly the frame, stay within the advertised
// worst case, and come out the same when encoded twice.
//
// Input: byte 0 width (0 to 80), byte 1 height (0 to 80), byte 2 the pixel
// size (1, 2 or 4 bytes), byte 3 the fill mode; the rest fills the frame. In
// palette mode (odd mode byte) the first bytes give a palette of 1 to 8 values
// and every following byte picks one of them, so that tiles of few values,
// where the subrectangle search runs, are easy to reach; otherwise the bytes
// are the pixels themselves. Short inputs repeat; an empty remainder gives
// zeros.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoding/encoder.h"
#include "encoding/hextile.h"
#include "tests/support/rfb_decode.h"

namespace {

constexpr int kMaxSide = 80;

[[noreturn]] void Fail(const char* what, int width, int height, int bytesPerPixel) {
  std::fprintf(stderr, "hextile_fuzz: %s (%dx%d at %d bytes)\n", what, width, height,
               bytesPerPixel);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) {
    return 0;
  }
  const int width = data[0] % (kMaxSide + 1);
  const int height = data[1] % (kMaxSide + 1);
  const int sizes[3] = {1, 2, 4};
  const int bytesPerPixel = sizes[data[2] % 3];
  const bool palette = (data[3] & 1) != 0;
  const uint8_t* rest = data + 4;
  size_t restSize = size - 4;

  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> frame(pixels * bytesPerPixel, 0);
  if (palette && restSize > 0) {
    const size_t entries = 1 + (data[3] >> 1) % 8;
    std::vector<uint8_t> values(entries * bytesPerPixel, 0);
    const size_t given = restSize < values.size() ? restSize : values.size();
    std::memcpy(values.data(), rest, given);
    rest += given;
    restSize -= given;
    for (size_t i = 0; i < pixels && restSize > 0; ++i) {
      const size_t pick = rest[i % restSize] % entries;
      std::memcpy(&frame[i * bytesPerPixel], &values[pick * bytesPerPixel], bytesPerPixel);
    }
  } else if (!palette && restSize > 0) {
    for (size_t i = 0; i < frame.size(); ++i) {
      frame[i] = rest[i % restSize];
    }
  }

  const qv::Encoder encoder(qv::kEncodingHextile);
  uint8_t* out = nullptr;
  const int32_t length = encoder.EncodeRect(frame.data(), &out, bytesPerPixel, width, height);
  if (length < 0 || out == nullptr) {
    Fail("no output", width, height, bytesPerPixel);
  }
  if (static_cast<uint64_t>(length) > qv::HextileWorstCaseSize(bytesPerPixel, width, height)) {
    Fail("longer than the worst case", width, height, bytesPerPixel);
  }

  std::vector<uint32_t> decoded;
  const long used = rfbtest::DecodeHextile(out, static_cast<size_t>(length), width, height,
                                           bytesPerPixel, false, &decoded);
  if (used != length) {
    Fail("the decoder does not take the payload whole", width, height, bytesPerPixel);
  }
  for (size_t i = 0; i < pixels; ++i) {
    if (decoded[i] != rfbtest::LoadPixel(&frame[i * bytesPerPixel], bytesPerPixel, false)) {
      Fail("decoded pixel differs from the frame", width, height, bytesPerPixel);
    }
  }

  uint8_t* again = nullptr;
  const int32_t againLength =
      encoder.EncodeRect(frame.data(), &again, bytesPerPixel, width, height);
  if (againLength != length || std::memcmp(again, out, static_cast<size_t>(length)) != 0) {
    Fail("a second encoding differs", width, height, bytesPerPixel);
  }
  qv::ReleaseEncodedOutput(again);
  qv::ReleaseEncodedOutput(out);
  return 0;
}
