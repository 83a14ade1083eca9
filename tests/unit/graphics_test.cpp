// The POSIX graphics layer on the virtual screen: reading PPM pictures, the
// DIB layout, blits from the screen and between bitmaps, and the test card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics.h"
#include "platform/posix/host.h"
#include "platform/posix/test_card.h"
#include "platform/posix/virtual_screen.h"

namespace {

using platform::posix::ScreenPicture;

// Each name carries the process id, so two runs of this test program at once never share a
// temporary file; within one run, cases reuse a leaf and remove the file before the next case
// writes it.
std::string TempPath(const std::string& leaf) {
  return ::testing::TempDir() + "qv_graphics_" + std::to_string(::getpid()) + "_" + leaf;
}

// The file is written in binary mode so PPM samples reach disk byte for byte. A file that cannot
// be opened fails the test, but the path is still returned, so the loader's own error shows too.
std::string WriteFile(const std::string& leaf, const std::string& bytes) {
  std::string path = TempPath(leaf);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr) << path;
  if (file != nullptr) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return path;
}

// Each value is cast to char, so only the low byte survives; callers that compute values mask them
// with 0xff first.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Builds a one-plane, uncompressed, 24-bit description with a 40-byte header. A positive height
// gives a bottom-up bitmap and a negative one a top-down bitmap. The tests pass a sizeImage of 0
// for most bitmaps and an exact byte count where the stated size is under test.
platform::BitmapInfo DibInfo(int32_t width, int32_t height, uint32_t sizeImage) {
  platform::BitmapInfo info = {};
  info.header = {40, width, height, 1, 24, 0, sizeImage, 3780, 3780, 0, 0};
  return info;
}

// A bitmap selected into its own memory context, released at the end.
struct TestDib {
  // The memory context that this bitmap stays selected into for the whole life of the object.
  platform::DeviceContext dc = nullptr;
  platform::Bitmap bitmap = nullptr;
  // Points straight into the bitmap's pixel storage, so tests can paint and check pixels without a
  // blit.
  uint8_t* bits = nullptr;

  // No reference context is given. The new bitmap is selected at once, so dc can be used as a blit
  // source or target as soon as the constructor returns.
  TestDib(int32_t width, int32_t height) {
    platform::BitmapInfo info = DibInfo(width, height, 0);
    bitmap = platform::CreateDibSection(nullptr, &info, &bits);
    dc = platform::CreateMemoryDC();
    platform::SelectBitmap(dc, bitmap);
  }
  // The bitmap is deselected before the context and the bitmap are deleted. A bitmap deleted while
  // still selected leaves its context unusable, as the selection test below shows.
  ~TestDib() {
    platform::SelectBitmap(dc, nullptr);
    platform::DeleteMemoryDC(dc);
    platform::DeleteBitmap(bitmap);
  }
  // A copy would release the same context and bitmap a second time.
  TestDib(const TestDib&) = delete;
  TestDib& operator=(const TestDib&) = delete;
};

// --- PPM pictures ----------------------------------------------------------

struct GoodPpm {
  const char* label;
  std::string bytes;
  int32_t width, height;
  // Three bytes a pixel, rows packed with no filler, which is how ScreenPicture holds its pixels.
  std::string bgr;  // top row first
};

TEST(PpmRead, GoodFilesGiveTheirPixelsInBlueGreenRedOrder) {
  // Samples are scaled to 0..255 from maxval. With maxval 15, 7 becomes 7 * 17 = 119, 14 becomes
  // 238 and 8 becomes 136. The first pixel (15, 0, 7) then comes out as blue 119, green 0, red
  // 255.
  std::vector<GoodPpm> cases = {
      {"3x2 with a comment", "P6\n# drawn by hand\n3 2\n255\n" +
           Bytes({255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90}),
       3, 2, Bytes({0, 0, 255, 0, 255, 0, 255, 0, 0, 30, 20, 10, 60, 50, 40, 90, 80, 70})},
      {"comments between every field", "P6# a\n2# b\n#c\n 1 #d\n255\n" + Bytes({1, 2, 3, 4, 5, 6}),
       2, 1, Bytes({3, 2, 1, 6, 5, 4})},
      // Only one whitespace character ends the header; the next are samples.
      {"data that looks like whitespace", "P6 1 1 255\n" + Bytes({'\n', '\t', ' '}), 1, 1,
       Bytes({' ', '\t', '\n'})},
      {"maxval 15 scales by 17", "P6 2 1 15\n" + Bytes({15, 0, 7, 8, 1, 14}), 2, 1,
       Bytes({119, 0, 255, 238, 17, 136})},
      // 16-bit samples, most significant byte first: 0x8000 is 128 and
      // 0x1234 (4660) is 18.1, so 18; 0x0101 (257) and 0x00ff (255) are 1.
      {"maxval 65535", "P6 2 1 65535\n" +
           Bytes({0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0xff, 0x12, 0x34}),
       2, 1, Bytes({0, 128, 255, 18, 1, 1})},
  };
  // An ASSERT that fails ends the whole test at the first bad case, so the cases that follow it
  // are not reported.
  for (const GoodPpm& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = WriteFile("good.ppm", c.bytes);
    ScreenPicture picture;
    std::string error;
    ASSERT_TRUE(platform::posix::LoadPpmFile(path, &picture, &error)) << error;
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    // The picture's pixels are compared as a byte string, so a wrong length shows up as well as a
    // wrong byte.
    EXPECT_EQ(std::string(picture.pixels.begin(), picture.pixels.end()), c.bgr);
    std::remove(path.c_str());
  }
}

// Pixel (x, y) of the generated pictures: red x, green 80y, blue 255 - x.
std::string PatternPpm(int width, int height) {
  // Values are masked to one byte because widths pass 255. For example, x = 256 gives red 0 and
  // blue (255 - 256) & 0xff = 255, and row 4 gives green 320 & 0xff = 64.
  std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bytes += Bytes({x & 0xff, (80 * y) & 0xff, (255 - x) & 0xff});
    }
  }
  return bytes;
}

// A width of 250 makes rows of 750 bytes, which is not a multiple of 4. A width of 8192 is the
// largest size that the loader's range check accepts.
TEST(PpmRead, OddAndLargestWidths) {
  for (int width : {250, 8192}) {
    SCOPED_TRACE(width);
    std::string path = WriteFile("wide.ppm", PatternPpm(width, 3));
    ScreenPicture picture;
    std::string error;
    ASSERT_TRUE(platform::posix::LoadPpmFile(path, &picture, &error)) << error;
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, 3);
    // Width times height times three bytes: the loaded picture has no row filler, unlike the DIBs
    // further down.
    ASSERT_EQ(picture.pixels.size(), static_cast<size_t>(width) * 3 * 3);
    for (int y = 0; y < 3; ++y) {
      // Stepping by 7 checks a spread of columns, including ones past the byte wraparound at 256,
      // without reading every pixel of the 8192-wide picture.
      for (int x = 0; x < width; x += 7) {
        const uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * width + x) * 3];
        // Blue comes first in memory; red and blue are swapped from the file's red, green, blue
        // order.
        ASSERT_EQ(p[0], (255 - x) & 0xff);
        ASSERT_EQ(p[1], (80 * y) & 0xff);
        ASSERT_EQ(p[2], x & 0xff);
      }
    }
    std::remove(path.c_str());
  }
}

struct BadPpm {
  const char* label;
  std::string bytes;
  // Compared against the error after the path and ": " that the loader puts in front.
  std::string message;  // after "PATH: "
};

TEST(PpmRead, MalformedFilesGiveOneLineReasons) {
  const std::string notPpm = "not a binary PPM (P6) file";
  // Each case must be refused for one reason only. Maxval 65536 gets six data bytes, so the range
  // check and not truncation refuses it. In the 16-bit case, 0x03e9 is 1001, one above the maxval
  // of 1000. "P61" and "255#c" fail because no whitespace follows the field.
  std::vector<BadPpm> cases = {
      {"plain PPM", "P3 1 1 255\n0 0 0\n", notPpm},
      {"grey map", "P5 1 1 255\n" + Bytes({0}), notPpm},
      {"no magic at all", "hello, world\n", notPpm},
      {"magic runs into the width", "P61 1 255\n" + Bytes({0, 0, 0}), notPpm},
      {"size joined by x", "P6 3x2 255\n", notPpm},
      {"negative width", "P6 -1 1 255\n" + Bytes({0, 0, 0}), notPpm},
      {"comment right after maxval", "P6 1 1 255#c\n" + Bytes({0, 0, 0}), notPpm},
      {"empty file", "", "truncated PPM header"},
      {"header ends early", "P6 1 1 255", "truncated PPM header"},
      {"header ends in a comment", "P6 1 1 # no end", "truncated PPM header"},
      {"data one byte short", "P6 2 2 255\n" + std::string(11, '\x7f'), "picture data is truncated"},
      {"no data", "P6 2 2 255\n", "picture data is truncated"},
      {"16-bit data one byte short", "P6 1 1 65535\n" + std::string(5, '\0'),
       "picture data is truncated"},
      {"a byte too many", "P6 2 2 255\n" + std::string(13, '\x7f'),
       "extra bytes after the picture data"},
      {"zero width", "P6 0 2 255\n", "picture size 0x2 is outside 1..8192 each way"},
      {"zero height", "P6 2 0 255\n", "picture size 2x0 is outside 1..8192 each way"},
      {"width 8193", "P6 8193 1 255\n", "picture size 8193x1 is outside 1..8192 each way"},
      {"height beyond any integer", "P6 1 99999999999999999999 255\n",
       "picture size 1x99999999999999999999 is outside 1..8192 each way"},
      {"maxval 0", "P6 1 1 0\n" + Bytes({0, 0, 0}), "maxval 0 is outside 1..65535"},
      {"maxval 65536", "P6 1 1 65536\n" + std::string(6, '\0'), "maxval 65536 is outside 1..65535"},
      {"sample above maxval", "P6 1 1 15\n" + Bytes({3, 16, 0}), "sample 16 is above maxval 15"},
      {"16-bit sample above maxval", "P6 1 1 1000\n" + Bytes({0, 0, 0x03, 0xe9, 0, 0}),
       "sample 1001 is above maxval 1000"},
  };
  for (const BadPpm& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = WriteFile("bad.ppm", c.bytes);
    ScreenPicture picture;
    std::string error;
    EXPECT_FALSE(platform::posix::LoadPpmFile(path, &picture, &error));
    // The error names the path the caller gave, followed by the reason, on one line.
    EXPECT_EQ(error, path + ": " + c.message);
    // A refused file must leave the picture at width 0, as it was before the call.
    EXPECT_EQ(picture.width, 0);
    std::remove(path.c_str());
  }
}

TEST(PpmRead, FilesThatCannotBeReadNameTheSystemsReason) {
  // The file is removed first, so a leftover from an earlier run cannot make it exist.
  std::string missing = TempPath("missing.ppm");
  std::remove(missing.c_str());
  ScreenPicture picture;
  std::string error;
  EXPECT_FALSE(platform::posix::LoadPpmFile(missing, &picture, &error));
  // The text after the path is the system's own description of the error that stopped the read.
  EXPECT_EQ(error, "cannot read " + missing + ": No such file or directory");

  std::string directory = TempPath("directory.ppm");
  // Opening a directory can succeed while reading it fails; the test expects the loader to report
  // the reading failure as "Is a directory".
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  EXPECT_FALSE(platform::posix::LoadPpmFile(directory, &picture, &error));
  EXPECT_EQ(error, "cannot read " + directory + ": Is a directory");
  ::rmdir(directory.c_str());
}

// --- Configuring the screen --------------------------------------------------

platform::Rect ScreenClipBox() {
  // Every corner starts at -1, so a GetClipBox that fails without writing is easy to tell apart
  // from a real box. The screen context is released before returning, so the box reflects the
  // screen as configured at that moment.
  platform::DeviceContext screen = platform::GetScreenDC();
  platform::Rect box = {-1, -1, -1, -1};
  EXPECT_TRUE(platform::GetClipBox(screen, &box));
  platform::ReleaseScreenDC(screen);
  return box;
}

// With no picture, the width and height arguments set the size. With a picture, its own size wins:
// asking for 640x480 with a 250x3 file gives 250x3.
TEST(VirtualScreen, SizeComesFromTheCommandLineOrThePicture) {
  std::string error;
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(240, 320, "", &error)) << error;
  platform::Rect box = ScreenClipBox();
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 240);
  EXPECT_EQ(box.bottom, 320);

  std::string path = WriteFile("size.ppm", PatternPpm(250, 3));
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(640, 480, path, &error)) << error;
  box = ScreenClipBox();
  EXPECT_EQ(box.right, 250);
  EXPECT_EQ(box.bottom, 3);
  std::remove(path.c_str());

  // The extremes 8192x1 and 1x8192 are both accepted; only each side is limited, not the area.
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(8192, 1, "", &error)) << error;
  EXPECT_EQ(ScreenClipBox().right, 8192);
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(1, 8192, "", &error)) << error;
  EXPECT_EQ(ScreenClipBox().bottom, 8192);
}

TEST(VirtualScreen, RefusedSettingsLeaveTheScreenAsItWas) {
  std::string error;
  // A known size is set first, so the test can show that every refusal below leaves the screen at
  // 320x240.
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(320, 240, "", &error)) << error;
  struct Case {
    int width, height;
    const char* message;
  } cases[] = {
      {0, 480, "screen size 0x480 is outside 1..8192 each way"},
      {640, 0, "screen size 640x0 is outside 1..8192 each way"},
      {8193, 10, "screen size 8193x10 is outside 1..8192 each way"},
      {-640, 480, "screen size -640x480 is outside 1..8192 each way"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(platform::posix::ConfigureVirtualScreen(c.width, c.height, "", &error));
    EXPECT_EQ(error, c.message);
  }
  // A picture that cannot be read is refused like a bad size, before the screen changes.
  std::string missing = TempPath("absent.ppm");
  std::remove(missing.c_str());
  EXPECT_FALSE(platform::posix::ConfigureVirtualScreen(640, 480, missing, &error));
  EXPECT_EQ(error, "cannot read " + missing + ": No such file or directory");

  // After four bad sizes and a missing file, the screen is still the 320x240 set at the start.
  platform::Rect box = ScreenClipBox();
  EXPECT_EQ(box.right, 320);
  EXPECT_EQ(box.bottom, 240);
}

// --- DIB sections ------------------------------------------------------------

TEST(DibSection, HandheldScreenLayoutIsZeroFilled) {
  // 240 pixels of 3 bytes fill 720 bytes, already a multiple of 4.
  platform::BitmapInfo info = DibInfo(240, 320, 230400);
  // Every call in this file that creates a DIB passes this pointer, which the call fills with the
  // address of the pixels.
  uint8_t* bits = nullptr;
  platform::Bitmap bitmap = platform::CreateDibSection(nullptr, &info, &bits);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_NE(bits, nullptr);
  // Every byte of a new bitmap must start at zero, filler included.
  size_t nonZero = 0;
  for (size_t i = 0; i < 230400; ++i) nonZero += bits[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  bits[230399] = 1;  // the last byte belongs to the bitmap (checked under ASan)
  platform::DeleteBitmap(bitmap);
}

// Each case starts from a valid 240x320 description and changes one field, so any refusal can only
// come from that field.
TEST(DibSection, NonsenseDescriptionsAreRefused) {
  struct Case {
    const char* label;
    platform::BitmapInfo info;
  };
  std::vector<Case> cases;
  // Taking the change as a generic lambda keeps each case to one line and always starts from a
  // fresh copy of the valid header.
  auto add = [&cases](const char* label, auto change) {
    platform::BitmapInfo info = DibInfo(240, 320, 0);
    change(&info.header);
    cases.push_back({label, info});
  };
  add("8 bits", [](platform::BitmapInfoHeader* h) { h->biBitCount = 8; });
  add("16 bits", [](platform::BitmapInfoHeader* h) { h->biBitCount = 16; });
  add("32 bits", [](platform::BitmapInfoHeader* h) { h->biBitCount = 32; });
  add("no bits", [](platform::BitmapInfoHeader* h) { h->biBitCount = 0; });
  add("zero width", [](platform::BitmapInfoHeader* h) { h->biWidth = 0; });
  add("negative width", [](platform::BitmapInfoHeader* h) { h->biWidth = -240; });
  add("zero height", [](platform::BitmapInfoHeader* h) { h->biHeight = 0; });
  // 0x7fffffff pixels in each direction asks for more storage than can exist; the call must return
  // null.
  add("huge", [](platform::BitmapInfoHeader* h) { h->biWidth = h->biHeight = 0x7fffffff; });
  add("two planes", [](platform::BitmapInfoHeader* h) { h->biPlanes = 2; });
  add("compressed", [](platform::BitmapInfoHeader* h) { h->biCompression = 1; });
  add("short header", [](platform::BitmapInfoHeader* h) { h->biSize = 12; });
  // 240x320 is 230400 bytes; a caller that states otherwise is mistaken.
  add("image size too small", [](platform::BitmapInfoHeader* h) { h->biSizeImage = 230399; });
  // Rows of 250 pixels hold 750 bytes but take a stride of 752. A correct size is 752 * 320 =
  // 240640, so 750 * 320 = 240000 is wrong.
  add("image size unpadded", [](platform::BitmapInfoHeader* h) {
    h->biWidth = 250;
    h->biSizeImage = 750 * 320;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The pointer starts out non-null, so the test can see a refused call set it back to null.
    uint8_t dummy = 0;
    uint8_t* bits = &dummy;
    EXPECT_EQ(platform::CreateDibSection(nullptr, &c.info, &bits), nullptr);
    EXPECT_EQ(bits, nullptr);
  }
  uint8_t* bits = nullptr;
  // With no description at all, the call must return no bitmap.
  EXPECT_EQ(platform::CreateDibSection(nullptr, nullptr, &bits), nullptr);
}

// --- Blits from the screen ---------------------------------------------------

const std::string k3x2Ppm =
    "P6 3 2 255\n" + Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19});

// Each test in this fixture puts a picture on the screen first. Pictures decide the screen size,
// so asking for 640x480 is overridden.
class PictureScreen : public ::testing::Test {
 protected:
  void UsePicture(const std::string& bytes) {
    std::string path = WriteFile("screen.ppm", bytes);
    std::string error;
    // An ASSERT here ends only this helper, not the test that calls it; that test goes on with
    // whatever screen was configured before.
    ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(640, 480, path, &error)) << error;
    // The file is removed straight away. The screen keeps the picture it read, as the
    // file-following test below shows for a file that goes missing.
    std::remove(path.c_str());
  }
};

TEST_F(PictureScreen, GrabGivesThePictureBottomUpInBlueGreenRed) {
  UsePicture(k3x2Ppm);
  platform::DeviceContext screen = platform::GetScreenDC();
  ASSERT_NE(screen, nullptr);
  TestDib dib(3, 2);
  ASSERT_NE(dib.bits, nullptr);
  // The arguments are destination context, destination x, y, width and height, then source context
  // and source x, y.
  ASSERT_TRUE(platform::BitBlt(dib.dc, 0, 0, 3, 2, screen, 0, 0));
  // Stride 12: 9 bytes of pixels and 3 of filler; the bottom row comes first.
  const std::string expected =
      Bytes({13, 12, 11, 16, 15, 14, 19, 18, 17, 0, 0, 0, 3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0});
  // All 24 bytes are checked, including the filler, so a blit that wrote past 9 bytes a row would
  // fail.
  EXPECT_EQ(std::string(dib.bits, dib.bits + 24), expected);
  platform::ReleaseScreenDC(screen);
}

TEST_F(PictureScreen, OddWidthFollowsTheStride) {
  UsePicture(PatternPpm(250, 3));
  platform::DeviceContext screen = platform::GetScreenDC();
  // 752 bytes a row times 3 rows, matching the padded stride for a width of 250.
  platform::BitmapInfo info = DibInfo(250, 3, 752 * 3);
  uint8_t* bits = nullptr;
  // This time the screen context is passed as the reference context, which must work as well as
  // passing null does.
  platform::Bitmap bitmap = platform::CreateDibSection(screen, &info, &bits);
  ASSERT_NE(bitmap, nullptr);
  platform::DeviceContext memory = platform::CreateMemoryDC();
  // Selecting returns the bitmap that was selected before, and a fresh context has none.
  EXPECT_EQ(platform::SelectBitmap(memory, bitmap), nullptr);
  ASSERT_TRUE(platform::BitBlt(memory, 0, 0, 250, 3, screen, 0, 0));
  for (int row = 0; row < 3; ++row) {
    const uint8_t* line = bits + row * 752;
    // The bitmap is bottom-up, so memory row 0 holds screen row 2.
    int y = 2 - row;
    for (int x = 0; x < 250; ++x) {
      ASSERT_EQ(line[x * 3], 255 - x) << x << "," << y;
      ASSERT_EQ(line[x * 3 + 1], (80 * y) & 0xff) << x << "," << y;
      ASSERT_EQ(line[x * 3 + 2], x) << x << "," << y;
    }
    // The two filler bytes of each row stay zero: the blit writes pixels only.
    EXPECT_EQ(line[750], 0);
    EXPECT_EQ(line[751], 0);
  }
  // Deselecting hands back the bitmap, so the caller still owns it and must delete it.
  EXPECT_EQ(platform::SelectBitmap(memory, nullptr), bitmap);
  platform::DeleteMemoryDC(memory);
  platform::DeleteBitmap(bitmap);
  platform::ReleaseScreenDC(screen);
}

TEST_F(PictureScreen, PartialGrabsAreClippedToBothSides) {
  UsePicture(k3x2Ppm);
  platform::DeviceContext screen = platform::GetScreenDC();
  TestDib dib(2, 2);  // stride 8
  // 0xaa marks every byte the blits below must leave alone, including the two filler bytes of each
  // row.
  std::memset(dib.bits, 0xaa, 16);
  // Screen (1, 0) onwards to (0, 1): only screen pixel (1, 0) and (2, 0) fit.
  ASSERT_TRUE(platform::BitBlt(dib.dc, 0, 1, 5, 5, screen, 1, 0));
  EXPECT_EQ(std::string(dib.bits, dib.bits + 16),
            Bytes({6, 5, 4, 9, 8, 7, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}));
  // A negative destination cuts off the left: screen (1, 1) lands at (0, 0).
  ASSERT_TRUE(platform::BitBlt(dib.dc, -1, -1, 2, 2, screen, 0, 0));
  // Bitmap row 0 is stored second, at byte 8; screen (1, 1), which is (14, 15, 16), arrives there
  // as 16, 15, 14.
  EXPECT_EQ(std::string(dib.bits, dib.bits + 16),
            Bytes({6, 5, 4, 9, 8, 7, 0xaa, 0xaa, 16, 15, 14, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}));
  // Entirely outside: nothing to do, nothing touched.
  std::string before(dib.bits, dib.bits + 16);
  // The source starts at x = 3, just past the 3-wide screen.
  EXPECT_TRUE(platform::BitBlt(dib.dc, 0, 0, 2, 2, screen, 3, 0));
  // The destination starts at x = 2, just past the 2-wide bitmap.
  EXPECT_TRUE(platform::BitBlt(dib.dc, 2, 0, 2, 2, screen, 0, 0));
  EXPECT_TRUE(platform::BitBlt(dib.dc, 0, 0, 0, 0, screen, 0, 0));
  // The y origin plus a height of 2 passes the largest int, and the destination ends at x = 0. The
  // blit must still report success and change no byte.
  EXPECT_TRUE(platform::BitBlt(dib.dc, -0x7fffffff, 0x7fffffff, 0x7fffffff, 2, screen, 0, 0));
  EXPECT_EQ(std::string(dib.bits, dib.bits + 16), before);
  platform::ReleaseScreenDC(screen);
}

// A screen context takes the screen as it was when the context was taken; reconfiguring later does
// not reach into contexts already handed out.
TEST_F(PictureScreen, AScreenContextKeepsTheScreenItWasTakenFrom) {
  UsePicture(k3x2Ppm);
  platform::DeviceContext first = platform::GetScreenDC();
  platform::DeviceContext second = platform::GetScreenDC();
  ASSERT_NE(first, nullptr);
  // Each call gives its own context, so releasing one leaves the other usable.
  EXPECT_NE(first, second);
  std::string error;
  // Reconfiguring to 200x100 while both contexts are held leaves the first one's screen in place.
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(200, 100, "", &error));
  platform::ReleaseScreenDC(second);

  platform::Rect box;
  ASSERT_TRUE(platform::GetClipBox(first, &box));
  EXPECT_EQ(box.right, 3);
  EXPECT_EQ(box.bottom, 2);
  TestDib dib(3, 2);
  ASSERT_TRUE(platform::BitBlt(dib.dc, 0, 0, 3, 2, first, 0, 0));
  // In a 3x2 bottom-up bitmap the top row starts at byte 12, where screen pixel (1, 2, 3) appears
  // as 3, 2, 1.
  EXPECT_EQ(std::string(dib.bits + 12, dib.bits + 15), Bytes({3, 2, 1}));
  platform::ReleaseScreenDC(first);
  // New contexts see the new 200x100 screen once the old ones are released.
  EXPECT_EQ(ScreenClipBox().right, 200);
}

TEST_F(PictureScreen, TopDownBitmapsKeepTheTopRowFirst) {
  UsePicture(k3x2Ppm);
  platform::DeviceContext screen = platform::GetScreenDC();
  // A negative height asks for a top-down bitmap: row 0 in memory is the top row.
  platform::BitmapInfo info = DibInfo(3, -2, 0);
  uint8_t* bits = nullptr;
  platform::Bitmap bitmap = platform::CreateDibSection(screen, &info, &bits);
  ASSERT_NE(bitmap, nullptr);
  platform::DeviceContext memory = platform::CreateMemoryDC();
  platform::SelectBitmap(memory, bitmap);
  ASSERT_TRUE(platform::BitBlt(memory, 0, 0, 3, 2, screen, 0, 0));
  EXPECT_EQ(std::string(bits, bits + 3), Bytes({3, 2, 1}));
  // The second row starts at byte 12 because the 9 bytes of a row are padded to 12.
  EXPECT_EQ(std::string(bits + 12, bits + 15), Bytes({13, 12, 11}));
  platform::DeleteMemoryDC(memory);
  platform::DeleteBitmap(bitmap);
  platform::ReleaseScreenDC(screen);
}

// A picture screen follows its file: the next picture of the same size that
// is renamed over it is what the next grab sees; a file of another size, a
// malformed one and a missing one all leave the last good picture on show.
TEST(PictureFileScreen, FollowsPicturesRenamedOverTheFile) {
  const std::string path = WriteFile("followed.ppm", k3x2Ppm);
  // The new picture is written under another name and then renamed over the followed path, so the
  // screen sees either the old file or the whole new one.
  auto replace = [&](const std::string& leaf, const std::string& bytes) {
    std::string next = WriteFile(leaf, bytes);
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    // The file is looked at once in 5 ms at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::string error;
  // The path is followed from here on; the picture sets the 3x2 size.
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(640, 480, path, &error)) << error;
  platform::DeviceContext screen = platform::GetScreenDC();
  TestDib dib(3, 2);
  auto topLeft = [&] {
    EXPECT_TRUE(platform::BitBlt(dib.dc, 0, 0, 3, 2, screen, 0, 0));
    return std::string(dib.bits + 12, dib.bits + 15);  // the top row is stored second
  };
  // The first picture's top-left (1, 2, 3) appears as 3, 2, 1.
  EXPECT_EQ(topLeft(), Bytes({3, 2, 1}));

  const std::string second =
      "P6 3 2 255\n" + Bytes({101, 102, 103, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  replace("second.ppm", second);
  EXPECT_EQ(topLeft(), Bytes({103, 102, 101}));
  // The bottom row comes from the same new file, so the whole picture was taken and not just the
  // changed pixel.
  EXPECT_EQ(std::string(dib.bits, dib.bits + 3), Bytes({13, 12, 11})) << "the rest came along";

  // A 4x2 picture does not match the 3x2 screen, so the screen keeps the second picture.
  replace("wider.ppm", PatternPpm(4, 2));
  EXPECT_EQ(topLeft(), Bytes({103, 102, 101})) << "another size is not taken";
  // Three data bytes where eighteen are needed: the loader refuses the file, and the screen keeps
  // the second picture.
  replace("broken.ppm", "P6 3 2 255\n" + Bytes({1, 2, 3}));
  EXPECT_EQ(topLeft(), Bytes({103, 102, 101})) << "a truncated picture is not taken";
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // Waiting lets the screen look at the path while it is missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(topLeft(), Bytes({103, 102, 101})) << "a missing file changes nothing";

  const std::string third =
      "P6 3 2 255\n" + Bytes({201, 202, 203, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  replace("third.ppm", third);
  // After all three refusals, a valid 3x2 file is followed again.
  EXPECT_EQ(topLeft(), Bytes({203, 202, 201})) << "a file that is back is followed again";
  platform::ReleaseScreenDC(screen);
  std::remove(path.c_str());
}

// --- Between memory contexts -------------------------------------------------

// Screen pixel (x, y) of a bottom-up 24-bit bitmap.
uint8_t* Pixel(uint8_t* bits, int width, int height, int x, int y) {
  // The stride rounds width * 3 up to a multiple of 4: width 5 gives 16, width 2 gives 8, width 3
  // gives 12. Row y counts from the top, so it is stored at row height - 1 - y.
  int stride = (width * 3 + 3) / 4 * 4;
  return bits + (height - 1 - y) * stride + x * 3;
}

// All three channels get base + 10y + x, so one byte names the pixel a value came from; for
// example, 100 is pixel (0, 0) of a bitmap painted from 100.
void Paint(TestDib* dib, int width, int height, uint8_t base) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = Pixel(dib->bits, width, height, x, y);
      p[0] = static_cast<uint8_t>(base + 10 * y + x);
      p[1] = p[0];
      p[2] = p[0];
    }
  }
}

// 48 bytes is 3 rows of 16, filler included. Paint never writes the filler, so it is zero in both
// bitmaps.
TEST(MemoryBlit, WholeBitmapCopiesEveryPixelAndFiller) {
  TestDib source(5, 3), target(5, 3);
  Paint(&source, 5, 3, 100);
  ASSERT_TRUE(platform::BitBlt(target.dc, 0, 0, 5, 3, source.dc, 0, 0));
  // Stride 16: 15 bytes of pixels, 1 of filler left at zero.
  EXPECT_EQ(std::memcmp(target.bits, source.bits, 48), 0);
}

// The source is painted from 100 and the target from 0, so any target value of 100 or more shows a
// copied pixel.
TEST(MemoryBlit, ClipsToBothBitmaps) {
  TestDib source(3, 2), target(2, 3);
  Paint(&source, 3, 2, 100);
  Paint(&target, 2, 3, 0);
  // Source columns 0..2 to target columns 1..3: only source column 0 fits;
  // source rows 0..1 to target rows 2..3: only source row 0 fits.
  ASSERT_TRUE(platform::BitBlt(target.dc, 1, 2, 3, 2, source.dc, 0, 0));
  EXPECT_EQ(*Pixel(target.bits, 2, 3, 1, 2), 100);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) {
      if (x == 1 && y == 2) continue;
      // Each untouched target pixel still holds its own painted value, 10y + x.
      EXPECT_EQ(*Pixel(target.bits, 2, 3, x, y), 10 * y + x) << x << "," << y;
    }
  }
  // A source rectangle that starts left of and above the source.
  ASSERT_TRUE(platform::BitBlt(target.dc, 0, 0, 3, 3, source.dc, -1, -1));
  EXPECT_EQ(*Pixel(target.bits, 2, 3, 1, 1), 100);
  EXPECT_EQ(*Pixel(target.bits, 2, 3, 0, 0), 0);
}

TEST(MemoryBlit, OverlappingBlitWithinOneBitmap) {
  TestDib dib(2, 3);
  Paint(&dib, 2, 3, 0);  // rows 0, 10, 20
  // The two copies overlap. If rows were copied from the top down, row 2 would get the already
  // overwritten row 1 and show 1 at (1, 2); 11 shows the original row 1 was used.
  ASSERT_TRUE(platform::BitBlt(dib.dc, 0, 1, 2, 2, dib.dc, 0, 0));
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 0, 0), 0);
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 0, 1), 0);
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 1, 2), 11);
  Paint(&dib, 2, 3, 0);
  // Copying upward: rows 1 and 2 move to rows 0 and 1, so (0, 0) becomes 10 and (1, 1) becomes 21.
  // Row 2 is not a destination and keeps 21.
  ASSERT_TRUE(platform::BitBlt(dib.dc, 0, 0, 2, 2, dib.dc, 0, 1));
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 0, 0), 10);
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 1, 1), 21);
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 1, 2), 21);
  Paint(&dib, 2, 3, 0);
  // Column 0 is copied onto column 1 across all three rows, so (1, 2) takes the 20 from (0, 2).
  ASSERT_TRUE(platform::BitBlt(dib.dc, 1, 0, 1, 3, dib.dc, 0, 0));
  EXPECT_EQ(*Pixel(dib.bits, 2, 3, 1, 2), 20);
}

TEST(MemoryBlit, SelectionRulesAndRefusals) {
  TestDib a(2, 2), b(2, 2);
  // A memory context with nothing selected has no size, so it can be neither a target nor a
  // source.
  platform::DeviceContext memory = platform::CreateMemoryDC();
  platform::DeviceContext screen = platform::GetScreenDC();
  // Nothing selected yet: no clip box, nothing to blit into or from.
  platform::Rect box;
  EXPECT_FALSE(platform::GetClipBox(memory, &box));
  EXPECT_FALSE(platform::BitBlt(memory, 0, 0, 1, 1, a.dc, 0, 0));
  EXPECT_FALSE(platform::BitBlt(a.dc, 0, 0, 1, 1, memory, 0, 0));
  // A bitmap belongs to one context at a time.
  EXPECT_EQ(platform::SelectBitmap(memory, a.bitmap), nullptr);
  // Had this worked, a.dc would hand back a.bitmap; null means b.bitmap, held by b.dc, was
  // refused.
  EXPECT_EQ(platform::SelectBitmap(a.dc, b.bitmap), nullptr);
  EXPECT_EQ(platform::SelectBitmap(memory, nullptr), nullptr);
  // The screen is read, never written; negative sizes mean nothing here.
  EXPECT_FALSE(platform::BitBlt(screen, 0, 0, 1, 1, a.dc, 0, 0));
  EXPECT_FALSE(platform::BitBlt(a.dc, 0, 0, -1, 1, b.dc, 0, 0));
  EXPECT_FALSE(platform::BitBlt(a.dc, 0, 0, 1, -1, screen, 0, 0));
  // A null context on either side, or for the clip box, is refused.
  EXPECT_FALSE(platform::BitBlt(nullptr, 0, 0, 1, 1, screen, 0, 0));
  EXPECT_FALSE(platform::BitBlt(a.dc, 0, 0, 1, 1, nullptr, 0, 0));
  EXPECT_FALSE(platform::GetClipBox(nullptr, &box));
  // A bitmap deleted while selected leaves its context with nothing to use.
  platform::BitmapInfo info = DibInfo(2, 2, 0);
  uint8_t* bits = nullptr;
  platform::Bitmap doomed = platform::CreateDibSection(nullptr, &info, &bits);
  EXPECT_EQ(platform::SelectBitmap(memory, doomed), nullptr);
  // The clip box of a memory context is its selected bitmap's size: 0..2 for this 2x2 bitmap.
  ASSERT_TRUE(platform::GetClipBox(memory, &box));
  EXPECT_EQ(box.right, 2);
  platform::DeleteBitmap(doomed);
  // Once its bitmap is deleted, the context refuses blits and has no clip box, as if nothing were
  // selected.
  EXPECT_FALSE(platform::BitBlt(memory, 0, 0, 1, 1, a.dc, 0, 0));
  EXPECT_FALSE(platform::GetClipBox(memory, &box));
  platform::DeleteMemoryDC(memory);
  platform::ReleaseScreenDC(screen);
}

// --- The test card -----------------------------------------------------------

platform::posix::TestCardView QuietView(int32_t width, int32_t height) {
  // The view starts zeroed, with no pointer and nothing typed, and the clock is fixed. Two draws
  // of it differ only in the fields a test changes.
  platform::posix::TestCardView view = {};
  view.width = width;
  view.height = height;
  view.hour = 12;
  view.minute = 34;
  view.second = 56;
  return view;
}

// A bottom-up 24-bit buffer with guard bytes on both sides, for drawing the
// card directly.
struct GuardedCanvas {
  // 4096 bytes of guard before and after the pixel rows catch any write outside the target.
  static constexpr size_t kGuard = 4096;
  int32_t width, height;
  size_t stride;
  std::vector<uint8_t> storage;

  // Every byte, guards and row filler included, starts at the fill value, so bytes the card never
  // writes keep it.
  GuardedCanvas(int32_t w, int32_t h, uint8_t fill)
      : width(w), height(h), stride((static_cast<size_t>(w) * 3 + 3) / 4 * 4),
        storage(2 * kGuard + stride * static_cast<size_t>(h), fill) {}

  // The first pixel row in memory, which is the bottom screen row.
  uint8_t* Bits() { return storage.data() + kGuard; }
  // The whole screen into the whole buffer.
  platform::posix::PixelTarget Target() {
    // The first field points at the top screen row, the last row in memory, and the row step is
    // negative, so screen row y lands at Bits() + (height - 1 - y) * stride. The last four fields
    // cover the whole screen, from (0, 0) to (width, height).
    return {Bits() + (height - 1) * stride, -static_cast<ptrdiff_t>(stride), 0, 0, 0, 0,
            width, height};
  }
};

TEST(TestCard, DrawsEveryScreenPixelAndNothingElse) {
  // Widths such as 17, 250 and 1021 give rows with filler (52, 752 and 3064 bytes of stride). 1x1
  // is the smallest screen.
  for (auto size : {std::pair{1, 1}, {17, 5}, {240, 320}, {250, 7}, {640, 480}, {1021, 769}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    platform::posix::TestCardView view = QuietView(size.first, size.second);
    view.pointerSeen = true;
    // Putting the pointer in the top right corner makes any mark drawn around it run off the
    // screen edge.
    view.pointerX = size.first - 1;
    view.pointerY = 0;
    view.typedCount = 3;
    view.typed[0] = u'x';
    view.typed[1] = 0x263a;
    view.typed[2] = u'~';
    // Two canvases with opposite fill values: a pixel the card forgot would keep a different value
    // in each.
    GuardedCanvas dark(size.first, size.second, 0x11), light(size.first, size.second, 0xee);
    platform::posix::DrawTestCard(view, dark.Target());
    platform::posix::DrawTestCard(view, light.Target());
    // Guards and row filler keep their fill; every pixel gets the same value
    // whatever was there before.
    const size_t rowBytes = static_cast<size_t>(size.first) * 3;
    for (size_t i = 0; i < dark.storage.size(); ++i) {
      // A byte is a pixel byte if it lies between the guards and within the first width * 3 bytes
      // of its row; the rest of each row is filler.
      bool inPixels = i >= GuardedCanvas::kGuard &&
                      i < GuardedCanvas::kGuard + dark.stride * size.second &&
                      (i - GuardedCanvas::kGuard) % dark.stride < rowBytes;
      if (inPixels) {
        // Both draws give the same byte, so every pixel is written whatever it held before.
        ASSERT_EQ(dark.storage[i], light.storage[i]) << i;
      } else {
        // Guards and filler still hold each canvas's own fill.
        ASSERT_EQ(dark.storage[i], 0x11) << i;
        ASSERT_EQ(light.storage[i], 0xee) << i;
      }
    }
  }
}

TEST(TestCard, PartialTargetsGetTheirPartOfTheCard) {
  platform::posix::TestCardView view = QuietView(240, 320);
  view.typedCount = 2;
  view.typed[0] = u'o';
  view.typed[1] = u'k';
  GuardedCanvas whole(240, 320, 0);
  platform::posix::DrawTestCard(view, whole.Target());
  // Screen columns 100..139, rows 200..299, into a 40x100 top-down buffer
  // whose column 0 is screen column 100.
  std::vector<uint8_t> part(40 * 3 * 100, 0x5a);
  // The row step is 120 bytes, top-down. The -100 and -200 move screen (100, 200) to the buffer's
  // first pixel, and the last four fields bound the drawing to columns 100..139 and rows 200..299.
  platform::posix::PixelTarget target = {part.data(), 40 * 3, -100, -200, 100, 200, 140, 300};
  platform::posix::DrawTestCard(view, target);
  for (int y = 0; y < 100; ++y) {
    // Screen row 200 + y sits at bottom-up row 319 - (200 + y) of the whole drawing, starting 300
    // bytes in for column 100.
    const uint8_t* expected = whole.Bits() + (319 - (200 + y)) * whole.stride + 100 * 3;
    ASSERT_EQ(std::memcmp(part.data() + y * 120, expected, 120), 0) << y;
  }
}

// Screen pixels (as x + y * width) where two cards differ.
std::vector<int> Differences(const platform::posix::TestCardView& a,
                             const platform::posix::TestCardView& b) {
  // Both cards are drawn at full size on zeroed canvases, so only the views can make them differ.
  GuardedCanvas first(a.width, a.height, 0), second(a.width, a.height, 0);
  platform::posix::DrawTestCard(a, first.Target());
  platform::posix::DrawTestCard(b, second.Target());
  std::vector<int> differing;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      size_t at = (a.height - 1 - y) * first.stride + x * 3;
      if (std::memcmp(first.Bits() + at, second.Bits() + at, 3) != 0) {
        // A pixel is reported once, as x + y * width, however many of its three bytes differ.
        differing.push_back(x + y * a.width);
      }
    }
  }
  return differing;
}

TEST(TestCard, PointerMarkSitsAtThePointerAndShowsTheButtons) {
  platform::posix::TestCardView plain = QuietView(640, 480);
  platform::posix::TestCardView pointed = plain;
  pointed.pointerSeen = true;
  pointed.pointerX = 100;
  pointed.pointerY = 60;
  std::vector<int> changed = Differences(plain, pointed);
  ASSERT_FALSE(changed.empty());
  // The pixel at (100, 60), where the pointer is, must be among the changed pixels.
  EXPECT_NE(std::find(changed.begin(), changed.end(), 100 + 60 * 640), changed.end());
  for (int at : changed) {
    // Every change lies within 20 pixels of the pointer in each direction; the mark draws nothing
    // elsewhere.
    EXPECT_LE(std::abs(at % 640 - 100), 20) << at;
    EXPECT_LE(std::abs(at / 640 - 60), 20) << at;
  }
  platform::posix::TestCardView pressed = pointed;
  pressed.leftDown = true;
  // Pressing the left button changes the mark.
  EXPECT_FALSE(Differences(pointed, pressed).empty());
  platform::posix::TestCardView right = pointed;
  right.rightDown = true;
  // Pressing the right button, added to a view with the left already down, changes the mark again.
  EXPECT_FALSE(Differences(pressed, right).empty());
}

TEST(TestCard, TypedTextAndClockChangeThePicture) {
  for (auto size : {std::pair{240, 320}, {640, 480}}) {
    platform::posix::TestCardView plain = QuietView(size.first, size.second);
    platform::posix::TestCardView typed = plain;
    typed.typedCount = 1;
    typed.typed[0] = u'Q';
    // Each typed character, and each added one, shows on the card.
    EXPECT_FALSE(Differences(plain, typed).empty());
    platform::posix::TestCardView more = typed;
    more.typedCount = 2;
    more.typed[1] = u'v';
    EXPECT_FALSE(Differences(typed, more).empty());
    platform::posix::TestCardView later = plain;
    later.second = 57;
    // One second on the clock is enough to change the picture.
    EXPECT_FALSE(Differences(plain, later).empty());
  }
}

TEST(TestCard, InjectedInputReachesTheView) {
  // 32768 of 65536 is half way; 65535 the last pixel; beyond the range the
  // pointer stays on the edge.
  platform::posix::NotePointerPosition(32768, 16384, 0x8002);
  // Positions are scaled from 0..65535 to the view's size: 32768 * 640 / 65536 = 320 and 16384 *
  // 480 / 65536 = 120.
  platform::posix::TestCardView view = platform::posix::CaptureTestCardView(640, 480);
  EXPECT_TRUE(view.pointerSeen);
  EXPECT_EQ(view.pointerX, 320);
  EXPECT_EQ(view.pointerY, 120);
  EXPECT_TRUE(view.leftDown);
  EXPECT_FALSE(view.rightDown);

  // 65535 on a 240x320 screen gives 239.99 and 319.99, which become 239 and 319, the last pixel.
  // Left is still down after this call.
  platform::posix::NotePointerPosition(65535, 65535, 0x8000);
  view = platform::posix::CaptureTestCardView(240, 320);
  EXPECT_EQ(view.pointerX, 239);
  EXPECT_EQ(view.pointerY, 319);
  EXPECT_TRUE(view.leftDown);

  // Positions outside the range are clamped: -273 becomes 0 and 70000 becomes 319. After this call
  // the left button is up and the right is down.
  platform::posix::NotePointerPosition(-273, 70000, 0x800C);
  view = platform::posix::CaptureTestCardView(240, 320);
  EXPECT_EQ(view.pointerX, 0);
  EXPECT_EQ(view.pointerY, 319);
  EXPECT_FALSE(view.leftDown);
  EXPECT_TRUE(view.rightDown);

  // After this call neither button is down.
  platform::posix::NotePointerPosition(0, 0, 0x8014);
  view = platform::posix::CaptureTestCardView(240, 320);
  EXPECT_FALSE(view.leftDown);
  EXPECT_FALSE(view.rightDown);

  // 45 characters are typed; only the last 40 are kept, so "01234" drops out.
  const std::u16string typed = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi";
  for (char16_t c : typed) platform::posix::NoteTypedCharacter(c);
  view = platform::posix::CaptureTestCardView(240, 320);
  // The view holds 40 typed characters at most.
  ASSERT_EQ(view.typedCount, 40);
  EXPECT_EQ(std::u16string(view.typed, view.typed + 40), typed.substr(5));
}

TEST(TestCard, GrabbedThroughTheScreenContext) {
  std::string error;
  for (auto size : {std::pair{1, 1}, {17, 5}, {240, 320}, {640, 480}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    // Each size is a new screen with no picture, so the grabs below draw the test card.
    ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(size.first, size.second, "", &error));
    platform::DeviceContext screen = platform::GetScreenDC();
    // Exactly the screen's size, so ASan sees any write beyond it; then a
    // smaller bitmap and a window hanging over every edge.
    TestDib exact(size.first, size.second);
    EXPECT_TRUE(platform::BitBlt(exact.dc, 0, 0, size.first, size.second, screen, 0, 0));
    TestDib small(7, 3);
    // The window starts above and to the left of both the bitmap and the screen and is 9 pixels
    // larger than the screen, so it is clipped on all four sides.
    EXPECT_TRUE(platform::BitBlt(small.dc, -3, -2, size.first + 9, size.second + 9, screen, -4, -1));
    EXPECT_TRUE(platform::BitBlt(small.dc, 2, 1, size.first, size.second, screen, 0, 0));
    platform::ReleaseScreenDC(screen);
  }

  // The pointer mark follows injected input into the grabbed picture.
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(640, 480, "", &error));
  platform::DeviceContext screen = platform::GetScreenDC();
  TestDib before(640, 480), after(640, 480);
  // 49152 of 65536 is three quarters of 640, so x = 480; 16384 gives y = 120.
  platform::posix::NotePointerPosition(49152, 16384, 0x8014);
  ASSERT_TRUE(platform::BitBlt(before.dc, 0, 0, 640, 480, screen, 0, 0));
  // The pointer moves to (160, 120) with no other change, so only the mark differs between the two
  // grabs.
  platform::posix::NotePointerPosition(16384, 16384, 0x8014);
  ASSERT_TRUE(platform::BitBlt(after.dc, 0, 0, 640, 480, screen, 0, 0));
  // The mark left (480, 120) and arrived at (160, 120); both are in the bars,
  // far from the clock.
  EXPECT_NE(std::memcmp(Pixel(before.bits, 640, 480, 160, 120),
                        Pixel(after.bits, 640, 480, 160, 120), 3), 0);
  // The mark has left (480, 120), so that pixel changes back as well.
  EXPECT_NE(std::memcmp(Pixel(before.bits, 640, 480, 480, 120),
                        Pixel(after.bits, 640, 480, 480, 120), 3), 0);
  platform::ReleaseScreenDC(screen);
}

// Input arrives on one thread while two others grab the card. The test asserts nothing; it passes
// if every thread runs to the end.
TEST(TestCard, ConnectionsDrawWhileInputArrives) {
  std::string error;
  ASSERT_TRUE(platform::posix::ConfigureVirtualScreen(240, 320, "", &error));
  std::atomic<bool> done{false};
  std::thread reader([&done] {
    // The loop stops early once the grabs are done, because done is set after both of those
    // threads are joined.
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      // The button value alternates between two settings, so the state the card reads keeps
      // changing.
      platform::posix::NotePointerPosition(i * 31, i * 17, i % 2 ? 0x8002 : 0x8004);
      platform::posix::NoteTypedCharacter(static_cast<char16_t>(u'a' + i % 26));
    }
  });
  std::vector<std::thread> updaters;
  for (int t = 0; t < 2; ++t) {
    updaters.emplace_back([] {
      platform::DeviceContext screen = platform::GetScreenDC();
      TestDib dib(240, 320);
      // Each of the 20 grabs draws the whole card while input may change part way through.
      for (int i = 0; i < 20; ++i) platform::BitBlt(dib.dc, 0, 0, 240, 320, screen, 0, 0);
      platform::ReleaseScreenDC(screen);
    });
  }
  for (std::thread& updater : updaters) updater.join();
  // done is set only after both grabbing threads have joined, so input keeps arriving for as long
  // as any grab runs.
  done = true;
  reader.join();
}

}  // namespace
