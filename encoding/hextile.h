#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

enum HextileSubencoding : uint8_t {
  HEXTILE_RAW = 1,
  HEXTILE_BACKGROUND_SPECIFIED = 2,
  HEXTILE_FOREGROUND_SPECIFIED = 4,
  HEXTILE_ANY_SUBRECTS = 8,
  HEXTILE_SUBRECTS_COLOURED = 16,
};

// Encodes a whole frame (width x height pixel values of 1, 2 or 4 bytes, rows
// top first) as one Hextile rectangle. A pixel value is an opaque group of bytes:
// it is compared whole and copied to the output exactly as the frame holds it,
// so the viewer's byte order, chosen by the translation, is kept. Allocates
// one block sized for the worst case, stores it at *out (release it with
// ReleaseEncodedOutput) and returns the bytes used; returns -1 without touching
// *out when the block cannot be allocated.
int32_t HextileEncode8(const uint8_t* frame, uint8_t** out, int width, int height);
int32_t HextileEncode16(const uint8_t* frame, uint8_t** out, int width, int height);
int32_t HextileEncode32(const uint8_t* frame, uint8_t** out, int width, int height);

// Worst-case output size of a frame at bytesPerPixel (1, 2 or 4); 0 for any
// other pixel size or an empty frame.
uint64_t HextileWorstCaseSize(int bytesPerPixel, int width, int height);

// The same encoding into a block of the caller's, which holds at least
// HextileWorstCaseSize bytes: nothing is allocated. Returns the bytes written,
// 0 for an empty frame or a pixel size other than 1, 2 and 4.
size_t HextileEncodeInto(const uint8_t* frame, uint8_t* dest, int bytesPerPixel, int width,
                         int height);

}  // namespace qv
