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

void ReleaseEncodedOutput(uint8_t* block) { std::free(block); }

}  // namespace qv
