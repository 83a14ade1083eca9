#include "platform/posix/x11_pixels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform {
namespace posix {

namespace {

constexpr int kWidestChannel = 16;
constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The lowest set bit and the width of a mask; false unless the set bits are
// one run.
bool DescribeMask(uint32_t mask, int* shift, int* width) {
  if (mask == 0) return false;
  int low = 0;
  while (((mask >> low) & 1u) == 0) ++low;
  const uint32_t run = mask >> low;
  if ((run & (run + 1)) != 0) return false;
  int bits = 0;
  while ((run >> bits) != 0) ++bits;
  *shift = low;
  *width = bits;
  return true;
}

}  // namespace

bool X11PixelConverter::Init(const X11PixelLayout& layout) {
  if (layout.bytesPerPixel < 2 || layout.bytesPerPixel > 4) return false;
  const uint64_t pixelBits = uint64_t{1} << (8 * layout.bytesPerPixel);
  const uint32_t masks[3] = {layout.redMask, layout.greenMask, layout.blueMask};
  if ((masks[0] & masks[1]) != 0 || (masks[0] & masks[2]) != 0 || (masks[1] & masks[2]) != 0) {
    return false;
  }
  Channel* channels[3] = {&red_, &green_, &blue_};
  for (int i = 0; i < 3; ++i) {
    int shift = 0;
    int width = 0;
    if (!DescribeMask(masks[i], &shift, &width) || width > kWidestChannel ||
        uint64_t{masks[i]} >= pixelBits) {
      return false;
    }
    Channel& channel = *channels[i];
    channel.shift = shift;
    channel.maximum = (uint32_t{1} << width) - 1;
    channel.eight.resize(channel.maximum + 1);
    // The colour an X server reports for a TrueColor value: scaled to 16
    // bits, of which the viewer's 8 are the top ones. Bit replication would
    // give the same for 5 and 6 bits, but not for every width.
    for (uint32_t v = 0; v <= channel.maximum; ++v) {
      channel.eight[v] = static_cast<uint8_t>((uint64_t{v} * 65535 / channel.maximum) >> 8);
    }
  }
  layout_ = layout;
#if defined(__x86_64__) || defined(__i386__)
  haveShuffle_ = __builtin_cpu_supports("ssse3");
  haveWideShuffle_ = __builtin_cpu_supports("avx2");
#endif
  directCopy_ = kHostLittleEndian && layout.bytesPerPixel == 4 && !layout.mostSignificantFirst &&
                layout.redMask == 0xFF0000 && layout.greenMask == 0x00FF00 &&
                layout.blueMask == 0x0000FF;
  return true;
}

uint32_t X11PixelConverter::Load(const uint8_t* p) const {
  uint32_t value = 0;
  const int n = layout_.bytesPerPixel;
  if (layout_.mostSignificantFirst) {
    for (int i = 0; i < n; ++i) value = (value << 8) | p[i];
  } else {
    for (int i = n - 1; i >= 0; --i) value = (value << 8) | p[i];
  }
  return value;
}

void X11PixelConverter::ConvertGeneric(const uint8_t* source, int32_t count,
                                       uint8_t* target) const {
  const int step = layout_.bytesPerPixel;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t pixel = Load(source);
    target[0] = blue_.eight[(pixel >> blue_.shift) & blue_.maximum];
    target[1] = green_.eight[(pixel >> green_.shift) & green_.maximum];
    target[2] = red_.eight[(pixel >> red_.shift) & red_.maximum];
    source += step;
    target += 3;
  }
}

void X11PixelConverter::ConvertRow(const uint8_t* source, int32_t count, uint8_t* target) const {
  if (count <= 0) return;
  if (!directCopy_) {
    ConvertGeneric(source, count, target);
    return;
  }
  int32_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (haveWideShuffle_) {
    done = CopyEightAtATime(source, count, target);
  } else if (haveShuffle_) {
    done = CopyFourAtATime(source, count, target);
  }
#endif
  // The pad byte of each pixel drops out; nothing is looked up.
  source += static_cast<size_t>(done) * 4;
  target += static_cast<size_t>(done) * 3;
  for (int32_t i = done; i < count; ++i) {
    target[0] = source[0];
    target[1] = source[1];
    target[2] = source[2];
    source += 4;
    target += 3;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// One byte shuffle turns four pixels of blue, green, red, pad into twelve
// bytes. The 16-byte store writes four bytes beyond them, which the next
// two pixels cover again, so it stops while two are left for the plain loop.
__attribute__((target("ssse3"))) int32_t X11PixelConverter::CopyFourAtATime(
    const uint8_t* source, int32_t count, uint8_t* target) {
  const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int32_t i = 0;
  for (; i + 6 <= count; i += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm_shuffle_epi8(pixels, order));
    source += 16;
    target += 12;
  }
  return i;
}

// The same with AVX2, eight pixels at a time: the shuffle works within each
// half, a permutation closes the gap between the halves, and the store's
// eight bytes beyond the pixels are covered by the next three.
__attribute__((target("avx2"))) int32_t X11PixelConverter::CopyEightAtATime(
    const uint8_t* source, int32_t count, uint8_t* target) {
  const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  int32_t i = 0;
  for (; i + 11 <= count; i += 8) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(pixels, order), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(target), packed);
    source += 32;
    target += 24;
  }
  return i;
}
#endif

}  // namespace posix
}  // namespace platform
