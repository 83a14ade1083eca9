#include "encoding/encoder.h"

#include <cstdlib>

#include "encoding/hextile.h"

namespace qv {

int32_t Encoder::EncodeRect(const uint8_t* frame, uint8_t** out, int bytesPerPixel, int width,
                            int height) const {
  switch (encodingType) {
    case kEncodingRaw: {
      if (bytesPerPixel < 0 || width < 0 || height < 0) {
        return kNoOutput;
      }
      // A frame too large for the 32-bit length cannot be described, only refused.
      const int64_t length = static_cast<int64_t>(width) * height * bytesPerPixel;
      if (length > INT32_MAX) {
        return kNoOutput;
      }
      // Raw is the translated frame itself: no copy, no allocation.
      *out = const_cast<uint8_t*>(frame);
      return static_cast<int32_t>(length);
    }
    case kEncodingHextile:
      switch (bytesPerPixel) {
        case 1:
          return HextileEncode8(frame, out, width, height);
        case 2:
          return HextileEncode16(frame, out, width, height);
        case 4:
          return HextileEncode32(frame, out, width, height);
        default:
          return kNoOutput;
      }
    default:
      return kNoOutput;
  }
}

bool EncodingHandles(uint8_t encodingType, int bytesPerPixel) {
  switch (encodingType) {
    case kEncodingRaw:
      return bytesPerPixel >= 0;
    case kEncodingHextile:
      return bytesPerPixel == 1 || bytesPerPixel == 2 || bytesPerPixel == 4;
    default:
      return false;
  }
}

uint64_t EncodedSizeLimit(uint8_t encodingType, int bytesPerPixel, int width, int height) {
  if (!EncodingHandles(encodingType, bytesPerPixel) || width <= 0 || height <= 0) return 0;
  if (encodingType == kEncodingHextile) return HextileWorstCaseSize(bytesPerPixel, width, height);
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
         static_cast<uint64_t>(bytesPerPixel);
}

void ReleaseEncodedOutput(uint8_t* block) { std::free(block); }

}  // namespace qv
