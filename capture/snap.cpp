/*
 * Copies the screen into bottom-up DIB sections. The constructor takes the screen's device context
 * and its clip box, whose right and bottom edges give every bitmap's width and height.
 * CreateDibBuffer makes a bitmap of that size selected into a new memory device context, and
 * GrabScreen, GrabScreenRows and CopyDibBuffer blit into that context from the screen or from
 * another buffer. Failures are shown in a message box, and work goes on with whatever came back.
 */
#include "capture/snap.h"

#include "platform/ui.h"

namespace qv {

namespace {

constexpr int32_t kPixelsPerMeter = 3780;

void Report(const char16_t* text) { platform::ShowMessageBox(text, u"Snap"); }

}  // namespace

uint32_t DibStride(int32_t width, uint16_t bitCount) {
  // Bits per row are rounded up to a multiple of 32, then turned into bytes: width 3 at 24 bits
  // gives 72 + 31 = 103, masked to 96, so 12 bytes. A negative width counts as 0, and the 64-bit
  // product cannot overflow.
  uint64_t bits = static_cast<uint64_t>(width > 0 ? width : 0) * bitCount + 31;
  return static_cast<uint32_t>((bits & ~static_cast<uint64_t>(31)) / 8);
}

Snap::Snap(uint16_t bitCount) : clipBox_{0, 0, 0, 0}, screenDC_(nullptr), bitCount_(bitCount) {
  screenDC_ = platform::GetScreenDC();
  if (screenDC_ == nullptr) Report(u"Could not getDC");
  if (!platform::GetClipBox(screenDC_, &clipBox_)) {
    // Zeroed so that Width and Height read 0 after a failed call.
    clipBox_ = platform::Rect{0, 0, 0, 0};
    Report(u"Could not get clip box");
  }
}

Snap::~Snap() { ReleaseScreenDC(); }

void Snap::ReleaseScreenDC() {
  if (screenDC_ != nullptr) platform::ReleaseScreenDC(screenDC_);
  screenDC_ = nullptr;
}

DibBuffer Snap::CreateDibBuffer() {
  DibBuffer buffer;
  platform::BitmapInfoHeader& header = buffer.info.header;
  header.biSize = sizeof(platform::BitmapInfoHeader);
  header.biWidth = clipBox_.right;
  header.biHeight = clipBox_.bottom;
  header.biPlanes = 1;
  header.biBitCount = bitCount_;
  header.biCompression = platform::kBiRgb;
  header.biSizeImage = DibStride(clipBox_.right, bitCount_) *
                       static_cast<uint32_t>(clipBox_.bottom > 0 ? clipBox_.bottom : 0);
  header.biXPelsPerMeter = kPixelsPerMeter;
  header.biYPelsPerMeter = kPixelsPerMeter;
  header.biClrUsed = 0;
  header.biClrImportant = 0;

  buffer.bitmap = platform::CreateDibSection(screenDC_, &buffer.info, &buffer.bits);
  if (buffer.bitmap == nullptr) {
    buffer.bits = nullptr;
    Report(u"Error creating bitmap!");
  }
  buffer.memoryDC = platform::CreateMemoryDC();
  // The object the new context held before is kept, so that ReleaseDibBuffer can select it back
  // before deleting the context.
  buffer.previousObject = platform::SelectBitmap(buffer.memoryDC, buffer.bitmap);
  return buffer;
}

void Snap::GrabScreen(const DibBuffer& target) {
  platform::BitBlt(target.memoryDC, 0, 0, clipBox_.right, clipBox_.bottom, screenDC_, 0, 0);
}

void Snap::GrabScreenRows(const DibBuffer& target, int32_t top, int32_t count) {
  platform::BitBlt(target.memoryDC, 0, top, clipBox_.right, count, screenDC_, 0, top);
}

void Snap::CopyDibBuffer(const DibBuffer& target, const DibBuffer& source) {
  platform::BitBlt(target.memoryDC, 0, 0, clipBox_.right, clipBox_.bottom, source.memoryDC, 0, 0);
}

void ReleaseDibBuffer(DibBuffer* buffer) {
  if (buffer->memoryDC != nullptr) {
    platform::SelectBitmap(buffer->memoryDC, buffer->previousObject);
    platform::DeleteMemoryDC(buffer->memoryDC);
  }
  if (buffer->bitmap != nullptr) platform::DeleteBitmap(buffer->bitmap);
  // Clearing the handles makes a second release, or the destructor of a buffer that was moved
  // from, do nothing.
  buffer->memoryDC = nullptr;
  buffer->bitmap = nullptr;
  buffer->bits = nullptr;
}

}  // namespace qv
