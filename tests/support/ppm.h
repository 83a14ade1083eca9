#pragma once
// Binary PPM (P6, maxval 255) pictures for the virtual screen and for the
// pictures a test expects to see.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/rfb_decode.h"

namespace rfbtest {

struct RgbImage {
  int width = 0;
  int height = 0;
  // width x height pixels of red, green, blue bytes, top row first.
  std::vector<uint8_t> rgb;
};

// False (with a one-line reason in *error when given) for a missing file, a
// header other than P6 with maxval 255, or too little pixel data.
bool LoadPpm(const std::string& path, RgbImage* image, std::string* error = nullptr);
bool WritePpm(const std::string& path, const RgbImage& image);

// Noise: every bit of every colour differs from pixel to pixel, so that a
// wrong shift, a wrong byte order or a sheared row cannot go unnoticed. The
// same seed gives the same picture.
RgbImage NoisePicture(int width, int height, unsigned seed);

// The pixel values a viewer of `format` expects for every pixel of the
// picture, row-major.
std::vector<uint32_t> ExpectedPixels(const RgbImage& image, const Format& format);

}  // namespace rfbtest
