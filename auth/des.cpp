#include "auth/des.h"

#include <array>

namespace qv {
namespace {

// Permuted choice 1, zero-based key bit numbers.
constexpr uint8_t kPc1[56] = {
    56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17,  //
    9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35,  //
    62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21,  //
    13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3,
};

// Left rotation of each 28-bit half, accumulated over the iterations so far.
constexpr uint8_t kTotalRotation[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Permuted choice 2, zero-based positions in the 56 rotated bits.
constexpr uint8_t kPc2[48] = {
    13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,   //
    22, 18, 11, 3,  25, 7,  15, 6,  26, 19, 12, 1,   //
    40, 51, 30, 36, 46, 54, 29, 39, 50, 44, 32, 47,  //
    43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31,
};

constexpr uint8_t kSBox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Permutation P, one-based, bit 1 being the most significant of the word.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr bool TablesAreWellFormed() {
  for (const auto& box : kSBox) {
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1u << v;
      if (seen != 0xFFFFu) return false;
    }
  }
  uint64_t seen = 0;
  for (uint8_t p : kP) seen |= uint64_t{1} << (p - 1);
  if (seen != 0xFFFFFFFFu) return false;
  seen = 0;
  for (uint8_t p : kPc2) {
    if (p >= 56 || (seen & (uint64_t{1} << p))) return false;
    seen |= uint64_t{1} << p;
  }
  seen = 0;
  for (uint8_t b : kPc1) seen |= uint64_t{1} << b;
  return seen == 0x7F7F7F7F7F7F7F7Full;
}
static_assert(TablesAreWellFormed(), "a DES table is mistyped");

constexpr uint32_t RotateLeft(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
constexpr uint32_t RotateRight(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// The S-box lookup, permutation P and the one-bit rotation the round words
// carry, folded into one table per S-box so a round is eight loads.
using SpTables = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTables MakeSpTables() {
  SpTables sp{};
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int column = (v >> 1) & 15;
      const uint32_t unpermuted = uint32_t{kSBox[box][row][column]} << (28 - 4 * box);
      uint32_t permuted = 0;
      for (int bit = 0; bit < 32; ++bit) {
        if (unpermuted & (0x80000000u >> (kP[bit] - 1))) permuted |= 0x80000000u >> bit;
      }
      sp[box][v] = RotateLeft(permuted, 1);
    }
  }
  return sp;
}

constexpr SpTables kSp = MakeSpTables();

inline void Exchange(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
  const uint32_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

inline uint32_t RoundFunction(uint32_t word, const uint32_t* keys) {
  const uint32_t odd = RotateRight(word, 4) ^ keys[0];
  const uint32_t even = word ^ keys[1];
  return kSp[0][(odd >> 24) & 0x3F] | kSp[2][(odd >> 16) & 0x3F] | kSp[4][(odd >> 8) & 0x3F] | kSp[6][odd & 0x3F] |
         kSp[1][(even >> 24) & 0x3F] | kSp[3][(even >> 16) & 0x3F] | kSp[5][(even >> 8) & 0x3F] |
         kSp[7][even & 0x3F];
}

uint32_t ReadWord(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteWord(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void DesSetKey(const uint8_t key[8], DesKeySchedule* schedule) {
  // The 56 chosen bits, first pick in bit 55: C in the upper 28 bits, D below.
  // Key bits are counted from the least significant end of each byte, which
  // is how RFB viewers feed a password to DES.
  uint64_t chosen = 0;
  for (uint8_t b : kPc1) chosen = (chosen << 1) | ((key[b >> 3] >> (b & 7)) & 1u);
  const uint32_t c = static_cast<uint32_t>(chosen >> 28);
  const uint32_t d = static_cast<uint32_t>(chosen & 0xFFFFFFF);

  for (int i = 0; i < 16; ++i) {
    const int r = kTotalRotation[i];
    const uint32_t ci = ((c << r) | (c >> (28 - r))) & 0xFFFFFFF;
    const uint32_t di = ((d << r) | (d >> (28 - r))) & 0xFFFFFFF;
    const uint64_t rotated = (uint64_t{ci} << 28) | di;

    uint32_t groups[8] = {};
    for (int k = 0; k < 48; ++k) {
      groups[k / 6] = (groups[k / 6] << 1) | static_cast<uint32_t>((rotated >> (55 - kPc2[k])) & 1u);
    }
    schedule->words[2 * i] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
    schedule->words[2 * i + 1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
  }
}

void DesEncryptBlock(const DesKeySchedule& schedule, const uint8_t input[8], uint8_t output[8]) {
  uint32_t left = ReadWord(input);
  uint32_t right = ReadWord(input + 4);

  Exchange(left, right, 4, 0x0F0F0F0F);
  Exchange(left, right, 16, 0x0000FFFF);
  Exchange(right, left, 2, 0x33333333);
  Exchange(right, left, 8, 0x00FF00FF);
  right = RotateLeft(right, 1);
  Exchange(left, right, 0, 0xAAAAAAAA);
  left = RotateLeft(left, 1);

  const uint32_t* keys = schedule.words;
  for (int pair = 0; pair < 8; ++pair, keys += 4) {
    left ^= RoundFunction(right, keys);
    right ^= RoundFunction(left, keys + 2);
  }

  right = RotateRight(right, 1);
  Exchange(left, right, 0, 0xAAAAAAAA);
  left = RotateRight(left, 1);
  Exchange(left, right, 8, 0x00FF00FF);
  Exchange(left, right, 2, 0x33333333);
  Exchange(right, left, 16, 0x0000FFFF);
  Exchange(right, left, 4, 0x0F0F0F0F);

  WriteWord(right, output);
  WriteWord(left, output + 4);
}

}  // namespace qv
