#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qv {

constexpr uint8_t kEncodingRaw = 0;
constexpr uint8_t kEncodingHextile = 5;
// EncodeRect's result when it produced nothing: out was not written.
constexpr int32_t kNoOutput = -1;

// Chooses the payload encoding of a connection's updates; fixed at accept.
struct Encoder {
  uint8_t encodingType;

  explicit Encoder(uint8_t type) : encodingType(type) {}

  // Encodes a translated frame of width x height pixels of bytesPerPixel bytes.
  // Raw: *out = frame (no copy), returns width * height * bytesPerPixel.
  // Hextile (1, 2 or 4 bytes per pixel): *out = a new block the caller releases
  // with ReleaseEncodedOutput, returns its used length.
  // Anything else, or no memory: returns kNoOutput and leaves *out alone.
  int32_t EncodeRect(const uint8_t* frame, uint8_t** out, int bytesPerPixel, int width,
                     int height) const;
};

// Whether an encoding can carry pixels of this size: Raw any, Hextile 1, 2
// and 4 bytes; no other encoding is made here.
bool EncodingHandles(uint8_t encodingType, int bytesPerPixel);

// The most bytes a width x height rectangle can take in an encoding that
// handles the pixel size (0 otherwise).
uint64_t EncodedSizeLimit(uint8_t encodingType, int bytesPerPixel, int width, int height);

// Releases an output block that EncodeRect made (not the Raw frame itself).
void ReleaseEncodedOutput(uint8_t* block);

// Owner of a block taken with malloc: translated frames and encoded output.
struct FreeBytes {
  void operator()(uint8_t* block) const { std::free(block); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeBytes>;

}  // namespace qv
