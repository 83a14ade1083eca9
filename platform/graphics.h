#pragma once
// A sliver of GDI: the screen's device context, 24-bit DIB sections selected
// into memory device contexts, and bit-block transfer between them.
#include <cstdint>

namespace platform {

struct DeviceContextObject;
struct BitmapObject;
using DeviceContext = DeviceContextObject*;
using Bitmap = BitmapObject*;

// biCompression of an uncompressed bitmap.
constexpr uint32_t kBiRgb = 0;

struct Rect {
  int32_t left, top, right, bottom;
};

struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

struct RgbQuad {
  uint8_t blue, green, red, reserved;
};

struct BitmapInfo {
  BitmapInfoHeader header;
  RgbQuad colours[1];
};

// The device context of the whole screen, or nullptr.
DeviceContext GetScreenDC();
void ReleaseScreenDC(DeviceContext dc);
// False when the clip box cannot be read.
bool GetClipBox(DeviceContext dc, Rect* box);

// A DIB section described by info; *bits receives its pixel storage.
// nullptr when it cannot be made.
Bitmap CreateDibSection(DeviceContext dc, const BitmapInfo* info, uint8_t** bits);
void DeleteBitmap(Bitmap bitmap);
// A memory device context compatible with the screen.
DeviceContext CreateMemoryDC();
void DeleteMemoryDC(DeviceContext dc);
// Selects bitmap into dc and returns what it displaced (may be nullptr).
Bitmap SelectBitmap(DeviceContext dc, Bitmap bitmap);

// Copies width x height pixels from source (sx, sy) to destination (dx, dy).
bool BitBlt(DeviceContext destination, int dx, int dy, int width, int height,
            DeviceContext source, int sx, int sy);

}  // namespace platform
