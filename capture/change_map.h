#pragma once
// Change detection for the updates that carry only what changed: which tiles
// of a new capture differ from the picture a viewer was sent last, and the few
// rectangles that cover them. Both pictures are 24-bit bottom-up bitmaps of
// the same size and stride (the connection's two DibBuffers); coordinates are
// the screen's, top row 0.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/translate.h"

namespace qv {

// The side of a tile in pixels. Whole rows are compared first, so the side
// costs nothing on a still screen; 16 keeps what a small change sends small,
// and larger tiles gain no time (bench/changes_bench.cpp measures 16 to 64).
constexpr uint32_t kChangeTileSide = 16;
// Larger sides would not fit the tracker's per-tile bookkeeping.
constexpr uint32_t kLargestTileSide = 128;

// Tiles of `side` pixels needed across `pixels`.
inline uint32_t TileCount(uint32_t pixels, uint32_t side = kChangeTileSide) {
  return (pixels + side - 1) / side;
}

// A rectangle of whole tiles: first column and row, and how many of each.
struct TileRect {
  uint32_t column = 0;
  uint32_t row = 0;
  uint32_t columns = 0;
  uint32_t rows = 0;
};

// The part of `area` inside a width x height screen; empty (width or height
// 0) when they do not meet.
PixelRect ClipToScreen(const PixelRect& area, uint32_t width, uint32_t height);
// The smallest rectangle holding both; an empty one adds nothing.
PixelRect BoundingRect(const PixelRect& a, const PixelRect& b);
bool IsEmpty(const PixelRect& rect);

// The two bitmaps being compared.
struct BitmapPair {
  const uint8_t* current;
  const uint8_t* previous;
  uint32_t stride;
  uint32_t width;
  uint32_t height;
};

// The mark MarkChangedTiles gives a tile that changed; other marks (any
// other non-zero value) are the caller's own.
constexpr uint8_t kChangedMark = 2;

// Sets to kChangedMark the mark of every tile (of `side` pixels) that holds,
// inside `area`, a pixel that differs between the two bitmaps; marks already
// set are left and their tiles not compared. `marks` holds one byte per tile, row
// major, TileCount(width, side) a row. Each row of the area is compared whole
// first, so a still screen costs one pass of memcmp over the area.
void MarkChangedTiles(const BitmapPair& bitmaps, const PixelRect& area, uint32_t side,
                      uint8_t* marks);

// The smallest rectangle inside `rect` (within the screen) that holds every
// pixel that differs between the two bitmaps there; empty when none does.
PixelRect ChangedBounds(const BitmapPair& bitmaps, const PixelRect& rect);

// Whether any of the rows firstRow, firstRow + spacing, ... that lie in `area`
// differs, inside the area, between the two bitmaps: a cheap first look that
// finds any change at least `spacing` rows high, and any other within
// `spacing` looks as firstRow goes round.
bool SampledRowsDiffer(const BitmapPair& bitmaps, const PixelRect& area, uint32_t firstRow,
                       uint32_t spacing);

// Covers the marked tiles with rectangles: the runs of marked tiles along each
// tile row, each joined to the rectangle above it when that spans the same
// columns. *rects is replaced; *open is scratch. Past maxRects rectangles, each
// tile row gets one rectangle from its first to its last marked tile instead.
void MergeMarkedTiles(const uint8_t* marks, uint32_t columns, uint32_t rows, size_t maxRects,
                      std::vector<TileRect>* rects, std::vector<uint32_t>* open);

// What one viewer holds of the screen, and what its next update carries. One
// per connection, used by its update thread only. Memory: two bytes a tile and
// the rectangle lists; the pictures stay with their owner.
class ChangeTracker {
 public:
  // For a width x height screen of which the viewer holds nothing yet, in
  // tiles of `side` pixels (1 to kLargestTileSide).
  ChangeTracker(uint32_t width, uint32_t height, uint32_t side = kChangeTileSide);

  // The rectangles of the next update, inside `area`: the tiles whose part
  // in the area the viewer has not been sent yet, those that meet `forced`
  // (asked for whole), and those that changed in the area, where a rectangle
  // of changed tiles only is narrowed to the pixels that changed. Empty when
  // there is nothing to send. Both areas are clipped to the screen here.
  const std::vector<PixelRect>& FindUpdate(const BitmapPair& bitmaps, const PixelRect& area,
                                           const PixelRect& forced, size_t maxRects);

  // Once those rectangles have gone out: their pixels are copied from the
  // current bitmap into the previous one, which then holds what the viewer
  // holds there, and each tile's part that the viewer holds grows by them.
  // With `previous` null nothing is copied: the caller, whose update covered
  // the whole screen, takes the current bitmap as the previous one itself.
  void CommitUpdate(const uint8_t* current, uint8_t* previous, uint32_t stride);

  // Whether the rectangles of the update cover the whole screen.
  bool CoversScreen() const;

  // Whether the viewer holds every pixel of `area` (clipped to the screen),
  // so that what it is sent next can only be what changed.
  bool HoldsArea(const PixelRect& area) const;

  // The viewer's picture is no longer known (all tiles count as never sent).
  void Forget();

 private:
  uint32_t width_;
  uint32_t height_;
  uint32_t side_;
  uint32_t columns_;
  uint32_t rows_;
  // The part of a tile that the viewer holds, in the tile's own pixels
  // (right and bottom exclusive). A rectangle: when what it was sent is not
  // one, the larger known piece is kept, so a tile never counts as held
  // where it was not sent.
  struct HeldPart {
    uint8_t left, top, right, bottom;
  };
  std::vector<HeldPart> held_;
  std::vector<uint8_t> marks_;  // per tile, for the update being made
  std::vector<TileRect> tileRects_;
  std::vector<uint32_t> open_;
  std::vector<PixelRect> rects_;
};

}  // namespace qv
