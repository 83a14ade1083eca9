#include "bench/scenes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace bench {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kDesktop:
      return "desktop";
    case Kind::kText:
      return "text";
    case Kind::kPhoto:
      return "photo";
    case Kind::kNoise:
      return "noise";
  }
  return "?";
}

void Capture::Put(int x, int y, uint32_t rgb) {
  uint8_t* p = &bits[static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x)];
  p[0] = static_cast<uint8_t>(rgb);
  p[1] = static_cast<uint8_t>(rgb >> 8);
  p[2] = static_cast<uint8_t>(rgb >> 16);
}

void Capture::Fill(int x0, int y0, int w, int h, uint32_t rgb) {
  for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
      Put(x, y, rgb);
    }
  }
}

namespace {

// One line of glyph-like strokes in cells of 7 x lineHeight pixels, with a
// grey edge pixel on a quarter of the glyphs, as smoothed text has.
void PaintTextLine(Capture* c, std::mt19937& random, int x0, int y, int length, int lineHeight) {
  const int top = y + (lineHeight - 10) / 2;
  for (int x = x0; x + 7 <= x0 + length; x += 7) {
    if (random() % 6 == 0) {
      continue;  // a space
    }
    const uint32_t glyph = random();
    for (int s = 0; s < 4; ++s) {
      const uint32_t stroke = glyph >> (s * 8);
      const int sx = x + static_cast<int>(stroke % 5);
      const int sy = top + static_cast<int>((stroke >> 3) % 6);
      if (stroke & 0x80) {
        c->Fill(sx, sy, 1, 3 + static_cast<int>((stroke >> 5) % 3), 0x000000);
      } else {
        c->Fill(sx, sy, 2 + static_cast<int>((stroke >> 5) % 3), 1, 0x000000);
      }
      if ((glyph & 0x3) == 0) {
        c->Fill(sx + 1, sy + 1, 1, 1, 0x7F7F7F);
      }
    }
  }
}

// Frame, shadow, title bar with its caption and a white client area.
void PaintWindow(Capture* c, std::mt19937& random, int x, int y, int w, int h) {
  c->Fill(x + 4, y + 4, w, h, 0x202020);
  c->Fill(x, y, w, h, 0x808080);
  c->Fill(x + 1, y + 1, w - 2, 22, 0x0A246A);
  for (int cx = x + 6; cx < x + 6 + w / 4; cx += 7) {
    c->Fill(cx, y + 7, 4 + static_cast<int>(random() % 2), 9, 0xFFFFFF);
  }
  c->Fill(x + w - 20, y + 4, 16, 16, 0xD4D0C8);
  c->Fill(x + 1, y + 23, w - 2, 20, 0xD4D0C8);  // menu bar
  for (int mx = x + 8; mx < x + w / 2; mx += 60) {
    PaintTextLine(c, random, mx, y + 23, 35, 20);
  }
  c->Fill(x + 1, y + 43, w - 2, h - 44, 0xFFFFFF);
}

void PaintButton(Capture* c, std::mt19937& random, int x, int y, int w, int h) {
  c->Fill(x, y, w, h, 0x404040);
  c->Fill(x, y, w - 1, h - 1, 0xFFFFFF);
  c->Fill(x + 1, y + 1, w - 2, h - 2, 0xD4D0C8);
  PaintTextLine(c, random, x + w / 4, y, w / 2, h);
}

void PaintIcon(Capture* c, int x, int y, int size, int seed) {
  for (int iy = 0; iy < size; ++iy) {
    for (int ix = 0; ix < size; ++ix) {
      if (x + ix < c->width && y + iy < c->height) {
        c->Put(x + ix, y + iy,
               static_cast<uint32_t>((ix * 255 / size) << 16 | (iy * 255 / size) << 8 |
                                     ((seed * 40) & 0xFF)));
      }
    }
  }
}

// A working desktop: flat wallpaper with icons, a task bar, an editor with
// paragraphs of text, a file browser with a side list and an icon grid, and a
// small dialog. Most tiles are flat; the rest hold window edges and text.
void PaintDesktop(Capture* c, std::mt19937& random) {
  const int w = c->width;
  const int h = c->height;
  c->Fill(0, 0, w, h, 0x3A6EA5);
  for (int i = 0; i < 6; ++i) {
    PaintIcon(c, 12, 12 + i * h / 8, 32, i);
    PaintTextLine(c, random, 8, 46 + i * h / 8, 42, 14);
  }

  // Editor.
  const int ex = w / 10, ey = h / 14, ew = w / 2, eh = h * 2 / 3;
  PaintWindow(c, random, ex, ey, ew, eh);
  for (int b = 0; b < 10; ++b) {
    PaintButton(c, random, ex + 6 + b * 28, ey + 46, 24, 22);
  }
  int line = ey + 80;
  while (line + 18 < ey + eh - 8) {
    const int lines = 2 + static_cast<int>(random() % 6);
    for (int l = 0; l < lines && line + 18 < ey + eh - 8; ++l, line += 18) {
      const int length = (ew - 40) * (40 + static_cast<int>(random() % 61)) / 100;
      PaintTextLine(c, random, ex + 16, line, l + 1 == lines ? length / 2 : length, 18);
    }
    line += 18;
  }

  // File browser.
  const int fx = w / 2, fy = h / 6, fw = w * 2 / 5, fh = h / 2;
  PaintWindow(c, random, fx, fy, fw, fh);
  c->Fill(fx + 1, fy + 43, fw / 4, fh - 44, 0xF0F0F0);
  for (int item = 0; fy + 50 + item * 18 + 18 < fy + fh; ++item) {
    PaintTextLine(c, random, fx + 8, fy + 50 + item * 18, fw / 4 - 20, 18);
  }
  for (int row = 0; fy + 56 + row * 80 + 64 < fy + fh; ++row) {
    for (int col = 0; fx + fw / 4 + 20 + col * 90 + 80 < fx + fw; ++col) {
      const int ix = fx + fw / 4 + 20 + col * 90;
      const int iy = fy + 56 + row * 80;
      PaintIcon(c, ix + 16, iy, 48, row * 5 + col);
      PaintTextLine(c, random, ix, iy + 52, 70, 16);
    }
  }

  // Dialog.
  const int dx = w * 2 / 5, dy = h * 3 / 5, dw = w / 4, dh = h / 5;
  PaintWindow(c, random, dx, dy, dw, dh);
  for (int l = 0; l < 3; ++l) {
    PaintTextLine(c, random, dx + 16, dy + 52 + l * 18, dw - 40, 18);
  }
  PaintButton(c, random, dx + dw - 180, dy + dh - 34, 75, 24);
  PaintButton(c, random, dx + dw - 95, dy + dh - 34, 75, 24);

  // Task bar.
  c->Fill(0, h - 28, w, 28, 0xD4D0C8);
  c->Fill(0, h - 28, w, 1, 0xFFFFFF);
  PaintButton(c, random, 2, h - 25, 60, 22);
  for (int t = 0; t < 3; ++t) {
    PaintButton(c, random, 70 + t * 160, h - 25, 150, 22);
  }
  PaintTextLine(c, random, w - 60, h - 25, 42, 22);
}

// Windows filled with text from top to bottom, lines 14 pixels apart: the
// hardest case for Hextile short of a photograph.
void PaintDenseText(Capture* c, std::mt19937& random) {
  c->Fill(0, 0, c->width, c->height, 0x3A6EA5);
  const int windows = 3 + c->width / 400;
  for (int w = 0; w < windows; ++w) {
    const int ww = c->width / 3 + static_cast<int>(random() % static_cast<uint32_t>(c->width / 3));
    const int wh = c->height / 3 + static_cast<int>(random() % static_cast<uint32_t>(c->height / 3));
    const int wx = static_cast<int>(random() % static_cast<uint32_t>(c->width - ww / 2));
    const int wy = static_cast<int>(random() % static_cast<uint32_t>(c->height - wh / 2));
    PaintWindow(c, random, wx, wy, ww, wh);
    for (int ty = wy + 46; ty + 14 < wy + wh; ty += 14) {
      PaintTextLine(c, random, wx + 8, ty,
                    static_cast<int>(random() % static_cast<uint32_t>(ww - 20)), 14);
    }
  }
}

// Smooth gradients with a little sensor noise.
void PaintPhoto(Capture* c, std::mt19937& random) {
  for (int y = 0; y < c->height; ++y) {
    for (int x = 0; x < c->width; ++x) {
      const double u = static_cast<double>(x) / c->width;
      const double v = static_cast<double>(y) / c->height;
      auto channel = [&](double base) {
        const int noise = static_cast<int>(random() % 9) - 4;
        const int value = static_cast<int>(base) + noise;
        return static_cast<uint32_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      };
      const uint32_t red = channel(128 + 100 * std::sin(3 * u + 2 * v));
      const uint32_t green = channel(128 + 90 * std::cos(2 * u - 4 * v));
      const uint32_t blue = channel(40 + 200 * v * (1 - u));
      c->Put(x, y, red << 16 | green << 8 | blue);
    }
  }
}

void PaintNoise(Capture* c, std::mt19937& random) {
  for (uint8_t& b : c->bits) {
    b = static_cast<uint8_t>(random());
  }
}

}  // namespace

const Capture& CaptureOf(Kind kind, Size size) {
  static std::map<std::string, Capture> cache;
  const std::string key =
      std::string(KindName(kind)) + std::to_string(size.width) + "x" + std::to_string(size.height);
  auto found = cache.find(key);
  if (found != cache.end()) {
    return found->second;
  }
  Capture c;
  c.width = size.width;
  c.height = size.height;
  c.stride = (static_cast<uint32_t>(size.width) * 3 + 3) / 4 * 4;
  c.bits.assign(static_cast<size_t>(c.stride) * size.height, 0);
  std::mt19937 random(2024);
  switch (kind) {
    case Kind::kDesktop:
      PaintDesktop(&c, random);
      break;
    case Kind::kText:
      PaintDenseText(&c, random);
      break;
    case Kind::kPhoto:
      PaintPhoto(&c, random);
      break;
    case Kind::kNoise:
      PaintNoise(&c, random);
      break;
  }
  return cache.emplace(key, std::move(c)).first->second;
}

// The formats viewers ask for most: 5-6-5 and 8-8-8 in 32 bits.
qv::PixelFormat FormatOf(int bitsPerPixel) {
  if (bitsPerPixel == 16) {
    return {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  }
  return {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
}

}  // namespace bench
