// DES and the password check, measured against published DES vectors and
// OpenSSL's DES, never against our own output.
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "auth/challenge.h"
#include "auth/des.h"

namespace qv {
namespace {

using Block = std::array<uint8_t, 8>;
using Challenge = std::array<uint8_t, kChallengeSize>;

Block FromHex(const char* hex) {
  Block b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

uint8_t ReverseBits(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((v >> i) & 1) << (7 - i)));
  return r;
}

// The key bytes our DES must be given to act as standard DES under key.
Block Mirrored(const Block& key) {
  Block m{};
  for (size_t i = 0; i < key.size(); ++i) m[i] = ReverseBits(key[i]);
  return m;
}

Block OurDes(const Block& key, const Block& plain) {
  DesKeySchedule schedule;
  DesSetKey(key.data(), &schedule);
  Block out{};
  DesEncryptBlock(schedule, plain.data(), out.data());
  return out;
}

// Standard DES, independently implemented.
Block OpenSslDes(const Block& standardKey, const Block& plain) {
  DES_cblock key;
  std::memcpy(key, standardKey.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, plain.data(), 8);
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  Block result{};
  std::memcpy(result.data(), out, 8);
  return result;
}

// What a viewer sends for challenge when its password yields keyBytes.
Challenge ViewerResponse(const Block& keyBytes, const Challenge& challenge) {
  Challenge response{};
  for (int half = 0; half < 2; ++half) {
    Block in{};
    std::memcpy(in.data(), challenge.data() + 8 * half, 8);
    const Block out = OpenSslDes(Mirrored(keyBytes), in);
    std::memcpy(response.data() + 8 * half, out.data(), 8);
  }
  return response;
}

Challenge RandomChallenge(std::mt19937& rng) {
  Challenge c{};
  for (auto& b : c) b = static_cast<uint8_t>(rng());
  return c;
}

struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Standard DES vectors: the classic worked example (Grabbe, "The DES Algorithm
// Illustrated"), NIST SP 800-17 (variable
// plaintext, variable key, permutation and substitution-table tests) and
// other widely published ones.
constexpr KnownAnswer kKnownAnswers[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "0080000000000000", "D9031B0271BD5A0A"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
};

TEST(Des, KnownAnswersHoldWithMirroredKeyBytes) {
  for (const KnownAnswer& v : kKnownAnswers) {
    SCOPED_TRACE(v.key + std::string(" / ") + v.plain);
    const Block expected = FromHex(v.cipher);
    // The reference itself must agree, or the row is mistyped.
    EXPECT_EQ(OpenSslDes(FromHex(v.key), FromHex(v.plain)), expected);
    EXPECT_EQ(OurDes(Mirrored(FromHex(v.key)), FromHex(v.plain)), expected);
  }
}

TEST(Des, KeyScheduleHoldsTheRoundKeysGroupedBySBox) {
  // Round keys of 133457799BBCDFF1 from the same worked example:
  //   K1  = 000110 110000 001011 101111 111111 000111 000001 110010
  //   K2  = 011110 011010 111011 011001 110110 111100 100111 100101
  //   K16 = 110010 110011 110110 001011 000011 100001 011111 110101
  // each pair holds the groups of S-boxes 1,3,5,7 then 2,4,6,8, one per byte.
  DesKeySchedule schedule;
  DesSetKey(Mirrored(FromHex("133457799BBCDFF1")).data(), &schedule);
  EXPECT_EQ(schedule.words[0], 0x060B3F01u);
  EXPECT_EQ(schedule.words[1], 0x302F0732u);
  EXPECT_EQ(schedule.words[2], 0x1E3B3627u);
  EXPECT_EQ(schedule.words[3], 0x1A193C25u);
  EXPECT_EQ(schedule.words[30], 0x3236031Fu);
  EXPECT_EQ(schedule.words[31], 0x330B2135u);
}

TEST(Des, MatchesOpenSslOnRandomKeysAndBlocks) {
  std::mt19937 rng(46003);
  for (int i = 0; i < 400; ++i) {
    Block key{};
    Block plain{};
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    const Block expected = OpenSslDes(Mirrored(key), plain);
    ASSERT_EQ(OurDes(key, plain), expected) << "iteration " << i;

    DesKeySchedule schedule;
    DesSetKey(key.data(), &schedule);
    Block inPlace = plain;
    DesEncryptBlock(schedule, inPlace.data(), inPlace.data());
    ASSERT_EQ(inPlace, expected) << "in place, iteration " << i;
  }
}

TEST(Des, MostSignificantBitOfKeyBytesIsIgnored) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    Block key{};
    Block plain{};
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    Block flipped = key;
    flipped[static_cast<size_t>(i % 8)] ^= 0x80;
    EXPECT_EQ(OurDes(flipped, plain), OurDes(key, plain));
  }
}

struct PasswordCase {
  const char* name;
  std::string password;
  Block keyBytes;  // worked out by hand from the password
};

const PasswordCase kPasswordCases[] = {
    {"empty", "", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"short", "abc", {'a', 'b', 'c', 0, 0, 0, 0, 0}},
    {"eight bytes", "abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
    {"longer than eight", "abcdefghXYZ", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
    {"bit 7 set", "\xE1\xE2\xE3", {'a', 'b', 'c', 0, 0, 0, 0, 0}},
    {"all bits set", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}},
    {"stops at the terminator", std::string("ab\0cdefgh", 9), {'a', 'b', 0, 0, 0, 0, 0, 0}},
};

TEST(CheckChallengeResponse, AcceptsTheViewersAnswerForEachPasswordForm) {
  std::mt19937 rng(1998);
  for (const PasswordCase& c : kPasswordCases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 20; ++i) {
      Challenge challenge = RandomChallenge(rng);
      const Challenge expected = ViewerResponse(c.keyBytes, challenge);
      EXPECT_TRUE(CheckChallengeResponse(expected.data(), challenge.data(), c.password.c_str()));
      EXPECT_EQ(challenge, expected) << "the buffer keeps the encrypted challenge";
    }
  }
}

TEST(CheckChallengeResponse, PublishedVectorsThroughTheWholeCheck) {
  // Empty password: key 0000000000000000, plaintext 0 -> 8CA64DE9C1B123A7 in both halves.
  Challenge challenge{};
  Challenge response{};
  const Block zeroKeyAnswer = FromHex("8CA64DE9C1B123A7");
  std::memcpy(response.data(), zeroKeyAnswer.data(), 8);
  std::memcpy(response.data() + 8, zeroKeyAnswer.data(), 8);
  EXPECT_TRUE(CheckChallengeResponse(response.data(), challenge.data(), ""));

  // The worked-example key 133457799BBCDFF1 with each byte mirrored, as text.
  const char password[] = "\xC8\x2C\xEA\x9E\xD9\x3D\xFB\x8F";
  const Block plain = FromHex("0123456789ABCDEF");
  const Block cipher = FromHex("85E813540F0AB405");
  std::memcpy(challenge.data(), plain.data(), 8);
  std::memcpy(challenge.data() + 8, plain.data(), 8);
  std::memcpy(response.data(), cipher.data(), 8);
  std::memcpy(response.data() + 8, cipher.data(), 8);
  EXPECT_TRUE(CheckChallengeResponse(response.data(), challenge.data(), password));
}

TEST(CheckChallengeResponse, RefusesAnySingleWrongByte) {
  std::mt19937 rng(33);
  const Block key = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
  const Challenge original = RandomChallenge(rng);
  const Challenge expected = ViewerResponse(key, original);
  for (int position = 0; position < kChallengeSize; ++position) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(position) + " xor " + std::to_string(flip));
      Challenge wrong = expected;
      wrong[static_cast<size_t>(position)] ^= flip;
      Challenge challenge = original;
      EXPECT_FALSE(CheckChallengeResponse(wrong.data(), challenge.data(), "secret"));
      EXPECT_EQ(challenge, expected);
    }
  }
}

TEST(CheckChallengeResponse, RefusesTheWrongPassword) {
  std::mt19937 rng(34);
  const Challenge original = RandomChallenge(rng);
  const Challenge response = ViewerResponse({'s', 'e', 'c', 'r', 'e', 't', 0, 0}, original);
  for (const char* other : {"", "secreT", "secret1", "secre", "Secret"}) {
    SCOPED_TRACE(other);
    Challenge challenge = original;
    EXPECT_FALSE(CheckChallengeResponse(response.data(), challenge.data(), other));
  }
}

TEST(CheckChallengeResponse, HalvesAreEncryptedIndependently) {
  std::mt19937 rng(35);
  const Block key = {'p', 'w', 0, 0, 0, 0, 0, 0};
  const Challenge base = RandomChallenge(rng);

  // Equal halves give equal answers: no chaining from the first block.
  Challenge repeated = base;
  std::memcpy(repeated.data() + 8, repeated.data(), 8);
  Challenge challenge = repeated;
  const Challenge expected = ViewerResponse(key, repeated);
  ASSERT_TRUE(CheckChallengeResponse(expected.data(), challenge.data(), "pw"));
  EXPECT_EQ(0, std::memcmp(challenge.data(), challenge.data() + 8, 8));

  // Changing one half leaves the other half's answer as it was.
  Challenge changed = base;
  changed[12] ^= 0x5A;
  Challenge first = base;
  Challenge second = changed;
  EXPECT_TRUE(CheckChallengeResponse(ViewerResponse(key, base).data(), first.data(), "pw"));
  EXPECT_TRUE(CheckChallengeResponse(ViewerResponse(key, changed).data(), second.data(), "pw"));
  EXPECT_EQ(0, std::memcmp(first.data(), second.data(), 8));
  EXPECT_NE(0, std::memcmp(first.data() + 8, second.data() + 8, 8));
}

TEST(CheckChallengeResponse, NullPasswordIsRefused) {
  std::mt19937 rng(36);
  const Challenge original = RandomChallenge(rng);
  Challenge challenge = original;
  const Challenge response = ViewerResponse({0, 0, 0, 0, 0, 0, 0, 0}, original);
  EXPECT_FALSE(CheckChallengeResponse(response.data(), challenge.data(), nullptr));
  EXPECT_EQ(challenge, original);
}

}  // namespace
}  // namespace qv
