// Pointer and key injection, checked through the virtual input device's log.
// Every expected line is written out by hand: flags from the mouse-event flag
// table, virtual keys from the Win32 set and scan codes from the PC set-1 table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/keys.h"
#include "input/pointer.h"
#include "platform/input.h"
#include "platform/posix/host.h"
#include "platform/posix/virtual_input.h"
#include "platform/posix/virtual_screen.h"

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class InputLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = ::testing::TempDir() + "qv_input_" + std::to_string(getpid()) + "_" + name + ".log";
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
    platform::posix::ResetVirtualKeyState();
    platform::posix::SetInputLogLimit(0);
    std::string error;
    ASSERT_TRUE(platform::posix::SetInputLogPath("", &error)) << error;
  }

  void TearDown() override {
    platform::posix::SetInputLogPath("", nullptr);
    platform::posix::SetInputLogLimit(0);
    platform::posix::ResetVirtualKeyState();
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
  }

  void StartLog() {
    std::string error;
    ASSERT_TRUE(platform::posix::SetInputLogPath(path_, &error)) << error;
  }

  Lines Logged() const { return ReadLines(path_); }

  std::string path_;
};

// ---------------------------------------------------------------- pointer

struct PointerCase {
  const char* name;
  uint8_t previousMask;
  uint8_t mask;
  uint16_t x;  // as on the wire; the injection takes it as signed
  uint16_t y;
  uint32_t width;
  uint32_t height;
  uint8_t keptMask;
  Lines events;
};

void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PointerTest : public InputLogTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerTest, InjectsTheListedEvents) {
  const PointerCase& c = GetParam();
  StartLog();
  const uint8_t kept = qv::InjectPointerEvent(c.mask, c.previousMask, static_cast<int16_t>(c.x),
                                              static_cast<int16_t>(c.y), c.width, c.height);
  EXPECT_EQ(kept, c.keptMask);
  EXPECT_EQ(Logged(), c.events);
}

// 240 x 320 scales by 273 and 204; 640 x 480 by 102 and 136.
const PointerCase kPointerCases[] = {
    {"FirstEventWithMaskZero", 0, 0, 120, 160, 240, 320, 0, {"mouse 0x8000 32760 32640"}},
    {"LeftPressed", 0, 1, 120, 160, 240, 320, 1,
     {"mouse 0x8002 32760 32640", "mouse 0x8010 32760 32640"}},
    {"LeftReleased", 1, 0, 120, 160, 240, 320, 0,
     {"mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640"}},
    {"RightPressedAlone", 0, 4, 120, 160, 240, 320, 4,
     {"mouse 0x8004 32760 32640", "mouse 0x800c 32760 32640"}},
    {"RightAddedWhileLeftHeld", 1, 5, 120, 160, 240, 320, 5,
     {"mouse 0x8002 32760 32640", "mouse 0x8008 32760 32640"}},
    {"LeftReleasedWhileRightHeld", 5, 4, 120, 160, 240, 320, 4,
     {"mouse 0x8004 32760 32640", "mouse 0x800c 32760 32640"}},
    {"BothReleased", 5, 0, 120, 160, 240, 320, 0,
     {"mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640"}},
    {"BothUnchangedStillOneEvent", 5, 5, 1, 1, 240, 320, 5, {"mouse 0x8000 273 204"}},
    {"MiddleAlone", 0, 2, 120, 160, 240, 320, 2,
     {"mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640"}},
    {"MiddleHeldAndMoved", 2, 2, 239, 319, 240, 320, 2, {"mouse 0x8000 65247 65076"}},
    {"Bit3Set", 0, 8, 0, 0, 240, 320, 8, {"mouse 0x8004 0 0", "mouse 0x8014 0 0"}},
    {"Bit3Cleared", 8, 0, 0, 0, 240, 320, 0, {"mouse 0x8004 0 0", "mouse 0x8014 0 0"}},
    {"Bit7Alone", 0, 0x80, 0, 0, 240, 320, 0x80, {"mouse 0x8004 0 0", "mouse 0x8014 0 0"}},
    {"Bit3AddedWhileLeftHeld", 1, 9, 0, 0, 240, 320, 9, {"mouse 0x8002 0 0", "mouse 0x8010 0 0"}},
    {"LastPixelOf240x320", 0, 0, 239, 319, 240, 320, 0, {"mouse 0x8000 65247 65076"}},
    {"XMinusOneOn240Wide", 0, 0, 0xFFFF, 0, 240, 320, 0, {"mouse 0x8000 -273 0"}},
    {"YMinusOneOn320High", 0, 0, 0, 0xFFFF, 240, 320, 0, {"mouse 0x8000 0 -204"}},
    {"OnePixelOf640x480", 0, 0, 1, 1, 640, 480, 0, {"mouse 0x8000 102 136"}},
    {"CentreOf640x480", 0, 0, 320, 240, 640, 480, 0, {"mouse 0x8000 32640 32640"}},
    {"LastPixelOf640x480", 0, 0, 639, 479, 640, 480, 0, {"mouse 0x8000 65178 65144"}},
    {"OriginOn640x480WithPress", 0, 1, 0, 0, 640, 480, 1,
     {"mouse 0x8002 0 0", "mouse 0x8010 0 0"}},
    // The extreme products of a one-pixel screen still fit in 32 bits.
    {"MostNegativeOnOnePixel", 0, 0, 0x8000, 0x7FFF, 1, 1, 0,
     {"mouse 0x8000 -2147450880 2147385345"}},
    {"WiderThan65535", 0, 0, 100, 100, 70000, 480, 0, {"mouse 0x8000 0 13600"}},
    {"WidthZeroKeepsPreviousMask", 5, 1, 10, 10, 0, 480, 5, {}},
    {"HeightZeroKeepsPreviousMask", 0, 4, 10, 10, 640, 0, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Masks, PointerTest, ::testing::ValuesIn(kPointerCases),
                         [](const ::testing::TestParamInfo<PointerCase>& info) {
                           return std::string(info.param.name);
                         });

// The caller feeds the returned mask back in, as a connection keeps it.
TEST_F(InputLogTest, PointerMaskCarriesFromEventToEvent) {
  StartLog();
  uint8_t mask = 0;
  const uint8_t masks[] = {0, 1, 1, 0, 2, 2, 8, 0};
  for (uint8_t next : masks) mask = qv::InjectPointerEvent(next, mask, 120, 160, 240, 320);
  EXPECT_EQ(mask, 0);
  const Lines expected = {
      "mouse 0x8000 32760 32640",                              // 0 after 0
      "mouse 0x8002 32760 32640", "mouse 0x8010 32760 32640",  // 1
      "mouse 0x8000 32760 32640",                              // 1 again
      "mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640",  // 0
      "mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640",  // 2
      "mouse 0x8000 32760 32640",                              // 2 again
      "mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640",  // 8
      "mouse 0x8004 32760 32640", "mouse 0x8014 32760 32640",  // 0
  };
  EXPECT_EQ(Logged(), expected);
}

// ---------------------------------------------------------------- keys

const char* const kShiftDown = "key 0x10 0x2a down";
const char* const kShiftUp = "key 0x10 0x2a up";
const char* const kControlDown = "key 0x11 0x1d down";
const char* const kControlUp = "key 0x11 0x1d up";
const char* const kAltDown = "key 0x12 0x38 down";
const char* const kAltUp = "key 0x12 0x38 up";

struct KeyCase {
  const char* name;
  // Local key events made before the log starts: (virtual key, down).
  std::vector<std::pair<uint8_t, bool>> before;
  uint32_t keySymbol;
  bool down;
  Lines events;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyTest : public InputLogTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, InjectsTheListedEvents) {
  const KeyCase& c = GetParam();
  for (const auto& [virtualKey, down] : c.before) {
    platform::KeyboardEvent(virtualKey, 0, down ? 0 : 2, 0);
  }
  StartLog();
  qv::KeyTranslator translator;
  translator.HandleKeyEvent(c.keySymbol, c.down);
  EXPECT_EQ(Logged(), c.events);
}

const std::pair<uint8_t, bool> kHoldCapsLock{0x14, true};
const std::pair<uint8_t, bool> kReleaseCapsLock{0x14, false};

const KeyCase kKeyCases[] = {
    {"LowerAPressed", {}, 0x61, true,
     {kShiftUp, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltUp}},
    {"LowerAReleased", {}, 0x61, false,
     {kShiftUp, kControlUp, kAltUp, "key 0x41 0x1e up", kShiftUp, kControlUp, kAltUp}},
    {"UpperAPressed", {}, 0x41, true,
     {kShiftDown, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltUp}},
    {"UpperAWithCapsLockDown", {kHoldCapsLock}, 0x41, true,
     {kShiftUp, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltUp}},
    {"LowerAWithCapsLockDown", {kHoldCapsLock}, 0x61, true,
     {kShiftDown, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltUp}},
    {"DigitOneWithCapsLockDown", {kHoldCapsLock}, 0x31, true,
     {kShiftDown, kControlUp, kAltUp, "key 0x31 0x02 down", kShiftUp, kControlUp, kAltUp}},
    // Caps lock switched on but no longer held: only the down bit counts.
    {"UpperAWithCapsLockOnButReleased", {kHoldCapsLock, kReleaseCapsLock}, 0x41, true,
     {kShiftDown, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltUp}},
    {"LowerCWithControlHeld", {{0x11, true}}, 0x63, true,
     {kShiftUp, kAltUp, "key 0x43 0x2e down", kShiftUp, kControlDown, kAltUp}},
    {"LowerCWithLeftControlHeld", {{0xA2, true}}, 0x63, true,
     {kShiftUp, kAltUp, "key 0x43 0x2e down", kShiftUp, kControlDown, kAltUp}},
    {"LowerAWithAltHeld", {{0x12, true}}, 0x61, true,
     {kShiftUp, kControlUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltDown}},
    {"LowerAWithShiftHeld", {{0x10, true}}, 0x61, true,
     {kShiftUp, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftDown, kControlUp, kAltUp}},
    {"UpperAWithRightShiftHeld", {{0xA1, true}}, 0x41, true,
     {kShiftDown, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftDown, kControlUp, kAltUp}},
    {"AllThreeHeld", {{0x10, true}, {0x11, true}, {0x12, true}}, 0x78, true,
     {kShiftUp, "key 0x58 0x2d down", kShiftDown, kControlDown, kAltDown}},
    {"Delete127UsesControlAndBackspace", {}, 0x7F, true,
     {kShiftUp, kControlDown, kAltUp, "key 0x08 0x0e down", kShiftUp, kControlUp, kAltUp}},
    {"DoubleQuote", {}, 0x22, true,
     {kShiftDown, kControlUp, kAltUp, "key 0xde 0x28 down", kShiftUp, kControlUp, kAltUp}},
    {"Tilde", {}, 0x7E, true,
     {kShiftDown, kControlUp, kAltUp, "key 0xc0 0x29 down", kShiftUp, kControlUp, kAltUp}},
    {"Underscore", {}, 0x5F, true,
     {kShiftDown, kControlUp, kAltUp, "key 0xbd 0x0c down", kShiftUp, kControlUp, kAltUp}},
    {"Semicolon", {}, 0x3B, true,
     {kShiftUp, kControlUp, kAltUp, "key 0xba 0x27 down", kShiftUp, kControlUp, kAltUp}},
    {"Backslash", {}, 0x5C, true,
     {kShiftUp, kControlUp, kAltUp, "key 0xdc 0x2b down", kShiftUp, kControlUp, kAltUp}},
    // Outside the special table only the low byte counts.
    {"FF67IsLowerG", {}, 0xFF67, true,
     {kShiftUp, kControlUp, kAltUp, "key 0x47 0x22 down", kShiftUp, kControlUp, kAltUp}},
    {"0141IsUpperA", {}, 0x0141, true,
     {kShiftDown, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftUp, kControlUp, kAltUp}},
    {"LatinSmallEAcuteIsDropped", {}, 0x00E9, true, {}},
    {"EuroSignIsDropped", {}, 0x20AC, true, {}},
    {"LowByteBelow32IsDropped", {}, 0x001F, true, {}},
    {"KeypadBeginIsDropped", {}, 0xFF9D, true, {}},
    {"KeypadEqualIsDropped", {}, 0xFFBD, true, {}},
    {"CapsLockPressedIsDropped", {}, 0xFFE5, true, {}},
    {"CapsLockReleasedIsDropped", {}, 0xFFE5, false, {}},
    {"NumLockPressedIsDropped", {}, 0xFF7F, true, {}},
    {"NumLockReleasedIsDropped", {}, 0xFF7F, false, {}},
    {"ScrollLockPressedIsDropped", {}, 0xFF14, true, {}},
    {"ScrollLockReleasedIsDropped", {}, 0xFF14, false, {}},
    // Special keys: one event each, no modifier handling.
    {"ShiftLPressed", {}, 0xFFE1, true, {"key 0xa0 0x2a down"}},
    {"ShiftLReleased", {}, 0xFFE1, false, {"key 0xa0 0x2a up"}},
    {"ShiftRPressed", {}, 0xFFE2, true, {"key 0xa1 0x36 down"}},
    {"ControlRPressed", {}, 0xFFE4, true, {"key 0xa3 0x1d down"}},
    {"AltLPressed", {}, 0xFFE9, true, {"key 0xa4 0x38 down"}},
    {"SpaceFromSpecialTable", {}, 0x0020, true, {"key 0x20 0x39 down"}},
    {"SpaceIgnoresHeldShift", {{0x10, true}}, 0x0020, true, {"key 0x20 0x39 down"}},
    {"KeypadSpace", {}, 0xFF80, true, {"key 0x20 0x39 down"}},
    {"KeypadPageUpFirstEntry", {}, 0xFF9A, true, {"key 0x21 0x49 down"}},
    {"KeypadPageDownFirstEntry", {}, 0xFF9B, false, {"key 0x22 0x51 up"}},
    {"KeypadEnter", {}, 0xFF8D, true, {"key 0x0d 0x1c down"}},
    {"KeypadNine", {}, 0xFFB9, true, {"key 0x69 0x49 down"}},
    {"KeypadDivide", {}, 0xFFAF, true, {"key 0x6f 0x35 down"}},
    {"KeypadF1", {}, 0xFF91, true, {"key 0x70 0x3b down"}},
    {"KeypadHome", {}, 0xFF95, true, {"key 0x24 0x47 down"}},
    {"DeadGraveIsVirtualKey60", {}, 0xFE50, true, {"key 0x60 0x52 down"}},
    {"DeadAcuteIsVirtualKeyB4", {}, 0xFE51, true, {"key 0xb4 0x00 down"}},
    {"DeadTildeIsVirtualKey7E", {}, 0xFE53, true, {"key 0x7e 0x66 down"}},
    {"DeadCircumflexIsVirtualKey5E", {}, 0xFE52, true, {"key 0x5e 0x00 down"}},
    {"BackSpace", {}, 0xFF08, true, {"key 0x08 0x0e down"}},
    {"Tab", {}, 0xFF09, true, {"key 0x09 0x0f down"}},
    {"Clear", {}, 0xFF0B, true, {"key 0x0c 0x4c down"}},
    {"Return", {}, 0xFF0D, false, {"key 0x0d 0x1c up"}},
    {"Pause", {}, 0xFF13, true, {"key 0x13 0x45 down"}},
    {"Escape", {}, 0xFF1B, true, {"key 0x1b 0x01 down"}},
    {"Home", {}, 0xFF50, true, {"key 0x24 0x47 down"}},
    {"Left", {}, 0xFF51, true, {"key 0x25 0x4b down"}},
    {"PageUp", {}, 0xFF55, true, {"key 0x21 0x49 down"}},
    {"Select", {}, 0xFF60, true, {"key 0x29 0x00 down"}},
    {"Print", {}, 0xFF61, true, {"key 0x2c 0x54 down"}},
    {"Execute", {}, 0xFF62, true, {"key 0x2b 0x00 down"}},
    {"Insert", {}, 0xFF63, true, {"key 0x2d 0x52 down"}},
    {"Help", {}, 0xFF6A, true, {"key 0x2f 0x00 down"}},
    {"Delete", {}, 0xFFFF, true, {"key 0x2e 0x53 down"}},
    {"F1", {}, 0xFFBE, true, {"key 0x70 0x3b down"}},
    {"F12", {}, 0xFFC9, true, {"key 0x7b 0x58 down"}},
    {"F24", {}, 0xFFD5, true, {"key 0x87 0x76 down"}},
};

INSTANTIATE_TEST_SUITE_P(Symbols, KeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

// A left shift that the viewer holds is released for a lower-case letter and
// pressed again after it; once the viewer lets go, no shift may stay down.
TEST_F(InputLogTest, ViewerShiftAroundALetterLeavesNoKeyStuck) {
  StartLog();
  qv::KeyTranslator translator;
  translator.HandleKeyEvent(0xFFE1, true);
  EXPECT_NE(platform::GetKeyState(0x10) & 0x8000, 0);
  translator.HandleKeyEvent(0x61, true);
  translator.HandleKeyEvent(0x61, false);
  EXPECT_NE(platform::GetKeyState(0x10) & 0x8000, 0);
  translator.HandleKeyEvent(0xFFE1, false);
  EXPECT_EQ(platform::GetKeyState(0x10) & 0x8000, 0);
  EXPECT_EQ(platform::GetKeyState(0xA0) & 0x8000, 0);
  const Lines expected = {
      "key 0xa0 0x2a down",
      kShiftUp, kControlUp, kAltUp, "key 0x41 0x1e down", kShiftDown, kControlUp, kAltUp,
      kShiftUp, kControlUp, kAltUp, "key 0x41 0x1e up", kShiftDown, kControlUp, kAltUp,
      "key 0xa0 0x2a up",
  };
  EXPECT_EQ(Logged(), expected);
}

TEST(CharKeyLookup, CoversExactly32To127) {
  uint16_t entry = 0xBEEF;
  EXPECT_FALSE(qv::LookupCharKey(0, &entry));
  EXPECT_FALSE(qv::LookupCharKey(31, &entry));
  EXPECT_FALSE(qv::LookupCharKey(128, &entry));
  EXPECT_FALSE(qv::LookupCharKey(255, &entry));
  EXPECT_EQ(entry, 0xBEEF);

  const std::pair<uint8_t, uint16_t> rows[] = {
      {' ', 0x0020}, {'!', 0x0131}, {'\'', 0x00DE}, {'0', 0x0030}, {'9', 0x0039},
      {'@', 0x0132}, {'A', 0x0141}, {'Z', 0x015A}, {'^', 0x0136}, {'`', 0x00C0},
      {'a', 0x0041}, {'z', 0x005A}, {'{', 0x01DB}, {'~', 0x01C0}, {127, 0x0208},
  };
  for (const auto& [code, word] : rows) {
    ASSERT_TRUE(qv::LookupCharKey(code, &entry)) << int(code);
    EXPECT_EQ(entry, word) << int(code);
  }
}

// The character table and the virtual keyboard's US layout are written apart;
// every printable character must survive the trip through both.
TEST(CharKeyLookup, EveryPrintableCharacterTypesItself) {
  for (int code = 32; code <= 126; ++code) {
    uint16_t entry = 0;
    ASSERT_TRUE(qv::LookupCharKey(static_cast<uint8_t>(code), &entry));
    EXPECT_EQ(entry >> 8 & ~1, 0) << "only shift is ever needed, code " << code;
    const char16_t typed = platform::posix::UsLayoutCharacter(static_cast<uint8_t>(entry & 0xFF),
                                                              (entry & 0x100) != 0, false);
    EXPECT_EQ(typed, static_cast<char16_t>(code)) << "code " << code;
  }
}

// ---------------------------------------------------------------- virtual device

TEST_F(InputLogTest, LogLinesHaveTheDocumentedForm) {
  StartLog();
  platform::MouseEvent(0x8002, 32760, 32640, 0, 0);
  platform::MouseEvent(0x8000, -273, -204, 0, 0);
  platform::KeyboardEvent(0x41, 0x1e, 0, 0);
  platform::KeyboardEvent(0x41, 0x1e, 2, 0);
  platform::KeyboardEvent(0xa3, 0x1d, 3, 0);  // extended and up
  platform::KeyboardEvent(0x05, 0x00, 0, 0);
  const Lines expected = {
      "mouse 0x8002 32760 32640", "mouse 0x8000 -273 -204", "key 0x41 0x1e down",
      "key 0x41 0x1e up",         "key 0xa3 0x1d up",       "key 0x05 0x00 down",
  };
  EXPECT_EQ(Logged(), expected);
}

TEST_F(InputLogTest, LogAppendsToAnExistingFileForItsOwnerOnly) {
  {
    std::ofstream out(path_);
    out << "earlier line\n";
  }
  StartLog();
  platform::MouseEvent(0x8000, 1, 2, 0, 0);
  EXPECT_EQ(Logged(), (Lines{"earlier line", "mouse 0x8000 1 2"}));

  std::remove(path_.c_str());
  StartLog();
  platform::MouseEvent(0x8000, 3, 4, 0, 0);
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InputLogTest, EmptyPathStopsTheLog) {
  StartLog();
  platform::MouseEvent(0x8000, 1, 1, 0, 0);
  std::string error;
  ASSERT_TRUE(platform::posix::SetInputLogPath("", &error));
  platform::MouseEvent(0x8000, 2, 2, 0, 0);
  platform::KeyboardEvent(0x41, 0x1e, 0, 0);
  EXPECT_EQ(Logged(), (Lines{"mouse 0x8000 1 1"}));
}

TEST_F(InputLogTest, UnopenablePathIsAClearErrorAndKeepsTheOldLog) {
  StartLog();
  const std::string bad = ::testing::TempDir() + "qv_no_such_directory/input.log";
  std::string error;
  EXPECT_FALSE(platform::posix::SetInputLogPath(bad, &error));
  EXPECT_NE(error.find(bad), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  platform::MouseEvent(0x8000, 5, 6, 0, 0);
  EXPECT_EQ(Logged(), (Lines{"mouse 0x8000 5 6"}));
}

// Each line below is 25 bytes; a limit of 100 holds four of them.
TEST_F(InputLogTest, LogRotatesAtItsLimitKeepingOneOldFile) {
  platform::posix::SetInputLogLimit(100);
  StartLog();
  for (int i = 0; i < 4; ++i) platform::MouseEvent(0x8000, 10000 + i, 20000, 0, 0);
  EXPECT_EQ(Logged().size(), 4u);
  EXPECT_TRUE(ReadLines(path_ + ".1").empty());

  platform::MouseEvent(0x8000, 10004, 20000, 0, 0);
  EXPECT_EQ(Logged(), (Lines{"mouse 0x8000 10004 20000"}));
  EXPECT_EQ(ReadLines(path_ + ".1"),
            (Lines{"mouse 0x8000 10000 20000", "mouse 0x8000 10001 20000",
                   "mouse 0x8000 10002 20000", "mouse 0x8000 10003 20000"}));

  for (int i = 5; i < 9; ++i) platform::MouseEvent(0x8000, 10000 + i, 20000, 0, 0);
  EXPECT_EQ(Logged(), (Lines{"mouse 0x8000 10008 20000"}));
  EXPECT_EQ(ReadLines(path_ + ".1").front(), "mouse 0x8000 10004 20000");
  EXPECT_EQ(ReadLines(path_ + ".1").size(), 4u);
}

// Several connections inject at once: no line may be torn or lost.
TEST_F(InputLogTest, ConcurrentEventsEachLogOneWholeLine) {
  StartLog();
  constexpr int kThreads = 4;
  constexpr int kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        platform::MouseEvent(0x8000, t, i, 0, 0);
        platform::KeyboardEvent(static_cast<uint8_t>(0x41 + t), 0x00, (i & 1) ? 2 : 0, 0);
        platform::GetKeyState(0x41 + t);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> seen;
  int keyLines = 0;
  for (const std::string& line : Logged()) {
    if (line.rfind("key ", 0) == 0) {
      ++keyLines;
      continue;
    }
    EXPECT_TRUE(seen.insert(line).second) << "duplicate " << line;
  }
  EXPECT_EQ(keyLines, kThreads * kEvents);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEvents; ++i) {
      const std::string line = "mouse 0x8000 " + std::to_string(t) + " " + std::to_string(i);
      EXPECT_EQ(seen.count(line), 1u) << line;
    }
  }
}

TEST_F(InputLogTest, KeyStateFollowsInjectedEvents) {
  EXPECT_EQ(platform::GetKeyState(0x41), 0);
  platform::KeyboardEvent(0x41, 0x1e, 0, 0);
  EXPECT_EQ(platform::GetKeyState(0x41), 0x8001);  // down, and toggled by the press
  platform::KeyboardEvent(0x41, 0x1e, 0, 0);        // a repeat toggles nothing
  EXPECT_EQ(platform::GetKeyState(0x41), 0x8001);
  platform::KeyboardEvent(0x41, 0x1e, 2, 0);
  EXPECT_EQ(platform::GetKeyState(0x41), 0x0001);
  platform::KeyboardEvent(0x41, 0x1e, 0, 0);
  EXPECT_EQ(platform::GetKeyState(0x41), 0x8000);
  platform::KeyboardEvent(0x41, 0x1e, 2, 0);
  EXPECT_EQ(platform::GetKeyState(0x41), 0);

  EXPECT_EQ(platform::GetKeyState(-1), 0);
  EXPECT_EQ(platform::GetKeyState(256), 0);

  platform::KeyboardEvent(0x14, 0x3a, 0, 0);
  platform::posix::ResetVirtualKeyState();
  EXPECT_EQ(platform::GetKeyState(0x14), 0);
}

struct SidedCase {
  uint8_t generic;
  uint8_t left;
  uint8_t right;
};

TEST_F(InputLogTest, GenericModifiersAreDownWhileEitherSideIs) {
  const SidedCase cases[] = {{0x10, 0xA0, 0xA1}, {0x11, 0xA2, 0xA3}, {0x12, 0xA4, 0xA5}};
  for (const SidedCase& c : cases) {
    SCOPED_TRACE(int(c.generic));
    for (uint8_t side : {c.left, c.right}) {
      platform::KeyboardEvent(side, 0, 0, 0);
      EXPECT_NE(platform::GetKeyState(c.generic) & 0x8000, 0);
      platform::KeyboardEvent(side, 0, 2, 0);
      EXPECT_EQ(platform::GetKeyState(c.generic) & 0x8000, 0);
    }
    // Both sides down: letting go of one leaves the generic key down.
    platform::KeyboardEvent(c.left, 0, 0, 0);
    platform::KeyboardEvent(c.right, 0, 0, 0);
    platform::KeyboardEvent(c.left, 0, 2, 0);
    EXPECT_NE(platform::GetKeyState(c.generic) & 0x8000, 0);
    platform::KeyboardEvent(c.right, 0, 2, 0);
    EXPECT_EQ(platform::GetKeyState(c.generic) & 0x8000, 0);

    // The generic key itself acts as its left form.
    platform::KeyboardEvent(c.generic, 0, 0, 0);
    EXPECT_NE(platform::GetKeyState(c.generic) & 0x8000, 0);
    EXPECT_NE(platform::GetKeyState(c.left) & 0x8000, 0);
    EXPECT_EQ(platform::GetKeyState(c.right) & 0x8000, 0);
    platform::KeyboardEvent(c.generic, 0, 2, 0);
    EXPECT_EQ(platform::GetKeyState(c.generic) & 0x8000, 0);
    EXPECT_EQ(platform::GetKeyState(c.left) & 0x8000, 0);
  }
}

std::u16string TypedOnCard() {
  const platform::posix::TestCardView view = platform::posix::CaptureTestCardView(640, 480);
  return std::u16string(view.typed, view.typed + view.typedCount);
}

// The card keeps the last characters typed; compare what a step added.
TEST_F(InputLogTest, TypedCharactersReachTheTestCard) {
  qv::KeyTranslator translator;
  auto type = [&translator](uint32_t keySymbol) {
    translator.HandleKeyEvent(keySymbol, true);
    translator.HandleKeyEvent(keySymbol, false);
  };
  type('-');  // a marker, so the checks below never depend on older text
  type('H');
  type('i');
  type('!');
  type(' ');
  type('~');
  std::u16string typed = TypedOnCard();
  ASSERT_GE(typed.size(), 6u);
  EXPECT_EQ(typed.substr(typed.size() - 6), u"-Hi! ~");

  // With control held the key makes a shortcut, and special keys type nothing.
  platform::KeyboardEvent(0x11, 0x1d, 0, 0);
  type('c');
  platform::KeyboardEvent(0x11, 0x1d, 2, 0);
  type(0xFF0D);
  type(0xFFE1);
  EXPECT_EQ(TypedOnCard(), typed);

  // Caps lock switched on locally makes letters capitals, and only letters.
  platform::KeyboardEvent(0x14, 0x3a, 0, 0);
  platform::KeyboardEvent(0x14, 0x3a, 2, 0);
  type('q');
  type('1');
  typed = TypedOnCard();
  EXPECT_EQ(typed.substr(typed.size() - 2), u"Q1");
}

TEST_F(InputLogTest, PointerButtonsReachTheTestCard) {
  qv::InjectPointerEvent(1, 0, 320, 240, 640, 480);
  platform::posix::TestCardView view = platform::posix::CaptureTestCardView(640, 480);
  EXPECT_TRUE(view.pointerSeen);
  EXPECT_TRUE(view.leftDown);
  EXPECT_FALSE(view.rightDown);
  qv::InjectPointerEvent(4, 1, 320, 240, 640, 480);
  view = platform::posix::CaptureTestCardView(640, 480);
  EXPECT_FALSE(view.leftDown);
  EXPECT_TRUE(view.rightDown);
  qv::InjectPointerEvent(0, 4, 320, 240, 640, 480);
  view = platform::posix::CaptureTestCardView(640, 480);
  EXPECT_FALSE(view.leftDown);
  EXPECT_FALSE(view.rightDown);
}

TEST(VirtualKeyToScanCode, GivesPcSet1Codes) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38},
      {0x13, 0x45}, {0x14, 0x3A}, {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51},
      {0x23, 0x4F}, {0x24, 0x47}, {0x25, 0x4B}, {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50},
      {0x2D, 0x52}, {0x2E, 0x53}, {'0', 0x0B}, {'1', 0x02}, {'5', 0x06}, {'9', 0x0A},
      {'A', 0x1E}, {'B', 0x30}, {'E', 0x12}, {'L', 0x26}, {'M', 0x32}, {'P', 0x19},
      {'Q', 0x10}, {'S', 0x1F}, {'Y', 0x15}, {'Z', 0x2C}, {0x60, 0x52}, {0x61, 0x4F},
      {0x65, 0x4C}, {0x69, 0x49}, {0x6A, 0x37}, {0x6B, 0x4E}, {0x6D, 0x4A}, {0x6E, 0x53},
      {0x6F, 0x35}, {0x70, 0x3B}, {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58}, {0x7C, 0x64},
      {0x86, 0x6E}, {0x87, 0x76}, {0x90, 0x45}, {0x91, 0x46}, {0xA0, 0x2A}, {0xA1, 0x36},
      {0xA2, 0x1D}, {0xA3, 0x1D}, {0xA4, 0x38}, {0xA5, 0x38}, {0xBA, 0x27}, {0xBB, 0x0D},
      {0xBC, 0x33}, {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xDB, 0x1A},
      {0xDC, 0x2B}, {0xDD, 0x1B}, {0xDE, 0x28},
      // No scan code: mouse buttons, unassigned and reserved codes, out of range.
      {0x00, 0}, {0x01, 0}, {0x5E, 0}, {0xB4, 0}, {0xFF, 0}, {0x100, 0}, {0xFFFFFFFF, 0},
  };
  for (const auto& [virtualKey, scanCode] : rows) {
    EXPECT_EQ(platform::VirtualKeyToScanCode(virtualKey), scanCode) << std::hex << virtualKey;
  }
}

TEST(UsLayoutCharacter, ShiftCapsLockAndKeypad) {
  using platform::posix::UsLayoutCharacter;
  EXPECT_EQ(UsLayoutCharacter(0x41, false, false), u'a');
  EXPECT_EQ(UsLayoutCharacter(0x41, true, false), u'A');
  EXPECT_EQ(UsLayoutCharacter(0x41, false, true), u'A');
  EXPECT_EQ(UsLayoutCharacter(0x41, true, true), u'a');
  EXPECT_EQ(UsLayoutCharacter(0x31, false, true), u'1');
  EXPECT_EQ(UsLayoutCharacter(0x31, true, false), u'!');
  EXPECT_EQ(UsLayoutCharacter(0x60, false, false), u'0');
  EXPECT_EQ(UsLayoutCharacter(0x60, true, false), 0);
  EXPECT_EQ(UsLayoutCharacter(0x6A, true, false), u'*');
  EXPECT_EQ(UsLayoutCharacter(0x6E, false, false), u'.');
  EXPECT_EQ(UsLayoutCharacter(0x08, false, false), 0);
  EXPECT_EQ(UsLayoutCharacter(0x0D, false, false), 0);
  EXPECT_EQ(UsLayoutCharacter(0xA0, true, false), 0);
  EXPECT_EQ(UsLayoutCharacter(0x70, false, false), 0);
}

}  // namespace
