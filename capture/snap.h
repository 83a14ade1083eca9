#pragma once
// A connection's screen grabber: the screen's device context and size, and the
// 24-bit bottom-up bitmaps that the screen is copied into.
#include <cstdint>
#include "platform/graphics.h"

namespace qv {

struct DibBuffer;
// Gives back a DibBuffer's bitmap and memory device context; it is empty after.
void ReleaseDibBuffer(DibBuffer* buffer);

// A 24-bit DIB section selected into a memory device context. It owns both:
// it can be moved, never copied, and gives them back when it goes.
struct DibBuffer {
  platform::Bitmap bitmap = nullptr;
  platform::BitmapInfo info{};
  platform::DeviceContext memoryDC = nullptr;
  platform::Bitmap previousObject = nullptr;
  uint8_t* bits = nullptr;

  DibBuffer() = default;
  ~DibBuffer() { ReleaseDibBuffer(this); }
  DibBuffer(DibBuffer&& other) noexcept { TakeFrom(&other); }
  DibBuffer& operator=(DibBuffer&& other) noexcept {
    if (this != &other) {
      ReleaseDibBuffer(this);
      TakeFrom(&other);
    }
    return *this;
  }
  DibBuffer(const DibBuffer&) = delete;
  DibBuffer& operator=(const DibBuffer&) = delete;

 private:
  void TakeFrom(DibBuffer* other) {
    bitmap = other->bitmap;
    info = other->info;
    memoryDC = other->memoryDC;
    previousObject = other->previousObject;
    bits = other->bits;
    other->bitmap = nullptr;
    other->memoryDC = nullptr;
    other->previousObject = nullptr;
    other->bits = nullptr;
  }
};

// Bytes per bitmap row: rows are padded to a multiple of 4 bytes.
uint32_t DibStride(int32_t width, uint16_t bitCount);

class Snap {
 public:
  // Takes the screen's device context and reads its clip box; failures are
  // reported in a message box and construction goes on.
  explicit Snap(uint16_t bitCount);
  // Gives the screen's device context back; the DibBuffers stay.
  ~Snap();
  Snap(const Snap&) = delete;
  Snap& operator=(const Snap&) = delete;

  // A new bitmap of the screen's size; "Error creating bitmap!" when the DIB
  // section cannot be made (the record is returned all the same, bits null).
  DibBuffer CreateDibBuffer();
  void GrabScreen(const DibBuffer& target);
  // Only rows top to top + count - 1 of the screen (top row 0), whole width.
  void GrabScreenRows(const DibBuffer& target, int32_t top, int32_t count);
  void CopyDibBuffer(const DibBuffer& target, const DibBuffer& source);
  void ReleaseScreenDC();

  int32_t Width() const { return clipBox_.right; }
  int32_t Height() const { return clipBox_.bottom; }

 private:
  platform::Rect clipBox_;
  platform::DeviceContext screenDC_;
  uint16_t bitCount_;
};

}  // namespace qv
