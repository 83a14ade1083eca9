// GDI behind the platform's graphics operations. The handles the system holds
// are GDI handles under another name.
#include "platform/graphics.h"

#include "platform/win32/win32.h"

namespace platform {

static_assert(kBiRgb == BI_RGB, "uncompressed bitmap");
// Our record mirrors the system's field for field.
static_assert(sizeof(BitmapInfoHeader) == sizeof(BITMAPINFOHEADER), "bitmap info header");

namespace {

HDC Native(DeviceContext dc) { return reinterpret_cast<HDC>(dc); }
DeviceContext Ours(HDC dc) { return reinterpret_cast<DeviceContext>(dc); }
HBITMAP Native(Bitmap bitmap) { return reinterpret_cast<HBITMAP>(bitmap); }
Bitmap Ours(HGDIOBJ object) { return reinterpret_cast<Bitmap>(object); }

}  // namespace

DeviceContext GetScreenDC() { return Ours(GetDC(nullptr)); }

void ReleaseScreenDC(DeviceContext dc) {
  if (dc != nullptr) ReleaseDC(nullptr, Native(dc));
}

bool GetClipBox(DeviceContext dc, Rect* box) {
  if (dc == nullptr || box == nullptr) return false;
  RECT r;
  if (::GetClipBox(Native(dc), &r) == ERROR) return false;
  box->left = r.left;
  box->top = r.top;
  box->right = r.right;
  box->bottom = r.bottom;
  return true;
}

Bitmap CreateDibSection(DeviceContext dc, const BitmapInfo* info, uint8_t** bits) {
  if (info == nullptr || bits == nullptr) return nullptr;
  // Field by field rather than a cast: our record only mirrors BITMAPINFO.
  BITMAPINFO native;
  ZeroMemory(&native, sizeof native);
  native.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  native.bmiHeader.biWidth = info->header.biWidth;
  native.bmiHeader.biHeight = info->header.biHeight;
  native.bmiHeader.biPlanes = info->header.biPlanes;
  native.bmiHeader.biBitCount = info->header.biBitCount;
  native.bmiHeader.biCompression = info->header.biCompression;
  native.bmiHeader.biSizeImage = info->header.biSizeImage;
  native.bmiHeader.biXPelsPerMeter = info->header.biXPelsPerMeter;
  native.bmiHeader.biYPelsPerMeter = info->header.biYPelsPerMeter;
  native.bmiHeader.biClrUsed = info->header.biClrUsed;
  native.bmiHeader.biClrImportant = info->header.biClrImportant;
  native.bmiColors[0].rgbBlue = info->colours[0].blue;
  native.bmiColors[0].rgbGreen = info->colours[0].green;
  native.bmiColors[0].rgbRed = info->colours[0].red;
  native.bmiColors[0].rgbReserved = info->colours[0].reserved;
  void* storage = nullptr;
  HBITMAP bitmap = CreateDIBSection(Native(dc), &native, DIB_RGB_COLORS, &storage, nullptr, 0);
  *bits = bitmap != nullptr ? static_cast<uint8_t*>(storage) : nullptr;
  return Ours(bitmap);
}

void DeleteBitmap(Bitmap bitmap) {
  if (bitmap != nullptr) DeleteObject(Native(bitmap));
}

DeviceContext CreateMemoryDC() { return Ours(CreateCompatibleDC(nullptr)); }

void DeleteMemoryDC(DeviceContext dc) {
  if (dc != nullptr) DeleteDC(Native(dc));
}

Bitmap SelectBitmap(DeviceContext dc, Bitmap bitmap) {
  if (dc == nullptr || bitmap == nullptr) return nullptr;
  return Ours(SelectObject(Native(dc), Native(bitmap)));
}

bool BitBlt(DeviceContext destination, int dx, int dy, int width, int height,
            DeviceContext source, int sx, int sy) {
  if (destination == nullptr || source == nullptr) return false;
  return ::BitBlt(Native(destination), dx, dy, width, height, Native(source), sx, sy, SRCCOPY) !=
         FALSE;
}

}  // namespace platform
