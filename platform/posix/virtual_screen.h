#pragma once
// The in-memory screen behind the POSIX graphics: either the live test card
// or a fixed picture read from a binary PPM file. Internal to platform/posix.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/test_card.h"

namespace platform {
namespace posix {

// Either side of a virtual screen or of a picture is 1..kMaxScreenSide pixels.
constexpr int32_t kMaxScreenSide = 8192;

// A picture as the screen shows it: 3 bytes a pixel (blue, green, red), top
// row first, rows without padding.
struct ScreenPicture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Reads one binary PPM (P6) picture from file, samples scaled to 0..255.
// The header may hold whitespace and # comments between its fields; the data
// must be exactly width * height pixels with nothing after it. On failure
// returns false and a one-line reason that names the file as `name`.
bool ReadPpm(std::FILE* file, const std::string& name, ScreenPicture* picture, std::string* error);
// Opens path and reads it with ReadPpm ("cannot read PATH: reason" when the
// file cannot be opened or read).
bool LoadPpmFile(const std::string& path, ScreenPicture* picture, std::string* error);

// The picture of --screen-image and the file it came from. The screen follows
// the file: a new picture of the same size, written whole and renamed over it,
// is shown from the next capture on (the file is looked at once in 5 ms at
// most). A file that is gone, cannot be read, is
// malformed or holds another size leaves the last picture on show (the last
// two with one line on standard error). Shared by the screen contexts of every
// thread; it guards itself.
class PictureFile;
std::shared_ptr<PictureFile> OpenPictureFile(const std::string& path, std::string* error);
// The picture as it is now, after a look at the file.
std::shared_ptr<const ScreenPicture> CurrentPicture(PictureFile& file);

// What a screen device context shows for its whole life: taken when the
// context is made, so a later ConfigureVirtualScreen does not change the size
// under a running connection.
struct VirtualScreen {
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<PictureFile> picture;  // null: the live test card
};

// The screen as ConfigureVirtualScreen set it last (640x480 test card before).
VirtualScreen CurrentVirtualScreen();

// Puts the screen's pixels into the clip of target, which must lie inside
// 0, 0, screen.width, screen.height. The test card is drawn anew with the
// clock and the injected input as they are now.
void RenderVirtualScreen(const VirtualScreen& screen, const PixelTarget& target);

// The clock and the injected input as a card of width x height shows them
// now: the pointer mapped to pixels and held inside the screen.
TestCardView CaptureTestCardView(int32_t width, int32_t height);

}  // namespace posix
}  // namespace platform
