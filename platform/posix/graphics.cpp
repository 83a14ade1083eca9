#include "platform/graphics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/virtual_screen.h"
#include "platform/posix/x11_display.h"
#include "platform/posix/x11_screen.h"

namespace platform {

namespace {

enum class DeviceKind : uint8_t { kScreen, kMemory };

// What stands behind a screen device context: the in-memory screen, or a
// live X display with a connection of the context's own.
enum class ScreenBackend : uint8_t { kVirtual, kX11 };

// The largest DIB we make: far beyond any screen, small enough that sizes
// and offsets stay well inside 32-bit arithmetic.
constexpr int32_t kMaxBitmapSide = 32768;
constexpr uint64_t kMaxBitmapBytes = uint64_t{1} << 30;

// The usual bounds rectangle of width x height, as int64 for clipping.
struct Bounds {
  int64_t width;
  int64_t height;
};

}  // namespace

struct BitmapObject {
  int32_t width;
  int32_t height;
  bool bottomUp;
  uint32_t stride;
  uint8_t* bits;
  DeviceContextObject* selectedInto;
};

struct DeviceContextObject {
  DeviceKind kind;
  ScreenBackend backend;               // screen contexts
  posix::VirtualScreen virtualScreen;  // screen contexts of the kVirtual backend
  posix::X11Screen* x11Screen;         // screen contexts of the kX11 backend
  BitmapObject* selected;              // memory contexts
};

namespace {

// The area that one blit really moves, after clipping to both sides: source
// pixel (x, y) for left <= x < right, top <= y < bottom goes to
// (x + shiftX, y + shiftY) of the destination.
struct BlitArea {
  int32_t left, top, right, bottom;
  int32_t shiftX, shiftY;
};

bool ClipBlit(int64_t dx, int64_t dy, int64_t width, int64_t height, int64_t sx, int64_t sy,
              Bounds source, Bounds destination, BlitArea* area) {
  int64_t left = std::max({sx, int64_t{0}, sx - dx});
  int64_t top = std::max({sy, int64_t{0}, sy - dy});
  int64_t right = std::min({sx + width, source.width, sx - dx + destination.width});
  int64_t bottom = std::min({sy + height, source.height, sy - dy + destination.height});
  if (left >= right || top >= bottom) return false;
  // With a non-empty area every value is inside one of the two bitmaps.
  *area = {static_cast<int32_t>(left),    static_cast<int32_t>(top),
           static_cast<int32_t>(right),   static_cast<int32_t>(bottom),
           static_cast<int32_t>(dx - sx), static_cast<int32_t>(dy - sy)};
  return true;
}

uint8_t* RowAddress(const BitmapObject& bitmap, int32_t y) {
  int32_t memoryRow = bitmap.bottomUp ? bitmap.height - 1 - y : y;
  return bitmap.bits + static_cast<size_t>(memoryRow) * bitmap.stride;
}

Bounds ScreenBounds(const DeviceContextObject& screen) {
  switch (screen.backend) {
    case ScreenBackend::kVirtual:
      return {screen.virtualScreen.width, screen.virtualScreen.height};
    case ScreenBackend::kX11:
      return {posix::X11ScreenWidth(*screen.x11Screen), posix::X11ScreenHeight(*screen.x11Screen)};
  }
  return {0, 0};
}

bool BlitFromScreen(BitmapObject* target, int dx, int dy, int width, int height,
                    const DeviceContextObject& screen, int sx, int sy) {
  BlitArea area;
  if (!ClipBlit(dx, dy, width, height, sx, sy, ScreenBounds(screen),
                {target->width, target->height}, &area)) {
    return true;
  }
  posix::PixelTarget pixels;
  pixels.firstRow = RowAddress(*target, 0);
  pixels.rowStep = target->bottomUp ? -static_cast<ptrdiff_t>(target->stride)
                                    : static_cast<ptrdiff_t>(target->stride);
  pixels.shiftX = area.shiftX;
  pixels.shiftY = area.shiftY;
  pixels.clipLeft = area.left;
  pixels.clipTop = area.top;
  pixels.clipRight = area.right;
  pixels.clipBottom = area.bottom;
  switch (screen.backend) {
    case ScreenBackend::kVirtual:
      posix::RenderVirtualScreen(screen.virtualScreen, pixels);
      return true;
    case ScreenBackend::kX11:
      posix::CaptureX11Screen(*screen.x11Screen, pixels);
      return true;
  }
  return false;
}

bool BlitBetweenBitmaps(BitmapObject* target, int dx, int dy, int width, int height,
                        const BitmapObject& source, int sx, int sy) {
  BlitArea area;
  if (!ClipBlit(dx, dy, width, height, sx, sy, {source.width, source.height},
                {target->width, target->height}, &area)) {
    return true;
  }
  const size_t rowBytes = static_cast<size_t>(area.right - area.left) * 3;
  const size_t fromColumn = static_cast<size_t>(area.left) * 3;
  const size_t toColumn = static_cast<size_t>(area.left + area.shiftX) * 3;
  // A blit within one bitmap may overlap itself: walk the rows away from the
  // side the copy moves to, so no row is read after it has been written.
  const bool upwards = &source == target && area.shiftY > 0;
  for (int32_t i = 0; i < area.bottom - area.top; ++i) {
    int32_t y = upwards ? area.bottom - 1 - i : area.top + i;
    std::memmove(RowAddress(*target, y + area.shiftY) + toColumn,
                 RowAddress(source, y) + fromColumn, rowBytes);
  }
  return true;
}

}  // namespace

DeviceContext GetScreenDC() {
  DeviceContextObject* dc = new (std::nothrow) DeviceContextObject{};
  if (dc == nullptr) return nullptr;
  dc->kind = DeviceKind::kScreen;
  if (posix::X11DisplayConfigured()) {
    dc->backend = ScreenBackend::kX11;
    dc->x11Screen = posix::OpenX11Screen();
    if (dc->x11Screen == nullptr) {
      delete dc;
      return nullptr;
    }
    return dc;
  }
  dc->backend = ScreenBackend::kVirtual;
  dc->virtualScreen = posix::CurrentVirtualScreen();
  return dc;
}

void ReleaseScreenDC(DeviceContext dc) {
  if (dc == nullptr || dc->kind != DeviceKind::kScreen) return;
  if (dc->backend == ScreenBackend::kX11) posix::CloseX11Screen(dc->x11Screen);
  delete dc;
}

bool GetClipBox(DeviceContext dc, Rect* box) {
  if (dc == nullptr || box == nullptr) return false;
  Bounds bounds = {0, 0};
  if (dc->kind == DeviceKind::kScreen) {
    bounds = ScreenBounds(*dc);
  } else if (dc->selected != nullptr) {
    bounds = {dc->selected->width, dc->selected->height};
  } else {
    return false;
  }
  *box = {0, 0, static_cast<int32_t>(bounds.width), static_cast<int32_t>(bounds.height)};
  return true;
}

Bitmap CreateDibSection(DeviceContext /*dc*/, const BitmapInfo* info, uint8_t** bits) {
  if (bits != nullptr) *bits = nullptr;
  if (info == nullptr) return nullptr;
  const BitmapInfoHeader& header = info->header;
  if (header.biSize < sizeof(BitmapInfoHeader) || header.biPlanes != 1 ||
      header.biBitCount != 24 || header.biCompression != 0) {
    return nullptr;
  }
  // A negative height is a top-down bitmap, as GDI has it.
  if (header.biWidth < 1 || header.biWidth > kMaxBitmapSide || header.biHeight == 0 ||
      header.biHeight < -kMaxBitmapSide || header.biHeight > kMaxBitmapSide) {
    return nullptr;
  }
  const int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  const uint32_t stride = ((static_cast<uint32_t>(header.biWidth) * 24 + 31) & ~uint32_t{31}) / 8;
  const uint64_t size = uint64_t{stride} * static_cast<uint64_t>(height);
  // A stated image size that disagrees with the layout means the caller
  // believes in another layout than the one it would get.
  if (size > kMaxBitmapBytes || (header.biSizeImage != 0 && header.biSizeImage != size)) {
    return nullptr;
  }
  uint8_t* storage = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (storage == nullptr) return nullptr;
  BitmapObject* bitmap = new (std::nothrow)
      BitmapObject{header.biWidth, height, header.biHeight > 0, stride, storage, nullptr};
  if (bitmap == nullptr) {
    std::free(storage);
    return nullptr;
  }
  if (bits != nullptr) *bits = storage;
  return bitmap;
}

void DeleteBitmap(Bitmap bitmap) {
  if (bitmap == nullptr) return;
  // Never leave a context pointing at freed pixels.
  if (bitmap->selectedInto != nullptr) bitmap->selectedInto->selected = nullptr;
  std::free(bitmap->bits);
  delete bitmap;
}

DeviceContext CreateMemoryDC() {
  DeviceContextObject* dc = new (std::nothrow) DeviceContextObject{};
  if (dc == nullptr) return nullptr;
  dc->kind = DeviceKind::kMemory;
  return dc;
}

void DeleteMemoryDC(DeviceContext dc) {
  if (dc == nullptr || dc->kind != DeviceKind::kMemory) return;
  if (dc->selected != nullptr) dc->selected->selectedInto = nullptr;
  delete dc;
}

Bitmap SelectBitmap(DeviceContext dc, Bitmap bitmap) {
  if (dc == nullptr || dc->kind != DeviceKind::kMemory) return nullptr;
  // A bitmap lives in one context at a time, as in GDI.
  if (bitmap != nullptr && bitmap->selectedInto != nullptr && bitmap->selectedInto != dc) {
    return nullptr;
  }
  Bitmap previous = dc->selected;
  if (previous != nullptr) previous->selectedInto = nullptr;
  dc->selected = bitmap;
  if (bitmap != nullptr) bitmap->selectedInto = dc;
  return previous;
}

bool BitBlt(DeviceContext destination, int dx, int dy, int width, int height, DeviceContext source,
            int sx, int sy) {
  if (destination == nullptr || source == nullptr || width < 0 || height < 0) return false;
  // The screen is only ever read; a blit lands in a bitmap.
  if (destination->kind != DeviceKind::kMemory || destination->selected == nullptr) return false;
  if (source->kind == DeviceKind::kScreen) {
    return BlitFromScreen(destination->selected, dx, dy, width, height, *source, sx, sy);
  }
  if (source->selected == nullptr) return false;
  return BlitBetweenBitmaps(destination->selected, dx, dy, width, height, *source->selected, sx,
                            sy);
}

}  // namespace platform
