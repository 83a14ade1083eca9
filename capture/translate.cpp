#include "capture/translate.h"

#include <cstddef>
#include <cstring>

namespace qv {
namespace {

// Number of bits needed for a component maximum: the smallest n with 2^n > max.
// The counter is wider than 16 bits so that 65535 cannot overflow it.
uint32_t BitCount(uint16_t max) {
  uint32_t n = 0;
  for (uint32_t limit = 1; limit <= max; limit <<= 1) {
    ++n;
  }
  return n;
}

// Brings an 8-bit screen component to the range of the viewer's maximum. Up to
// 8 bits the top bits of the component are kept; wider maxima cannot be reached
// by a right shift, so the component is scaled instead (255 maps onto max).
uint64_t ReduceComponent(uint32_t component, uint16_t max, uint32_t bits) {
  if (bits <= 8) {
    return component >> (8 - bits);
  }
  return (static_cast<uint64_t>(component) * max) / 255;
}

// A viewer may ask for any shift up to 255; a component pushed past the 64-bit
// intermediate has no bits left in the pixel.
uint64_t PlaceComponent(uint64_t reduced, uint8_t shift) {
  return shift < 64 ? reduced << shift : 0;
}

// The in-memory image of a pixel value of sizeof(T) bytes in the requested byte
// order. Since every table entry is already a byte image, combining entries with
// XOR gives the byte image of the combined value, whatever the host order is.
template <typename T>
T ByteImage(uint64_t value, bool bigEndian) {
  uint8_t bytes[sizeof(T)];
  for (size_t k = 0; k < sizeof(T); ++k) {
    const size_t byteIndex = bigEndian ? sizeof(T) - 1 - k : k;
    bytes[k] = static_cast<uint8_t>(value >> (8 * byteIndex));
  }
  T image;
  std::memcpy(&image, bytes, sizeof(T));
  return image;
}

template <typename T>
void BuildComponentTable(T* table, uint16_t max, uint8_t shift, bool bigEndian) {
  const uint32_t bits = BitCount(max);
  for (uint32_t c = 0; c < 256; ++c) {
    table[c] = ByteImage<T>(PlaceComponent(ReduceComponent(c, max, bits), shift), bigEndian);
  }
}

// One table per component turns the per-pixel work into three loads and two XORs.
template <typename T>
void BuildComponentTables(const PixelFormat& format, ComponentTables<T>* tables) {
  const bool bigEndian = format.bigEndian != 0;
  BuildComponentTable(tables->red, format.redMax, format.redShift, bigEndian);
  BuildComponentTable(tables->green, format.greenMax, format.greenShift, bigEndian);
  BuildComponentTable(tables->blue, format.blueMax, format.blueShift, bigEndian);
}

template <typename T>
T TranslatePixel(const ComponentTables<T>& tables, const uint8_t* bgr) {
  return static_cast<T>(tables.blue[bgr[0]] ^ tables.green[bgr[1]] ^ tables.red[bgr[2]]);
}

template <typename T>
void TranslateFrame(uint8_t* out, const uint8_t* bits, uint32_t stride, uint32_t width,
                    uint32_t height, const PixelFormat& format) {
  ComponentTables<T> tables;
  BuildComponentTables(format, &tables);

  // The bitmap is read in storage order (bottom row first) and written from the
  // end of the frame backwards; MirrorRows then restores left-to-right order.
  uint8_t* dst = out + static_cast<size_t>(width) * height * sizeof(T);
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* src = bits + static_cast<size_t>(row) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const T value = TranslatePixel(tables, src);
      src += 3;
      dst -= sizeof(T);
      std::memcpy(dst, &value, sizeof(T));
    }
  }
}

// Rows are read bottom-up as the bitmap stores them, but written top row first
// and left to right: a rectangle needs no mirroring afterwards.
template <typename T>
void TranslateRectOf(uint8_t* out, const uint8_t* bits, uint32_t stride, uint32_t frameHeight,
                     const PixelRect& rect, const ComponentTables<T>& tables) {
  // The rows of a narrow rectangle lie a whole stride apart, too far for the
  // processor to fetch them ahead by itself: each row asks for the one a few
  // rows on, so that their loads from memory overlap. Wide rows are read in a
  // stream the processor follows unaided.
  constexpr uint32_t kRowsAhead = 4;
  constexpr size_t kNarrowRowBytes = 256;
  const size_t rowBytes = static_cast<size_t>(rect.width) * 3;
  const bool narrow = rowBytes <= kNarrowRowBytes;
  uint8_t* dst = out;
  for (uint32_t row = 0; row < rect.height; ++row) {
    const uint32_t storedRow = frameHeight - 1 - (rect.y + row);
    const uint8_t* src = bits + static_cast<size_t>(storedRow) * stride + static_cast<size_t>(rect.x) * 3;
    if (narrow && row + kRowsAhead < rect.height) {
      const uint8_t* ahead = src - static_cast<size_t>(kRowsAhead) * stride;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + rowBytes - 1);
    }
    for (uint32_t x = 0; x < rect.width; ++x) {
      const T value = TranslatePixel(tables, src);
      src += 3;
      std::memcpy(dst, &value, sizeof(T));
      dst += sizeof(T);
    }
  }
}

// Reverses the order of the pixels inside a 32-bit group of them; swapping
// halves or bytes this way is the same whatever the host's byte order.
template <typename T>
uint32_t ReversePixelsInGroup(uint32_t group) {
  if constexpr (sizeof(T) == 1) {
    group = ((group >> 8) & 0x00FF00FFu) | ((group & 0x00FF00FFu) << 8);
  }
  if constexpr (sizeof(T) <= 2) {
    group = (group >> 16) | (group << 16);
  }
  return group;
}

template <typename T>
void SwapPixels(uint8_t* a, uint8_t* b) {
  T first;
  T second;
  std::memcpy(&first, a, sizeof(T));
  std::memcpy(&second, b, sizeof(T));
  std::memcpy(a, &second, sizeof(T));
  std::memcpy(b, &first, sizeof(T));
}

template <typename T>
void MirrorFrame(uint8_t* out, uint32_t width, uint32_t height) {
  // Rows are reversed in blocks of 32-bit groups from both ends at once: fixed
  // loops over small arrays are what compilers turn into vector shuffles.
  constexpr size_t kGroups = 8;
  constexpr size_t kBlockBytes = kGroups * sizeof(uint32_t);
  const size_t rowBytes = static_cast<size_t>(width) * sizeof(T);
  for (uint32_t row = 0; row < height; ++row) {
    uint8_t* left = out + row * rowBytes;
    uint8_t* right = left + rowBytes;  // one past the row's last byte
    while (static_cast<size_t>(right - left) >= 2 * kBlockBytes) {
      right -= kBlockBytes;
      uint32_t leftBlock[kGroups];
      uint32_t rightBlock[kGroups];
      uint32_t newLeft[kGroups];
      uint32_t newRight[kGroups];
      std::memcpy(leftBlock, left, kBlockBytes);
      std::memcpy(rightBlock, right, kBlockBytes);
      for (size_t k = 0; k < kGroups; ++k) {
        newLeft[k] = ReversePixelsInGroup<T>(rightBlock[kGroups - 1 - k]);
        newRight[k] = ReversePixelsInGroup<T>(leftBlock[kGroups - 1 - k]);
      }
      std::memcpy(left, newLeft, kBlockBytes);
      std::memcpy(right, newRight, kBlockBytes);
      left += kBlockBytes;
    }
    while (static_cast<size_t>(right - left) >= 2 * sizeof(T)) {
      right -= sizeof(T);
      SwapPixels<T>(left, right);
      left += sizeof(T);
    }
  }
}

// Pixel sizes without a translation hold only zero bytes; swapping them as
// opaque groups keeps the frame correct should such groups ever carry values.
void MirrorGroups(uint8_t* out, uint32_t bytesPerPixel, uint32_t width, uint32_t height) {
  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
  for (uint32_t row = 0; row < height; ++row) {
    uint8_t* rowStart = out + row * rowBytes;
    for (uint32_t m = 0; m < width / 2; ++m) {
      uint8_t* left = rowStart + static_cast<size_t>(m) * bytesPerPixel;
      uint8_t* right = rowStart + static_cast<size_t>(width - 1 - m) * bytesPerPixel;
      for (uint32_t k = 0; k < bytesPerPixel; ++k) {
        const uint8_t t = left[k];
        left[k] = right[k];
        right[k] = t;
      }
    }
  }
}

}  // namespace

bool TranslatePixels(uint8_t* out, const uint8_t* bits, uint32_t stride, uint32_t bytesPerPixel,
                     uint32_t width, uint32_t height, const PixelFormat& format) {
  switch (bytesPerPixel) {
    case 1:
      TranslateFrame<uint8_t>(out, bits, stride, width, height, format);
      break;
    case 2:
      TranslateFrame<uint16_t>(out, bits, stride, width, height, format);
      break;
    case 4:
      TranslateFrame<uint32_t>(out, bits, stride, width, height, format);
      break;
    default: {
      // Raw still sends width * height * bytesPerPixel bytes of such a frame;
      // they must be defined, not whatever the buffer held before.
      const size_t size = static_cast<size_t>(width) * height * bytesPerPixel;
      if (size != 0) {
        std::memset(out, 0, size);
      }
      break;
    }
  }
  return true;
}

void BuildPixelTables(const PixelFormat& format, uint32_t bytesPerPixel, PixelTables* tables) {
  tables->bytesPerPixel = bytesPerPixel;
  switch (bytesPerPixel) {
    case 1:
      BuildComponentTables(format, &tables->one);
      break;
    case 2:
      BuildComponentTables(format, &tables->two);
      break;
    case 4:
      BuildComponentTables(format, &tables->four);
      break;
    default:
      break;
  }
}

void TranslateRect(uint8_t* out, const uint8_t* bits, uint32_t stride, uint32_t frameHeight,
                   const PixelRect& rect, const PixelTables& tables) {
  switch (tables.bytesPerPixel) {
    case 1:
      TranslateRectOf(out, bits, stride, frameHeight, rect, tables.one);
      break;
    case 2:
      TranslateRectOf(out, bits, stride, frameHeight, rect, tables.two);
      break;
    case 4:
      TranslateRectOf(out, bits, stride, frameHeight, rect, tables.four);
      break;
    default: {
      const size_t size = static_cast<size_t>(rect.width) * rect.height * tables.bytesPerPixel;
      if (size != 0) std::memset(out, 0, size);
      break;
    }
  }
}

bool MirrorRows(uint8_t* out, uint32_t bytesPerPixel, uint32_t width, uint32_t height) {
  switch (bytesPerPixel) {
    case 1:
      MirrorFrame<uint8_t>(out, width, height);
      break;
    case 2:
      MirrorFrame<uint16_t>(out, width, height);
      break;
    case 4:
      MirrorFrame<uint32_t>(out, width, height);
      break;
    default:
      MirrorGroups(out, bytesPerPixel, width, height);
      break;
  }
  return true;
}

}  // namespace qv
