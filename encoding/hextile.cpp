#include "encoding/hextile.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

constexpr int kTileSide = 16;
constexpr int kTilePixels = kTileSide * kTileSide;
// A tile of three or more values is sent raw rather than with this many
// coloured subrectangles; a two-value tile never reaches its own limit.
constexpr int kColouredSubrectLimit = 128;
constexpr int kTwoValueSubrectLimit = 255;

// The largest encoding a 16 x 16 tile can take at B bytes a pixel, counting the
// bytes an attempt writes before it falls back to raw: raw is 1 + 256 * B; an
// abandoned coloured attempt reaches 1 + B + 1 + 127 * (B + 2); a two-value tile
// has at most 128 foreground pixels, so 1 + 2 * B + 1 + 128 * 2.
constexpr uint64_t TileWorstCase(int bytesPerPixel) {
  const uint64_t b = static_cast<uint64_t>(bytesPerPixel);
  const uint64_t raw = 1 + kTilePixels * b;
  const uint64_t coloured = 1 + b + 1 + (kColouredSubrectLimit - 1) * (b + 2);
  const uint64_t twoValue = 1 + 2 * b + 1 + (kTilePixels / 2) * 2;
  const uint64_t larger = raw > coloured ? raw : coloured;
  return larger > twoValue ? larger : twoValue;
}

static_assert(TileWorstCase(1) == 384, "8-bit tiles are bounded by 127 coloured subrects");
static_assert(TileWorstCase(2) == 513, "16-bit tiles are bounded by a raw tile");
static_assert(TileWorstCase(4) == 1025, "32-bit tiles are bounded by a raw tile");

template <typename T>
struct TileAnalysis {
  bool solid;
  bool twoColours;
  T background;
  T foreground;
};

// Pixel values are opaque groups of bytes; they are moved with memcpy so that
// their bytes come out exactly as the frame held them.
template <typename T>
uint8_t* PutPixel(uint8_t* dest, T value) {
  std::memcpy(dest, &value, sizeof(T));
  return dest + sizeof(T);
}

// ---- Rows of up to 16 pixels as bit masks, bit x for pixel x ----
//
// The searches below work on one mask per row instead of pixel by pixel: a
// mask is built by a loop of fixed length that compilers turn into a few
// vector compares, and the walk then jumps from set bit to set bit.

// The weight of pixel x in a row mask, in lanes as wide as the pixels where
// they fit, so that the compare, the selection and the merge stay in one
// vector width.
template <typename Lane>
struct RowWeights {
  Lane bit[kTileSide];
  constexpr RowWeights() : bit() {
    for (int x = 0; x < kTileSide; ++x) {
      bit[x] = static_cast<Lane>(x < 8 * static_cast<int>(sizeof(Lane)) ? 1u << x : 0u);
    }
  }
};
constexpr RowWeights<uint8_t> kWeights8;
constexpr RowWeights<uint16_t> kWeights16;
constexpr RowWeights<uint32_t> kWeights32;

// Bit x set where row[x] differs from value, for a whole row of 16 pixels.
template <typename T>
uint32_t DifferenceFromValueFullRow(const T* row, T value) {
  if constexpr (sizeof(T) == 1) {
    uint8_t low = 0;
    uint8_t high = 0;
    for (int x = 0; x < 8; ++x) {
      low = static_cast<uint8_t>(low | (row[x] != value ? kWeights8.bit[x] : 0));
    }
    for (int x = 0; x < 8; ++x) {
      high = static_cast<uint8_t>(high | (row[8 + x] != value ? kWeights8.bit[x] : 0));
    }
    return static_cast<uint32_t>(low) | static_cast<uint32_t>(high) << 8;
  } else if constexpr (sizeof(T) == 2) {
    uint16_t bits = 0;
    for (int x = 0; x < kTileSide; ++x) {
      bits = static_cast<uint16_t>(bits | (row[x] != value ? kWeights16.bit[x] : 0));
    }
    return bits;
  } else {
    uint32_t bits = 0;
    for (int x = 0; x < kTileSide; ++x) {
      bits |= row[x] != value ? kWeights32.bit[x] : 0u;
    }
    return bits;
  }
}

// Bit x set where row[x] differs from value, for x below width (at most 16).
template <typename T>
uint32_t DifferenceFromValue(const T* row, T value, int width) {
  if (width == kTileSide) {
    return DifferenceFromValueFullRow(row, value);
  }
  uint32_t bits = 0;
  for (int x = 0; x < width; ++x) {
    bits |= row[x] != value ? kWeights32.bit[x] : 0u;
  }
  return bits;
}

uint32_t LowBits(int count) { return count >= 32 ? ~0u : (1u << count) - 1; }

// Index of the lowest set bit of a non-zero mask (de Bruijn multiplication).
int LowestBit(uint32_t bits) {
  static constexpr int kPositions[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                         15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                         16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
  return kPositions[((bits & (0u - bits)) * 0x077CB531u) >> 27];
}

// Whether every pixel of the tile at `source` (rows frameRowBytes apart) holds
// `value`. Read straight from the frame, eight bytes at a time, so that the
// flat tiles that make up most of a desktop cost neither a copy nor a scan
// pixel by pixel.
template <typename T>
bool TileIsSolid(const uint8_t* source, size_t frameRowBytes, int tileWidth, int tileHeight,
                 T value) {
  uint8_t patternBytes[8];
  for (size_t k = 0; k < 8; k += sizeof(T)) {
    std::memcpy(patternBytes + k, &value, sizeof(T));
  }
  uint64_t pattern;
  std::memcpy(&pattern, patternBytes, 8);
  const size_t rowBytes = static_cast<size_t>(tileWidth) * sizeof(T);
  const size_t wordBytes = rowBytes / 8 * 8;
  for (int row = 0; row < tileHeight; ++row) {
    const uint8_t* p = source + static_cast<size_t>(row) * frameRowBytes;
    uint64_t difference = 0;
    for (size_t k = 0; k < wordBytes; k += 8) {
      uint64_t word;
      std::memcpy(&word, p + k, 8);
      difference |= word ^ pattern;
    }
    for (size_t k = wordBytes; k < rowBytes; k += sizeof(T)) {
      T pixel;
      std::memcpy(&pixel, p + k, sizeof(T));
      difference |= static_cast<uint64_t>(pixel ^ value);
    }
    if (difference != 0) {
      return false;
    }
  }
  return true;
}

template <typename T>
TileAnalysis<T> AnalyseTile(const T* pixels, int count) {
  TileAnalysis<T> result;
  const T first = pixels[0];
  result.solid = true;
  result.twoColours = true;
  result.background = first;
  result.foreground = first;

  int i = 1;
  while (i < count && pixels[i] == first) {
    ++i;
  }
  if (i == count) {
    return result;
  }
  const T second = pixels[i];
  result.solid = false;
  int firstCount = i;
  int secondCount = 0;
  // Counted a row's worth at a time without branching on the values (in text
  // they alternate with no pattern a predictor could learn); only a stretch
  // that holds a third value is walked again to find where the count stops.
  constexpr int kStretch = 16;
  while (i < count) {
    const int end = count - i < kStretch ? count : i + kStretch;
    int firstInStretch = 0;
    int secondInStretch = 0;
    for (int k = i; k < end; ++k) {
      firstInStretch += pixels[k] == first;
      secondInStretch += pixels[k] == second;
    }
    if (firstInStretch + secondInStretch != end - i) {
      for (; pixels[i] == first || pixels[i] == second; ++i) {
        firstCount += pixels[i] == first;
        secondCount += pixels[i] == second;
      }
      result.twoColours = false;
      break;
    }
    firstCount += firstInStretch;
    secondCount += secondInStretch;
    i = end;
  }
  // On a tie the value met second is the background.
  if (firstCount > secondCount) {
    result.background = first;
    result.foreground = second;
  } else {
    result.background = second;
    result.foreground = first;
  }
  return result;
}

// Every pixel that differs from its left and upper neighbours and is not the
// background is the top-left corner of whichever subrectangle covers it (a
// subrectangle holds one value, so it cannot reach past either neighbour), and
// no subrectangle has two such corners. Their number is therefore a lower bound
// on the count the greedy search ends with; once it reaches the limit the
// search would give up, so noisy tiles go raw without running it.
template <typename T>
bool CornersReachLimit(const T* pixels, int tileWidth, int tileHeight, T background) {
  int corners = 0;
  for (int x = 0; x < tileWidth; ++x) {
    const T value = pixels[x];
    corners += static_cast<int>(value != background) &
               static_cast<int>(x == 0 || pixels[x - 1] != value);
  }
  for (int y = 1; y < tileHeight && corners < kColouredSubrectLimit; ++y) {
    const T* row = pixels + y * tileWidth;
    const T* above = row - tileWidth;
    corners += static_cast<int>(row[0] != background) & static_cast<int>(row[0] != above[0]);
    for (int x = 1; x < tileWidth; ++x) {
      const T value = row[x];
      corners += static_cast<int>(value != background) & static_cast<int>(value != row[x - 1]) &
                 static_cast<int>(value != above[x]);
    }
  }
  return corners >= kColouredSubrectLimit;
}

template <typename T>
bool RowSegmentEquals(const T* row, int width, T value) {
  for (int k = 0; k < width; ++k) {
    if (row[k] != value) {
      return false;
    }
  }
  return true;
}

// Greedy search for subrectangles, returning the bytes written (count byte
// included) or 0 when the tile needs too many and must go raw.
template <typename T>
int EncodeSubrects(const T* pixels, uint8_t* dest, int tileWidth, int tileHeight, T background,
                   bool twoColours) {
  const int limit = twoColours ? kTwoValueSubrectLimit : kColouredSubrectLimit;

  if (!twoColours && CornersReachLimit(pixels, tileWidth, tileHeight, background)) {
    return 0;
  }
  // coverageMask marks the pixels already covered; it is scratch of this call
  // only, so encodings on other threads have their own. notBackground lets the
  // visit jump from one pixel to be covered to the next, and in a two-value
  // tile it is exactly the set of pixels holding the foreground.
  uint32_t coverageMask[kTileSide] = {};
  uint32_t notBackground[kTileSide];
  for (int y = 0; y < tileHeight; ++y) {
    notBackground[y] = DifferenceFromValue(pixels + y * tileWidth, background, tileWidth);
  }

  uint8_t* pos = dest + 1;
  int count = 0;
  for (int y = 0; y < tileHeight; ++y) {
    uint32_t pending = notBackground[y] & ~coverageMask[y];
    while (pending != 0) {
      const int x = LowestBit(pending);
      const T* start = pixels + y * tileWidth + x;
      const T value = *start;
      // Width and height follow the value alone, not the coverage, so two
      // subrectangles of one value may overlap.
      int width;
      uint32_t span;
      int height = 1;
      if (twoColours) {
        width = LowestBit(~(notBackground[y] >> x));
        span = LowBits(width) << x;
        while (y + height < tileHeight && (notBackground[y + height] & span) == span) {
          ++height;
        }
      } else {
        width = 1;
        while (x + width < tileWidth && start[width] == value) {
          ++width;
        }
        span = LowBits(width) << x;
        while (y + height < tileHeight &&
               RowSegmentEquals(start + height * tileWidth, width, value)) {
          ++height;
        }
      }
      ++count;
      if (count >= limit) {
        return 0;
      }
      if (!twoColours) {
        pos = PutPixel(pos, value);
      }
      *pos++ = static_cast<uint8_t>(x * 16 + y);
      *pos++ = static_cast<uint8_t>((width - 1) * 16 + (height - 1));
      for (int row = y; row < y + height; ++row) {
        coverageMask[row] |= span;
      }
      // Go on after (x, y) with what is still neither background nor covered.
      pending = notBackground[y] & ~coverageMask[y] & ~LowBits(x + 1);
    }
  }
  dest[0] = static_cast<uint8_t>(count);
  return static_cast<int>(pos - dest);
}

// Encodes every tile of the frame into block, which holds the worst case;
// returns the bytes used.
template <typename T>
size_t EncodeTiles(const uint8_t* frame, uint8_t* block, int width, int height) {
  T tile[kTilePixels];
  bool backgroundKnown = false;
  bool foregroundKnown = false;
  T lastBackground = 0;
  T lastForeground = 0;
  uint8_t* pos = block;
  const size_t frameRowBytes = static_cast<size_t>(width) * sizeof(T);

  for (int tileTop = 0; tileTop < height; tileTop += kTileSide) {
    const int tileHeight = height - tileTop < kTileSide ? height - tileTop : kTileSide;
    for (int tileLeft = 0; tileLeft < width; tileLeft += kTileSide) {
      const int tileWidth = width - tileLeft < kTileSide ? width - tileLeft : kTileSide;
      const int pixelCount = tileWidth * tileHeight;
      const uint8_t* source = frame + static_cast<size_t>(tileTop) * frameRowBytes +
                              static_cast<size_t>(tileLeft) * sizeof(T);
      uint8_t* const tileStart = pos;
      pos = tileStart + 1;

      T first;
      std::memcpy(&first, source, sizeof(T));
      if (TileIsSolid(source, frameRowBytes, tileWidth, tileHeight, first)) {
        // What the general path below does with a tile of one value.
        uint8_t subencoding = 0;
        if (!backgroundKnown || first != lastBackground) {
          backgroundKnown = true;
          lastBackground = first;
          subencoding = HEXTILE_BACKGROUND_SPECIFIED;
          pos = PutPixel(pos, lastBackground);
        }
        *tileStart = subencoding;
        continue;
      }

      if (tileWidth == kTileSide) {
        for (int row = 0; row < tileHeight; ++row) {
          std::memcpy(tile + row * kTileSide, source + static_cast<size_t>(row) * frameRowBytes,
                      kTileSide * sizeof(T));
        }
      } else {
        for (int row = 0; row < tileHeight; ++row) {
          std::memcpy(tile + row * tileWidth, source + static_cast<size_t>(row) * frameRowBytes,
                      static_cast<size_t>(tileWidth) * sizeof(T));
        }
      }
      uint8_t subencoding = 0;
      const TileAnalysis<T> analysis = AnalyseTile(tile, pixelCount);
      if (!backgroundKnown || analysis.background != lastBackground) {
        backgroundKnown = true;
        lastBackground = analysis.background;
        subencoding |= HEXTILE_BACKGROUND_SPECIFIED;
        pos = PutPixel(pos, lastBackground);
      }
      if (!analysis.solid) {
        subencoding |= HEXTILE_ANY_SUBRECTS;
        if (analysis.twoColours) {
          if (!foregroundKnown || analysis.foreground != lastForeground) {
            foregroundKnown = true;
            lastForeground = analysis.foreground;
            subencoding |= HEXTILE_FOREGROUND_SPECIFIED;
            pos = PutPixel(pos, lastForeground);
          }
        } else {
          foregroundKnown = false;
          subencoding |= HEXTILE_SUBRECTS_COLOURED;
        }
        const int written =
            EncodeSubrects(tile, pos, tileWidth, tileHeight, lastBackground, analysis.twoColours);
        if (written == 0) {
          // The viewer learns nothing from a raw tile, so what it holds for
          // later tiles is no longer known.
          backgroundKnown = false;
          foregroundKnown = false;
          pos = tileStart;
          *pos++ = HEXTILE_RAW;
          std::memcpy(pos, tile, static_cast<size_t>(pixelCount) * sizeof(T));
          pos += static_cast<size_t>(pixelCount) * sizeof(T);
          continue;
        }
        pos += written;
      }
      *tileStart = subencoding;
    }
  }
  return static_cast<size_t>(pos - block);
}

template <typename T>
int32_t EncodeFrame(const uint8_t* frame, uint8_t** out, int width, int height) {
  if (width < 0 || height < 0) {
    return -1;
  }
  const uint64_t capacity = HextileWorstCaseSize(static_cast<int>(sizeof(T)), width, height);
  if (capacity > static_cast<uint64_t>(INT32_MAX)) {
    return -1;
  }
  // malloc rather than new: running out of memory is a result here, not an abort.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(capacity != 0 ? capacity : 1));
  if (block == nullptr) {
    return -1;
  }
  const size_t used = EncodeTiles<T>(frame, block, width, height);
  *out = block;
  return static_cast<int32_t>(used);
}

}  // namespace

uint64_t HextileWorstCaseSize(int bytesPerPixel, int width, int height) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) {
    return 0;
  }
  const uint64_t columns = (static_cast<uint64_t>(width) + kTileSide - 1) / kTileSide;
  const uint64_t rows = (static_cast<uint64_t>(height) + kTileSide - 1) / kTileSide;
  return columns * rows * TileWorstCase(bytesPerPixel);
}

int32_t HextileEncode8(const uint8_t* frame, uint8_t** out, int width, int height) {
  return EncodeFrame<uint8_t>(frame, out, width, height);
}

int32_t HextileEncode16(const uint8_t* frame, uint8_t** out, int width, int height) {
  return EncodeFrame<uint16_t>(frame, out, width, height);
}

int32_t HextileEncode32(const uint8_t* frame, uint8_t** out, int width, int height) {
  return EncodeFrame<uint32_t>(frame, out, width, height);
}

size_t HextileEncodeInto(const uint8_t* frame, uint8_t* dest, int bytesPerPixel, int width,
                         int height) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  switch (bytesPerPixel) {
    case 1:
      return EncodeTiles<uint8_t>(frame, dest, width, height);
    case 2:
      return EncodeTiles<uint16_t>(frame, dest, width, height);
    case 4:
      return EncodeTiles<uint32_t>(frame, dest, width, height);
    default:
      return 0;
  }
}

}  // namespace qv
