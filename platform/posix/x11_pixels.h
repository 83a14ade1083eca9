#pragma once
// Turning the pixels of an X image into the 24-bit blue, green, red pixels of
// a DIB. Pure code without Xlib, so that tests reach it directly.
#include <cstdint>
#include <vector>

namespace platform {
namespace posix {

// How an X server lays out one pixel of a TrueColor image: 2, 3 or 4 bytes,
// in the image's byte order, each colour a contiguous run of bits.
struct X11PixelLayout {
  int bytesPerPixel = 4;
  bool mostSignificantFirst = false;
  uint32_t redMask = 0xFF0000;
  uint32_t greenMask = 0x00FF00;
  uint32_t blueMask = 0x0000FF;
};

class X11PixelConverter {
 public:
  // False when the layout is not one we can convert: a size other than 2 to
  // 4 bytes, an empty or broken-up mask, a colour wider than 16 bits, masks
  // that overlap or do not fit the pixel.
  bool Init(const X11PixelLayout& layout);

  // Converts `count` pixels at source into count * 3 bytes at target, blue
  // first. Every colour comes out as the X server itself reports it (its 16-bit
  // value for the colour, top 8 bits): value * 65535 / maximum, shifted right
  // by 8. An 8-bit colour stays as it is.
  void ConvertRow(const uint8_t* source, int32_t count, uint8_t* target) const;

  int BytesPerPixel() const { return layout_.bytesPerPixel; }

  // The direct copy of the common layout (see directCopy_) for the leading
  // pixels of a row, with SSSE3 or AVX2 (call only where the processor has
  // it). Each writes whole pixels only and leaves at least the last one to
  // the caller; returns how many pixels it did.
  static int32_t CopyFourAtATime(const uint8_t* source, int32_t count, uint8_t* target);
  static int32_t CopyEightAtATime(const uint8_t* source, int32_t count, uint8_t* target);

 private:
  struct Channel {
    int shift = 0;
    uint32_t maximum = 0;
    std::vector<uint8_t> eight;  // indexed by the colour's value
  };

  uint32_t Load(const uint8_t* p) const;
  void ConvertGeneric(const uint8_t* source, int32_t count, uint8_t* target) const;

  X11PixelLayout layout_;
  Channel red_, green_, blue_;
  // 32-bit pixels, least significant byte first, 8 bits a colour at bits
  // 16, 8 and 0: the layout of nearly every X server at depth 24.
  bool directCopy_ = false;
  bool haveShuffle_ = false;      // the processor has SSSE3's byte shuffle
  bool haveWideShuffle_ = false;  // and AVX2's
};

}  // namespace posix
}  // namespace platform
