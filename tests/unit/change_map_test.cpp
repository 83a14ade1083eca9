// Change detection: which tiles differ between two captures, how marked tiles
// become rectangles, and what a viewer is known to hold. Bitmaps are made here
// bottom-up with padded rows, as the capture makes them; expected tiles and
// rectangles are written out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture/change_map.h"

// Comparisons and printing for the expectations, where lookup finds them.
namespace qv {
bool operator==(const qv::TileRect& a, const qv::TileRect& b) {
  return a.column == b.column && a.row == b.row && a.columns == b.columns && a.rows == b.rows;
}
bool operator==(const qv::PixelRect& a, const qv::PixelRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
std::ostream& operator<<(std::ostream& out, const qv::TileRect& r) {
  return out << "{" << r.column << "," << r.row << " " << r.columns << "x" << r.rows << "}";
}
std::ostream& operator<<(std::ostream& out, const qv::PixelRect& r) {
  return out << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << "}";
}

}  // namespace qv

namespace {

using qv::PixelRect;
using qv::TileRect;

// A 24-bit bottom-up bitmap with its filler bytes.
struct Bitmap {
  uint32_t width, height, stride;
  std::vector<uint8_t> bits;

  Bitmap(uint32_t w, uint32_t h, unsigned seed)
      : width(w), height(h), stride((w * 3 + 3) / 4 * 4), bits(static_cast<size_t>(stride) * h) {
    std::mt19937 random(seed);
    for (auto& b : bits) b = static_cast<uint8_t>(random());
  }
  // Screen pixel (x, y), y = 0 the top row.
  uint8_t* At(uint32_t x, uint32_t y) {
    return bits.data() + static_cast<size_t>(height - 1 - y) * stride + x * 3;
  }
};

qv::BitmapPair Pair(const Bitmap& current, const Bitmap& previous) {
  return qv::BitmapPair{current.bits.data(), previous.bits.data(), current.stride, current.width,
                        current.height};
}

// Marks as text, one line per tile row: '#' marked, '.' not.
std::string Marks(const std::vector<uint8_t>& marks, uint32_t columns) {
  std::string text;
  for (size_t i = 0; i < marks.size(); ++i) {
    text += marks[i] ? '#' : '.';
    if ((i + 1) % columns == 0) text += '\n';
  }
  return text;
}

std::vector<uint8_t> MarksFrom(const std::vector<std::string>& rows) {
  std::vector<uint8_t> marks;
  for (const std::string& row : rows) {
    for (char c : row) marks.push_back(c == '#' ? 1 : 0);
  }
  return marks;
}

// 50 x 37 pixels: 4 x 3 tiles, the last column 2 pixels wide, the last row 5 high.
TEST(MarkChangedTiles, OnePixelMarksItsTileOnly) {
  struct Row {
    const char* label;
    uint32_t x, y;
    PixelRect area;
    std::string expected;
  };
  const PixelRect whole{0, 0, 50, 37};
  const Row rows[] = {
      {"first pixel", 0, 0, whole, "#...\n....\n....\n"},
      {"last pixel of the narrow column", 49, 0, whole, "...#\n....\n....\n"},
      {"tile corner", 15, 15, whole, "#...\n....\n....\n"},
      {"just past a tile", 16, 16, whole, "....\n.#..\n....\n"},
      {"bottom-right pixel", 49, 36, whole, "....\n....\n...#\n"},
      {"inside the area", 20, 20, PixelRect{17, 17, 5, 5}, "....\n.#..\n....\n"},
      {"in the tile but outside the area", 30, 20, PixelRect{17, 17, 5, 5}, "....\n....\n....\n"},
      {"area past the screen", 49, 36, PixelRect{40, 30, 1000, 1000}, "....\n....\n...#\n"},
      {"area off the screen", 10, 10, PixelRect{50, 0, 10, 10}, "....\n....\n....\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Bitmap previous(50, 37, 1);
    Bitmap current = previous;
    current.At(row.x, row.y)[1] ^= 0x40;
    std::vector<uint8_t> marks(12, 0);
    qv::MarkChangedTiles(Pair(current, previous), row.area, 16, marks.data());
    EXPECT_EQ(Marks(marks, 4), row.expected);
  }
}

TEST(MarkChangedTiles, StillScreenMarksNothingAndMarksAlreadySetStay) {
  Bitmap previous(50, 37, 2);
  Bitmap current = previous;
  // The filler bytes at the end of each row are no pixels.
  for (uint32_t row = 0; row < 37; ++row) current.bits[row * current.stride + 150] ^= 0xFF;
  std::vector<uint8_t> marks = MarksFrom({"#...", "..#.", "...."});
  qv::MarkChangedTiles(Pair(current, previous), PixelRect{0, 0, 50, 37}, 16, marks.data());
  EXPECT_EQ(Marks(marks, 4), "#...\n..#.\n....\n");
}

TEST(MarkChangedTiles, EveryChangedTileOfARandomPatternAtEveryTileSide) {
  std::mt19937 random(3);
  for (uint32_t side : {16u, 32u, 64u}) {
    for (int round = 0; round < 50; ++round) {
      const uint32_t width = 1 + random() % 200;
      const uint32_t height = 1 + random() % 140;
      Bitmap previous(width, height, round);
      Bitmap current = previous;
      const uint32_t columns = qv::TileCount(width, side);
      const uint32_t rows = qv::TileCount(height, side);
      std::vector<uint8_t> expected(columns * rows, 0);
      for (int changes = random() % 8; changes > 0; --changes) {
        const uint32_t x = random() % width;
        const uint32_t y = random() % height;
        current.At(x, y)[random() % 3] ^= static_cast<uint8_t>(1 + random() % 255);
        expected[(y / side) * columns + x / side] = 1;
      }
      std::vector<uint8_t> marks(columns * rows, 0);
      qv::MarkChangedTiles(Pair(current, previous), PixelRect{0, 0, width, height}, side, marks.data());
      ASSERT_EQ(Marks(marks, columns), Marks(expected, columns)) << width << "x" << height << " side " << side;

      // The tracker at this side: after a commit the viewer holds the capture.
      qv::ChangeTracker tracker(width, height, side);
      const std::vector<PixelRect> rects =
          tracker.FindUpdate(Pair(current, previous), PixelRect{0, 0, width, height}, PixelRect{}, 1000);
      ASSERT_EQ(rects, (std::vector<PixelRect>{{0, 0, width, height}}));
      tracker.CommitUpdate(current.bits.data(), previous.bits.data(), current.stride);
      ASSERT_TRUE(tracker.FindUpdate(Pair(current, previous), PixelRect{0, 0, width, height}, PixelRect{}, 1000)
                      .empty());
    }
  }
}

TEST(MergeMarkedTiles, RunsJoinRectanglesOfTheSameColumns) {
  struct Row {
    const char* label;
    std::vector<std::string> marks;
    std::vector<TileRect> expected;
  };
  const Row rows[] = {
      {"nothing", {"....", "...."}, {}},
      {"everything", {"####", "####", "####"}, {{0, 0, 4, 3}}},
      {"two blocks apart", {"##..", "##.#", "...#"}, {{0, 0, 2, 2}, {3, 1, 1, 2}}},
      {"a wider run below starts anew", {".#..", "###.", "###."}, {{1, 0, 1, 1}, {0, 1, 3, 2}}},
      {"an L", {"#...", "#...", "###."}, {{0, 0, 1, 2}, {0, 2, 3, 1}}},
      {"a gap ends a column", {"#", ".", "#"}, {{0, 0, 1, 1}, {0, 2, 1, 1}}},
      {"two columns side by side", {"#.#", "#.#", "#.#"}, {{0, 0, 1, 3}, {2, 0, 1, 3}}},
      {"a run that moves", {"##..", ".##.", "..##"}, {{0, 0, 2, 1}, {1, 1, 2, 1}, {2, 2, 2, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<uint8_t> marks = MarksFrom(row.marks);
    std::vector<TileRect> rects;
    std::vector<uint32_t> open;
    qv::MergeMarkedTiles(marks.data(), static_cast<uint32_t>(row.marks[0].size()),
                         static_cast<uint32_t>(row.marks.size()), 100, &rects, &open);
    EXPECT_EQ(rects, row.expected);
  }
}

TEST(MergeMarkedTiles, TooManyRectanglesBecomeOneBandPerRow) {
  const std::vector<uint8_t> marks = MarksFrom({"#.#.#", ".#.#.", ".....", "..#.."});
  std::vector<TileRect> rects;
  std::vector<uint32_t> open;
  qv::MergeMarkedTiles(marks.data(), 5, 4, 5, &rects, &open);
  EXPECT_EQ(rects, (std::vector<TileRect>{{0, 0, 5, 1}, {1, 1, 3, 1}, {2, 3, 1, 1}}));
  qv::MergeMarkedTiles(marks.data(), 5, 4, 6, &rects, &open);
  EXPECT_EQ(rects.size(), 6u) << "at the limit the runs stay";
}

TEST(ChangeTracker, FollowsWhatTheViewerHolds) {
  Bitmap previous(50, 37, 4);
  Bitmap current(50, 37, 5);
  qv::ChangeTracker tracker(50, 37);
  const PixelRect whole{0, 0, 50, 37};
  const PixelRect none{};
  // A viewer that holds nothing gets all it asks for, as one rectangle.
  std::vector<PixelRect> rects = tracker.FindUpdate(Pair(current, previous), whole, none, 100);
  EXPECT_EQ(rects, (std::vector<PixelRect>{whole}));
  EXPECT_TRUE(tracker.CoversScreen());
  tracker.CommitUpdate(current.bits.data(), previous.bits.data(), current.stride);
  for (uint32_t y = 0; y < 37; ++y) {
    ASSERT_EQ(0, std::memcmp(current.At(0, y), previous.At(0, y), 150)) << "row " << y;
  }
  EXPECT_TRUE(tracker.FindUpdate(Pair(current, previous), whole, none, 100).empty());

  // Two changes: two rectangles, each narrowed to the pixels that changed.
  current.At(3, 3)[0] ^= 1;
  current.At(49, 36)[2] ^= 1;
  rects = tracker.FindUpdate(Pair(current, previous), whole, none, 100);
  EXPECT_EQ(rects, (std::vector<PixelRect>{{3, 3, 1, 1}, {49, 36, 1, 1}}));
  EXPECT_FALSE(tracker.CoversScreen());
  // Not committed (the send failed): asked again, the same.
  EXPECT_EQ(tracker.FindUpdate(Pair(current, previous), whole, none, 100), rects);
  tracker.CommitUpdate(current.bits.data(), previous.bits.data(), current.stride);
  EXPECT_TRUE(tracker.FindUpdate(Pair(current, previous), whole, none, 100).empty());

  // Asked for whole, a part comes again unchanged; only the part asked for.
  const PixelRect part{5, 7, 20, 11};
  EXPECT_EQ(tracker.FindUpdate(Pair(current, previous), whole, part, 100),
            (std::vector<PixelRect>{{0, 0, 32, 32}}));
  EXPECT_EQ(tracker.FindUpdate(Pair(current, previous), part, part, 100),
            (std::vector<PixelRect>{part}));

  tracker.Forget();
  EXPECT_EQ(tracker.FindUpdate(Pair(current, previous), whole, none, 100),
            (std::vector<PixelRect>{whole}));
  // A whole screen taken without a copy (the caller swaps the bitmaps): the
  // viewer holds it all the same.
  tracker.CommitUpdate(current.bits.data(), nullptr, current.stride);
  EXPECT_TRUE(tracker.FindUpdate(Pair(current, current), whole, none, 100).empty());
}

// A viewer that asks for part of the screen gets that part once and then
// only what changes in it, though the part cuts through tiles.
TEST(ChangeTracker, PartsOfTilesAreHeldToo) {
  Bitmap previous(64, 48, 6);
  Bitmap current(64, 48, 7);
  qv::ChangeTracker tracker(64, 48);
  const PixelRect part{10, 5, 20, 20};
  std::vector<PixelRect> rects = tracker.FindUpdate(Pair(current, previous), part, PixelRect{}, 100);
  EXPECT_EQ(rects, (std::vector<PixelRect>{part}));
  tracker.CommitUpdate(current.bits.data(), previous.bits.data(), current.stride);
  EXPECT_TRUE(tracker.FindUpdate(Pair(current, previous), part, PixelRect{}, 100).empty());

  // A part beside it in the same tiles: both pieces of a tile make one held
  // rectangle, so neither is sent again.
  const PixelRect below{10, 25, 20, 10};
  EXPECT_EQ(tracker.FindUpdate(Pair(current, previous), below, PixelRect{}, 100),
            (std::vector<PixelRect>{below}));
  tracker.CommitUpdate(current.bits.data(), previous.bits.data(), current.stride);
  EXPECT_TRUE(tracker.FindUpdate(Pair(current, previous), PixelRect{10, 5, 20, 30}, PixelRect{}, 100)
                  .empty());

  // A change outside the part, in a tile it cuts, is not sent for it.
  current.At(31, 6)[0] ^= 1;
  EXPECT_TRUE(tracker.FindUpdate(Pair(current, previous), part, PixelRect{}, 100).empty());
  // The whole screen: what it never got, and the change.
  rects = tracker.FindUpdate(Pair(current, previous), PixelRect{0, 0, 64, 48}, PixelRect{}, 100);
  EXPECT_EQ(rects, (std::vector<PixelRect>{{0, 0, 64, 48}}));
}

}  // namespace

namespace {

// A sampled look finds a change exactly when a sampled row holds it, inside
// the area; as the first row goes round, every row is sampled.
TEST(SampledRowsDiffer, FindsChangesOnTheSampledRowsOnly) {
  Bitmap previous(40, 50, 8);
  Bitmap current = previous;
  current.At(10, 21)[0] ^= 1;
  const PixelRect whole{0, 0, 40, 50};
  int found = 0;
  for (uint32_t first = 0; first < 16; ++first) {
    const bool differs = qv::SampledRowsDiffer(Pair(current, previous), whole, first, 16);
    EXPECT_EQ(differs, first == 5) << "first row " << first;
    found += differs;
  }
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(qv::SampledRowsDiffer(Pair(current, previous), whole, 21, 16));
  EXPECT_FALSE(qv::SampledRowsDiffer(Pair(current, previous), PixelRect{11, 0, 29, 50}, 5, 16))
      << "left of the area";
  EXPECT_FALSE(qv::SampledRowsDiffer(Pair(current, previous), PixelRect{0, 22, 40, 28}, 5, 16))
      << "above the area";
  EXPECT_TRUE(qv::SampledRowsDiffer(Pair(current, previous), PixelRect{0, 0, 40, 65535}, 21, 16));
  EXPECT_FALSE(qv::SampledRowsDiffer(Pair(current, previous), PixelRect{}, 21, 16));
}

TEST(ChangeTracker, HoldsAreaOnlyWhereItWasSent) {
  Bitmap previous(50, 37, 9);
  Bitmap current(50, 37, 10);
  qv::ChangeTracker tracker(50, 37);
  const PixelRect part{5, 7, 20, 11};
  EXPECT_FALSE(tracker.HoldsArea(part));
  EXPECT_TRUE(tracker.HoldsArea(PixelRect{60, 0, 5, 5})) << "nothing of it is on the screen";
  tracker.FindUpdate(Pair(current, previous), part, PixelRect{}, 100);
  tracker.CommitUpdate(current.bits.data(), previous.bits.data(), current.stride);
  EXPECT_TRUE(tracker.HoldsArea(part));
  EXPECT_TRUE(tracker.HoldsArea(PixelRect{6, 8, 3, 3}));
  EXPECT_FALSE(tracker.HoldsArea(PixelRect{4, 7, 20, 11}));
  EXPECT_FALSE(tracker.HoldsArea(PixelRect{0, 0, 50, 37}));
}

}  // namespace

namespace {

TEST(ChangedBounds, TheSmallestRectangleHoldingEveryChange) {
  struct Row {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> changed;
    PixelRect within;
    PixelRect expected;
  };
  const PixelRect whole{0, 0, 50, 37};
  const Row rows[] = {
      {"nothing", {}, whole, {}},
      {"one pixel", {{7, 9}}, whole, {7, 9, 1, 1}},
      {"two corners", {{0, 0}, {49, 36}}, whole, {0, 0, 50, 37}},
      {"a diagonal", {{10, 20}, {12, 22}, {11, 21}}, whole, {10, 20, 3, 3}},
      {"left and right on different rows", {{30, 5}, {4, 8}}, whole, {4, 5, 27, 4}},
      {"only what lies inside", {{10, 10}, {40, 30}}, {0, 0, 20, 20}, {10, 10, 1, 1}},
      {"outside only", {{40, 30}}, {0, 0, 20, 20}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Bitmap previous(50, 37, 11);
    Bitmap current = previous;
    for (const auto& xy : row.changed) current.At(xy.first, xy.second)[2] ^= 0x10;
    const PixelRect got = qv::ChangedBounds(Pair(current, previous), row.within);
    if (row.expected.width == 0) {
      EXPECT_TRUE(qv::IsEmpty(got));
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }
}

}  // namespace
