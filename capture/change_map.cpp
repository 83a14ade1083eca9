/*
 * Finds which parts of a 24-bit, bottom-up screen capture must be sent to a viewer by comparing
 * the current capture with the previous one in square tiles. ChangeTracker keeps, for each tile,
 * the piece of that tile the viewer already holds, plus one scratch mark per tile. FindUpdate
 * marks tiles that are forced, not held, or changed (MarkChangedTiles), merges the marks into
 * rectangles (MergeMarkedTiles) and shrinks fully changed ones to their differing pixels
 * (ChangedBounds). CommitUpdate must follow with the same rects_: it copies them into the previous
 * capture and records them as held. Forget drops everything held.
 */
#include "capture/change_map.h"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

// Every pixel offset below assumes 3 bytes a pixel with no padding inside a row.
constexpr uint32_t kBytesPerPixel = 3;

// The tiles that a non-empty rectangle meets, as inclusive bounds.
struct TileSpan {
  uint32_t firstColumn, lastColumn, firstRow, lastRow;
};

// Bounds are inclusive, and the rect must not be empty or the last column and row wrap around.
// Example: x=10, width=30, side 16 gives columns 0 to 39/16=2.
TileSpan TilesOf(const PixelRect& rect, uint32_t side) {
  return TileSpan{rect.x / side, (rect.x + rect.width - 1) / side, rect.y / side,
                  (rect.y + rect.height - 1) / side};
}

// Row y of the screen in a bottom-up bitmap, at column x.
const uint8_t* PixelAt(const uint8_t* bits, uint32_t stride, uint32_t height, uint32_t x,
                       uint32_t y) {
  // Rows are stored bottom first, so screen row y sits at stored row height-1-y. With height 480,
  // row 0 is the last stored row, at 479*stride.
  return bits + static_cast<size_t>(height - 1 - y) * stride + static_cast<size_t>(x) * kBytesPerPixel;
}

// Edges are summed in 64 bits so that x+width cannot wrap. Rectangles that only touch or do not
// meet give an empty PixelRect.
PixelRect Intersection(const PixelRect& a, const PixelRect& b) {
  const uint64_t left = std::max<uint64_t>(a.x, b.x);
  const uint64_t top = std::max<uint64_t>(a.y, b.y);
  const uint64_t right = std::min<uint64_t>(uint64_t{a.x} + a.width, uint64_t{b.x} + b.width);
  const uint64_t bottom = std::min<uint64_t>(uint64_t{a.y} + a.height, uint64_t{b.y} + b.height);
  if (left >= right || top >= bottom) return PixelRect{};
  return PixelRect{static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                   static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)};
}

}  // namespace

// Zero width or height counts as empty, whatever x and y are.
bool IsEmpty(const PixelRect& rect) { return rect.width == 0 || rect.height == 0; }

PixelRect ClipToScreen(const PixelRect& area, uint32_t width, uint32_t height) {
  return Intersection(area, PixelRect{0, 0, width, height});
}

// An empty side is ignored rather than stretching the result to its position. The far edges are
// summed in 64 bits before the subtraction.
PixelRect BoundingRect(const PixelRect& a, const PixelRect& b) {
  if (IsEmpty(a)) return b;
  if (IsEmpty(b)) return a;
  const uint32_t left = std::min(a.x, b.x);
  const uint32_t top = std::min(a.y, b.y);
  const uint64_t right = std::max(uint64_t{a.x} + a.width, uint64_t{b.x} + b.width);
  const uint64_t bottom = std::max(uint64_t{a.y} + a.height, uint64_t{b.y} + b.height);
  return PixelRect{left, top, static_cast<uint32_t>(right - left),
                   static_cast<uint32_t>(bottom - top)};
}

// Sets kChangedMark on each tile in the clipped area whose pixels differ between the bitmaps;
// tiles already nonzero in marks are never compared. marks holds one byte per tile, row-major,
// with TileCount(width, side) tiles per row.
void MarkChangedTiles(const BitmapPair& bitmaps, const PixelRect& requested, uint32_t side,
                      uint8_t* marks) {
  const PixelRect area = ClipToScreen(requested, bitmaps.width, bitmaps.height);
  if (IsEmpty(area)) return;
  const uint32_t columns = TileCount(bitmaps.width, side);
  const TileSpan span = TilesOf(area, side);
  const uint32_t areaRight = area.x + area.width;
  // The pixels of tile `column` inside the area, as a column range.
  const auto left = [&](uint32_t column) { return std::max(area.x, column * side); };
  // One past the last pixel of the tile inside the area; with `left`, it trims the first and last
  // tile of a run to the area.
  const auto right = [&](uint32_t column) { return std::min(areaRight, (column + 1) * side); };

  // The runs of tiles not marked yet in the current tile row, as first and
  // last column; made again only when a mark is set.
  std::vector<uint32_t> runs;
  // A row of n tiles has at most (n+1)/2 runs of two entries each, so n+1 entries always suffice
  // and the vector never grows inside the loops.
  runs.reserve(span.lastColumn - span.firstColumn + 2);
  const auto findRuns = [&](const uint8_t* rowMarks) {
    runs.clear();
    for (uint32_t column = span.firstColumn; column <= span.lastColumn; ++column) {
      if (rowMarks[column] != 0) continue;
      uint32_t end = column;
      while (end + 1 <= span.lastColumn && rowMarks[end + 1] == 0) ++end;
      runs.push_back(column);
      runs.push_back(end);
      column = end;
    }
  };

  // Bottom row first: the bitmaps store it first, and memory read upwards is
  // read fastest.
  for (uint32_t tileRow = span.lastRow + 1; tileRow-- > span.firstRow;) {
    uint8_t* rowMarks = marks + static_cast<size_t>(tileRow) * columns;
    findRuns(rowMarks);
    const uint32_t top = std::max(area.y, tileRow * side);
    const uint32_t bottom = std::min(area.y + area.height, (tileRow + 1) * side);
    // Pixel rows go bottom to top, and the loop stops early once every tile of this tile row is
    // marked and no run is left.
    for (uint32_t y = bottom; y-- > top && !runs.empty();) {
      const uint8_t* current = PixelAt(bitmaps.current, bitmaps.stride, bitmaps.height, 0, y);
      const uint8_t* previous = PixelAt(bitmaps.previous, bitmaps.stride, bitmaps.height, 0, y);
      // Each run is compared in one go (on a still screen the whole row is
      // one run); only a run that differs is looked at tile by tile.
      bool marked = false;
      for (size_t r = 0; r < runs.size(); r += 2) {
        const size_t from = static_cast<size_t>(left(runs[r])) * kBytesPerPixel;
        const size_t to = static_cast<size_t>(right(runs[r + 1])) * kBytesPerPixel;
        // One memcmp covers the whole run, from the left edge of its first tile to the right edge
        // of its last.
        if (std::memcmp(current + from, previous + from, to - from) == 0) continue;
        // The run differs somewhere, so each tile is compared on its own; tiles that match on this
        // pixel row stay unmarked and are checked again on the next one.
        for (uint32_t tile = runs[r]; tile <= runs[r + 1]; ++tile) {
          const size_t tileFrom = static_cast<size_t>(left(tile)) * kBytesPerPixel;
          const size_t tileTo = static_cast<size_t>(right(tile)) * kBytesPerPixel;
          if (std::memcmp(current + tileFrom, previous + tileFrom, tileTo - tileFrom) != 0) {
            rowMarks[tile] = kChangedMark;
            marked = true;
          }
        }
      }
      // Newly marked tiles leave the runs, so later pixel rows skip them.
      if (marked) findRuns(rowMarks);
    }
  }
}

bool SampledRowsDiffer(const BitmapPair& bitmaps, const PixelRect& requested, uint32_t firstRow,
                       uint32_t spacing) {
  const PixelRect area = ClipToScreen(requested, bitmaps.width, bitmaps.height);
  // A spacing of zero would never advance, so it answers false.
  if (IsEmpty(area) || spacing == 0) return false;
  const size_t bytes = static_cast<size_t>(area.width) * kBytesPerPixel;
  // Samples rows firstRow, firstRow+spacing and so on, skipping those above the area. Example:
  // area rows 100 to 149, firstRow 3, spacing 16 compares rows 115, 131 and 147.
  for (uint32_t y = firstRow; y < area.y + area.height; y += spacing) {
    if (y < area.y) continue;
    if (std::memcmp(PixelAt(bitmaps.current, bitmaps.stride, bitmaps.height, area.x, y),
                    PixelAt(bitmaps.previous, bitmaps.stride, bitmaps.height, area.x, y), bytes) != 0) {
      return true;
    }
  }
  return false;
}

// rect must lie within the bitmaps, as it is not clipped here; an empty PixelRect means no row of
// it differs.
PixelRect ChangedBounds(const BitmapPair& bitmaps, const PixelRect& rect) {
  const size_t rowBytes = static_cast<size_t>(rect.width) * kBytesPerPixel;
  const auto rowAt = [&](const uint8_t* bits, uint32_t y) {
    return PixelAt(bits, bitmaps.stride, bitmaps.height, rect.x, y);
  };
  const auto rowDiffers = [&](uint32_t y) {
    return std::memcmp(rowAt(bitmaps.current, y), rowAt(bitmaps.previous, y), rowBytes) != 0;
  };
  uint32_t top = rect.y;
  const uint32_t end = rect.y + rect.height;
  while (top < end && !rowDiffers(top)) ++top;
  // No differing row: nothing inside rect changed.
  if (top == end) return PixelRect{};
  // The upward search from the last row stops at row top at the latest, since that row differs.
  uint32_t bottom = end - 1;
  while (!rowDiffers(bottom)) --bottom;
  // Columns: each row is searched only outside the columns already known to
  // differ, from both ends.
  uint32_t left = rect.width;
  uint32_t right = 0;  // one past the last differing column
  for (uint32_t y = top; y <= bottom; ++y) {
    const uint8_t* current = rowAt(bitmaps.current, y);
    const uint8_t* previous = rowAt(bitmaps.previous, y);
    // Only columns left of the leftmost difference found so far are scanned, so after the first
    // differing row the work shrinks to the edges.
    for (uint32_t x = 0; x < left; ++x) {
      if (std::memcmp(current + x * kBytesPerPixel, previous + x * kBytesPerPixel, kBytesPerPixel) != 0) {
        left = x;
        break;
      }
    }
    // Scans from the right end down to just past the rightmost difference known so far.
    for (uint32_t x = rect.width; x > right; --x) {
      if (std::memcmp(current + (x - 1) * kBytesPerPixel, previous + (x - 1) * kBytesPerPixel,
                      kBytesPerPixel) != 0) {
        right = x;
        break;
      }
    }
  }
  // Row top differs, so left is below right and the width is at least one.
  return PixelRect{rect.x + left, top, right - left, bottom - top + 1};
}

// Each run of marked tiles in a row lengthens the rectangle directly above it when that one has
// exactly the same first column and width; otherwise it starts a new rectangle. Example: columns 2
// to 4 marked in rows 0 and 1 give one rectangle {2, 0, 3, 2}; columns 2 to 4 then 2 to 5 give
// two.
void MergeMarkedTiles(const uint8_t* marks, uint32_t columns, uint32_t rows, size_t maxRects,
                      std::vector<TileRect>* rects, std::vector<uint32_t>* open) {
  rects->clear();
  open->clear();
  // `open` holds, in column order, the rectangles that reach down to the row
  // above; a run below one of the same columns lengthens it.
  size_t openEnd = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* rowMarks = marks + static_cast<size_t>(row) * columns;
    const size_t above = openEnd;
    size_t candidate = 0;
    // This row's open rectangles are appended after the row above's, then
    // moved to the front.
    for (uint32_t column = 0; column < columns;) {
      if (rowMarks[column] == 0) {
        ++column;
        continue;
      }
      const uint32_t start = column;
      while (column < columns && rowMarks[column] != 0) ++column;
      const uint32_t length = column - start;
      while (candidate < above && (*rects)[(*open)[candidate]].column < start) ++candidate;
      if (candidate < above && (*rects)[(*open)[candidate]].column == start &&
          (*rects)[(*open)[candidate]].columns == length) {
        // Lengthened by one row and carried into this row's open list.
        ++(*rects)[(*open)[candidate]].rows;
        open->push_back((*open)[candidate]);
        ++candidate;
      } else {
        rects->push_back(TileRect{start, row, length, 1});
        open->push_back(static_cast<uint32_t>(rects->size() - 1));
      }
    }
    // Dropping the row above's entries leaves this row's open rectangles at the front, still in
    // column order; rectangles not carried are finished.
    open->erase(open->begin(), open->begin() + static_cast<std::ptrdiff_t>(above));
    openEnd = open->size();
  }
  if (rects->size() <= maxRects) return;

  // A scattered pattern would cost a header per tile: one band per tile row
  // sends some unchanged tiles, but only as many rectangles as there are rows.
  rects->clear();
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* rowMarks = marks + static_cast<size_t>(row) * columns;
    uint32_t first = columns;
    uint32_t last = 0;
    for (uint32_t column = 0; column < columns; ++column) {
      if (rowMarks[column] == 0) continue;
      first = std::min(first, column);
      last = column;
    }
    // A row with no mark leaves first at columns and adds no band.
    if (first < columns) rects->push_back(TileRect{first, row, last - first + 1, 1});
  }
}

namespace {

// The piece of tile (column, row) that `rect` covers, in the tile's pixels.
struct TilePiece {
  uint8_t left, top, right, bottom;
};

// Edges are tile-local, right and bottom exclusive, and the rect must meet the tile. With side 16
// and a rect at x=10 of width 30, tile column 1 gets 0 to 16 and column 2 gets 0 to 8.
TilePiece PieceOf(const PixelRect& rect, uint32_t column, uint32_t row, uint32_t side) {
  const uint32_t tileLeft = column * side;
  const uint32_t tileTop = row * side;
  const uint32_t left = std::max(rect.x, tileLeft) - tileLeft;
  const uint32_t top = std::max(rect.y, tileTop) - tileTop;
  const uint32_t right = std::min(rect.x + rect.width, tileLeft + side) - tileLeft;
  const uint32_t bottom = std::min(rect.y + rect.height, tileTop + side) - tileTop;
  return TilePiece{static_cast<uint8_t>(left), static_cast<uint8_t>(top),
                   static_cast<uint8_t>(right), static_cast<uint8_t>(bottom)};
}

template <typename A, typename B>
bool Holds(const A& outer, const B& inner) {
  // An outer piece with no width holds nothing, so a tile whose held part is all zero is never
  // held.
  return outer.left < outer.right && outer.left <= inner.left && outer.top <= inner.top &&
         inner.right <= outer.right && inner.bottom <= outer.bottom;
}

uint32_t PieceSize(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom) {
  // Zero for an empty or inverted piece.
  return left < right && top < bottom ? (right - left) * (bottom - top) : 0;
}

}  // namespace

// The side is clamped to 1..kLargestTileSide before the tile counts are taken, so columns_ and
// rows_ follow side_, not the argument. Every tile starts with nothing held, so the first
// FindUpdate marks the whole requested area.
ChangeTracker::ChangeTracker(uint32_t width, uint32_t height, uint32_t side)
    : width_(width),
      height_(height),
      side_(side < 1 ? 1 : side > kLargestTileSide ? kLargestTileSide : side),
      columns_(TileCount(width, side_)),
      rows_(TileCount(height, side_)),
      held_(static_cast<size_t>(columns_) * rows_, HeldPart{0, 0, 0, 0}),
      marks_(static_cast<size_t>(columns_) * rows_, 0) {}

// Returns rects_, which stays valid until the next call; CommitUpdate works on the same list.
const std::vector<PixelRect>& ChangeTracker::FindUpdate(const BitmapPair& bitmaps,
                                                        const PixelRect& requested,
                                                        const PixelRect& forcedArea,
                                                        size_t maxRects) {
  rects_.clear();
  const PixelRect area = ClipToScreen(requested, width_, height_);
  if (IsEmpty(area)) return rects_;
  // Marks from the last call are cleared; tiles outside this span stay zero, so the merge sees
  // only tiles of this area.
  std::fill(marks_.begin(), marks_.end(), 0);
  const TileSpan span = TilesOf(area, side_);
  const PixelRect forced = Intersection(forcedArea, area);
  const bool anyForced = !IsEmpty(forced);
  // With nothing forced, a span whose first column and row lie past its last matches no tile.
  const TileSpan forcedSpan = anyForced ? TilesOf(forced, side_) : TileSpan{1, 0, 1, 0};
  for (uint32_t row = span.firstRow; row <= span.lastRow; ++row) {
    for (uint32_t column = span.firstColumn; column <= span.lastColumn; ++column) {
      const size_t tile = static_cast<size_t>(row) * columns_ + column;
      const bool isForced = column >= forcedSpan.firstColumn && column <= forcedSpan.lastColumn &&
                            row >= forcedSpan.firstRow && row <= forcedSpan.lastRow;
      // Forced tiles, and tiles whose piece inside the area the viewer doesn't hold, get mark 1,
      // so MarkChangedTiles never compares them.
      marks_[tile] =
          static_cast<uint8_t>(isForced || !Holds(held_[tile], PieceOf(area, column, row, side_)));
    }
  }
  MarkChangedTiles(bitmaps, area, side_, marks_.data());
  MergeMarkedTiles(marks_.data(), columns_, rows_, maxRects, &tileRects_, &open_);
  for (const TileRect& tiles : tileRects_) {
    // Whole tiles can run past the screen's right or bottom edge; the intersection below trims
    // them back to the area.
    const PixelRect pixels{tiles.column * side_, tiles.row * side_, tiles.columns * side_,
                           tiles.rows * side_};
    // What lies outside the area was not asked for.
    PixelRect inside = Intersection(pixels, area);
    if (IsEmpty(inside)) continue;
    // Tiles that the viewer holds and that changed need only their changed
    // pixels: a digit of a clock is sent, not the tiles around it.
    bool allChanged = true;
    for (uint32_t row = tiles.row; row < tiles.row + tiles.rows && allChanged; ++row) {
      for (uint32_t column = tiles.column; column < tiles.column + tiles.columns; ++column) {
        if (marks_[static_cast<size_t>(row) * columns_ + column] != kChangedMark) {
          allChanged = false;
          break;
        }
      }
    }
    // Only a rectangle whose every tile carries kChangedMark is shrunk to the bounds of its
    // differing pixels; if none are found it is dropped.
    if (allChanged) inside = ChangedBounds(bitmaps, inside);
    if (!IsEmpty(inside)) rects_.push_back(inside);
  }
  return rects_;
}

bool ChangeTracker::CoversScreen() const {
  // True only when the last FindUpdate gave a single rectangle equal to the whole screen.
  return rects_.size() == 1 && rects_[0].x == 0 && rects_[0].y == 0 && rects_[0].width == width_ &&
         rects_[0].height == height_;
}

bool ChangeTracker::HoldsArea(const PixelRect& requested) const {
  const PixelRect area = ClipToScreen(requested, width_, height_);
  // An area wholly off the screen needs nothing, so it counts as held.
  if (IsEmpty(area)) return true;
  const TileSpan span = TilesOf(area, side_);
  for (uint32_t row = span.firstRow; row <= span.lastRow; ++row) {
    for (uint32_t column = span.firstColumn; column <= span.lastColumn; ++column) {
      if (!Holds(held_[static_cast<size_t>(row) * columns_ + column], PieceOf(area, column, row, side_))) {
        return false;
      }
    }
  }
  return true;
}

// Call after the rectangles of the last FindUpdate were sent, with the stride of the bitmaps it
// compared. With previous null, only the held parts are recorded.
void ChangeTracker::CommitUpdate(const uint8_t* current, uint8_t* previous, uint32_t stride) {
  for (const PixelRect& rect : rects_) {
    for (uint32_t y = rect.y; previous != nullptr && y < rect.y + rect.height; ++y) {
      // Same bottom-up row order as PixelAt; only the rectangle's width is copied, so the previous
      // capture catches up exactly where pixels were sent.
      const size_t offset = static_cast<size_t>(height_ - 1 - y) * stride +
                            static_cast<size_t>(rect.x) * kBytesPerPixel;
      std::memcpy(previous + offset, current + offset,
                  static_cast<size_t>(rect.width) * kBytesPerPixel);
    }
    const TileSpan span = TilesOf(rect, side_);
    for (uint32_t row = span.firstRow; row <= span.lastRow; ++row) {
      for (uint32_t column = span.firstColumn; column <= span.lastColumn; ++column) {
        HeldPart& held = held_[static_cast<size_t>(row) * columns_ + column];
        const TilePiece sent = PieceOf(rect, column, row, side_);
        if (Holds(held, sent)) continue;
        const HeldPart piece{sent.left, sent.top, sent.right, sent.bottom};
        // An empty held part, or one lying inside the new piece, is simply replaced.
        if (held.left >= held.right || Holds(piece, held)) {
          held = piece;
          continue;
        }
        // Two pieces side by side along a whole edge make one rectangle;
        // anything else keeps the larger piece.
        const bool sameColumns = held.left == piece.left && held.right == piece.right &&
                                 piece.top <= held.bottom && held.top <= piece.bottom;
        const bool sameRows = held.top == piece.top && held.bottom == piece.bottom &&
                              piece.left <= held.right && held.left <= piece.right;
        // Example: a held piece with rows 0 to 8 and a sent piece with rows 8 to 16, both with the
        // same left and right, become one piece with rows 0 to 16.
        if (sameColumns || sameRows) {
          held = HeldPart{std::min(held.left, piece.left), std::min(held.top, piece.top),
                          std::max(held.right, piece.right), std::max(held.bottom, piece.bottom)};
        } else if (PieceSize(piece.left, piece.top, piece.right, piece.bottom) >
                   PieceSize(held.left, held.top, held.right, held.bottom)) {
          // Otherwise the larger piece wins, so part of what the viewer holds can be forgotten;
          // later updates then send it again.
          held = piece;
        }
      }
    }
  }
}

// Afterwards no tile holds anything, so FindUpdate resends the whole requested area and HoldsArea
// is false for any area that meets the screen.
void ChangeTracker::Forget() { std::fill(held_.begin(), held_.end(), HeldPart{0, 0, 0, 0}); }

}  // namespace qv
