#include "tests/support/ppm.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <random>

namespace rfbtest {

namespace {

bool SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Reads one header number, skipping white space and comments; false when
// there is none.
bool ReadHeaderNumber(const std::vector<uint8_t>& data, size_t* pos, long* value) {
  while (*pos < data.size()) {
    if (data[*pos] == '#') {
      while (*pos < data.size() && data[*pos] != '\n') ++*pos;
    } else if (std::isspace(data[*pos])) {
      ++*pos;
    } else {
      break;
    }
  }
  if (*pos >= data.size() || !std::isdigit(data[*pos])) return false;
  long v = 0;
  while (*pos < data.size() && std::isdigit(data[*pos])) {
    v = v * 10 + (data[*pos] - '0');
    if (v > 1000000) return false;
    ++*pos;
  }
  *value = v;
  return true;
}

}  // namespace

bool LoadPpm(const std::string& path, RgbImage* image, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SetError(error, "cannot open " + path);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (data.size() < 2 || data[0] != 'P' || data[1] != '6') {
    return SetError(error, path + " is not a binary PPM (P6)");
  }
  size_t pos = 2;
  long width = 0, height = 0, maxval = 0;
  if (!ReadHeaderNumber(data, &pos, &width) || !ReadHeaderNumber(data, &pos, &height) ||
      !ReadHeaderNumber(data, &pos, &maxval)) {
    return SetError(error, path + " has a malformed PPM header");
  }
  if (maxval != 255) return SetError(error, path + " has maxval " + std::to_string(maxval));
  if (width < 1 || height < 1) return SetError(error, path + " has an empty picture");
  // Exactly one white-space byte separates the header from the pixels.
  if (pos >= data.size() || !std::isspace(data[pos])) {
    return SetError(error, path + " has a malformed PPM header");
  }
  ++pos;
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  if (data.size() - pos < size) return SetError(error, path + " ends before its pixels do");
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->rgb.assign(data.begin() + static_cast<ptrdiff_t>(pos),
                    data.begin() + static_cast<ptrdiff_t>(pos + size));
  return true;
}

bool WritePpm(const std::string& path, const RgbImage& image) {
  const size_t size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
  if (image.width < 1 || image.height < 1 || image.rgb.size() != size) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.rgb.data()), static_cast<std::streamsize>(size));
  out.flush();
  return static_cast<bool>(out);
}

RgbImage NoisePicture(int width, int height, unsigned seed) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(seed);
  for (auto& byte : image.rgb) byte = static_cast<uint8_t>(random());
  return image;
}

std::vector<uint32_t> ExpectedPixels(const RgbImage& image, const Format& format) {
  const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  std::vector<uint32_t> pixels(count);
  for (size_t i = 0; i < count && 3 * i + 2 < image.rgb.size(); ++i) {
    pixels[i] = ExpectedPixelValue(format, image.rgb[3 * i], image.rgb[3 * i + 1],
                                   image.rgb[3 * i + 2]);
  }
  return pixels;
}

}  // namespace rfbtest
