// The real binary serving a live X display: an Xvfb (or an Xephyr nested in
// one) that each test starts on a display number of its own. What the viewer
// sees is compared with what X's own xwd reads from the same screen; what the
// viewer does is watched by an X client of ours and by xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/x11/x_session.h"

namespace {

using rfbtest::Client;
using rfbtest::Format;
using rfbtest::NumberValue;
using rfbtest::RgbImage;
using rfbtest::ServerProcess;
using rfbtest::TextValue;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Format MakeFormat(uint8_t bpp, uint8_t depth, bool bigEndian, uint16_t rMax, uint16_t gMax,
                  uint16_t bMax, uint8_t rShift, uint8_t gShift, uint8_t bShift) {
  Format f;
  f.bitsPerPixel = bpp;
  f.depth = depth;
  f.bigEndian = bigEndian;
  f.trueColour = true;
  f.redMax = rMax;
  f.greenMax = gMax;
  f.blueMax = bMax;
  f.redShift = rShift;
  f.greenShift = gShift;
  f.blueShift = bShift;
  return f;
}

struct FormatCase {
  const char* name;
  Format format;
};

const FormatCase kFormats[] = {
    {"8-bit 332", MakeFormat(8, 8, false, 7, 7, 3, 0, 3, 6)},
    {"16-bit default 555", MakeFormat(16, 15, false, 31, 31, 31, 1, 6, 11)},
    {"16-bit 565", MakeFormat(16, 16, false, 31, 63, 31, 11, 5, 0)},
    {"32-bit 888", MakeFormat(32, 24, false, 255, 255, 255, 16, 8, 0)},
    {"32-bit 888 big-endian", MakeFormat(32, 24, true, 255, 255, 255, 0, 8, 16)},
};

const Format kTrueColour32 = MakeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);

// Starts the binary on the X display with the given encoding; the update
// interval is short so that tests do not wait on it.
bool StartOn(ServerProcess* server, const std::string& display, int encoding, int freq = 50) {
  server->WriteRegistry({NumberValue("ufreq", freq), TextValue("sname", "Kestrel"),
                         NumberValue("security", 1), NumberValue("encoding", encoding),
                         TextValue("password", "")});
  return server->Start({"--screen", "x11:" + display});
}

bool Connect(const ServerProcess& server, Client* client, rfbtest::ServerInit* init) {
  return client->Connect(rfbtest::ServerAddress(), server.Port()) && client->Handshake("", init);
}

// A clean end: SIGTERM is obeyed with code 0 and no sanitizer said anything.
void ExpectCleanStop(ServerProcess* server) {
  EXPECT_EQ(0, server->Stop());
  const std::string err = server->ReadStderr();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
}

bool HasManyColours(const RgbImage& image) {
  std::vector<bool> seen(1 << 15, false);
  int distinct = 0;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    const int key = (image.rgb[i] >> 3) << 10 | (image.rgb[i + 1] >> 3) << 5 | image.rgb[i + 2] >> 3;
    if (!seen[key]) {
      seen[key] = true;
      ++distinct;
    }
  }
  return distinct > 1000;
}

// An X display of the test's own with a noise picture on its root window,
// and the root window as xwd reads it back.
struct PaintedDisplay {
  xtest::XServer x;
  RgbImage reference;
  std::string dir = ::testing::TempDir();

  bool Start(int width, int height, int depth, const std::vector<std::string>& extra,
             unsigned seed) {
    if (!x.StartXvfb(width, height, depth, extra)) {
      ADD_FAILURE() << x.LastError();
      return false;
    }
    return Paint(seed);
  }

  bool Paint(unsigned seed) {
    std::string error;
    const RgbImage picture = xtest::NoisePicture(x.Width(), x.Height(), seed);
    if (!xtest::PaintRoot(x.Name(), picture, dir, &error) ||
        !xtest::CaptureRoot(x.Name(), &reference, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // The reference is the X server's own view, which at depth 16 is the
    // picture with fewer colours; a blank one would prove nothing.
    EXPECT_TRUE(HasManyColours(reference));
    return true;
  }
};

// ---- pixels ----------------------------------------------------------------

struct DisplayCase {
  const char* name;
  int depth;
  std::vector<std::string> extra;
  bool shared;
};

// Odd sizes: rows of the 24-bit bitmap need filler, rows of the 16-bit X image too.
TEST(X11Pixels, ExactInRawAndHextileAtEveryDepthAndFormat) {
  const DisplayCase cases[] = {
      {"depth 24", 24, {}, true},
      {"depth 16", 16, {}, true},
      {"depth 24 without MIT-SHM", 24, {"-extension", "MIT-SHM"}, false},
  };
  unsigned seed = 11;
  for (const DisplayCase& k : cases) {
    SCOPED_TRACE(k.name);
    PaintedDisplay display;
    ASSERT_TRUE(display.Start(97, 61, k.depth, k.extra, seed++));
    for (int encoding : {0, 5}) {
      SCOPED_TRACE(encoding == 0 ? "Raw" : "Hextile");
      ServerProcess server;
      ASSERT_TRUE(StartOn(&server, display.x.Name(), encoding)) << server.LastError();
      for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        Client c;
        rfbtest::ServerInit init;
        ASSERT_TRUE(Connect(server, &c, &init)) << c.LastError();
        EXPECT_EQ(97, init.width);
        EXPECT_EQ(61, init.height);
        ASSERT_TRUE(c.SetPixelFormat(f.format));
        rfbtest::Update update;
        ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
        ASSERT_EQ(1u, update.rects.size());
        EXPECT_EQ(encoding, update.rects[0].encoding);
        EXPECT_EQ(rfbtest::ExpectedPixels(display.reference, f.format), c.Framebuffer());
      }
      const std::string trace = server.ReadTraceLog();
      EXPECT_EQ(k.shared, trace.find("no shared memory") == std::string::npos) << trace;
      ExpectCleanStop(&server);
    }
  }
}

// The update after a change shows it. One update may already have been
// captured while the picture was being painted, so the second one at the
// latest must show it.
TEST(X11Pixels, ANewPictureArrivesInTheNextUpdates) {
  PaintedDisplay display;
  ASSERT_TRUE(display.Start(160, 120, 24, {}, 1));
  ServerProcess server;
  ASSERT_TRUE(StartOn(&server, display.x.Name(), 5, 200)) << server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &c, &init)) << c.LastError();
  ASSERT_TRUE(c.SetPixelFormat(kTrueColour32));
  rfbtest::Update update;
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(rfbtest::ExpectedPixels(display.reference, kTrueColour32), c.Framebuffer());
  for (unsigned seed : {2u, 3u}) {
    ASSERT_TRUE(display.Paint(seed));
    const std::vector<uint32_t> expected = rfbtest::ExpectedPixels(display.reference, kTrueColour32);
    int updates = 0;
    bool shown = false;
    while (!shown && updates < 2) {
      ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
      ++updates;
      shown = c.Framebuffer() == expected;
    }
    EXPECT_TRUE(shown) << "picture " << seed << " not in the two updates after it was painted";
  }
  ExpectCleanStop(&server);
}

// ---- pointer ---------------------------------------------------------------

// The recorder: a window of ours over the whole screen that logs its events.
bool StartRecorder(xtest::Child* recorder, const std::string& display) {
  if (!recorder->Start({QV_X11_RECORDER, display, "record", "120"})) return false;
  return recorder->WaitForOutput("ready", 10000);
}

bool PointerAt(const std::string& display, int x, int y) {
  const std::string want = "X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n";
  const int64_t deadline = NowMs() + 3000;
  while (NowMs() < deadline) {
    rfbtest::RunResult r = xtest::RunOnDisplay(display, "xdotool", {"getmouselocation", "--shell"});
    if (r.out.compare(0, want.size(), want) == 0) return true;
    SleepMs(20);
  }
  return false;
}

std::vector<std::string> LinesFrom(const std::string& text, size_t from, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text.size() > from ? text.substr(from) : std::string());
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(X11Input, PointerLandsOnThePixelAndButtonsReachAWindow) {
  xtest::XServer x;
  ASSERT_TRUE(x.StartXvfb(1280, 720, 24)) << x.LastError();
  xtest::Child recorder;
  ASSERT_TRUE(StartRecorder(&recorder, x.Name())) << recorder.Output();
  ServerProcess server;
  ASSERT_TRUE(StartOn(&server, x.Name(), 5)) << server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &c, &init)) << c.LastError();
  ASSERT_EQ(1280, init.width);
  ASSERT_TRUE(c.SetPixelFormat(kTrueColour32));

  const int points[][2] = {{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {640, 360},
                           {1, 1}, {1278, 718}, {333, 77}};
  for (const auto& p : points) {
    ASSERT_TRUE(c.PointerEvent(0, static_cast<uint16_t>(p[0]), static_cast<uint16_t>(p[1])));
    EXPECT_TRUE(PointerAt(x.Name(), p[0], p[1])) << "pointer not at " << p[0] << "," << p[1];
  }

  const size_t from = recorder.Output().size();
  // Left click, right click, both held together, and the middle button,
  // which is not passed on.
  const uint8_t masks[] = {1, 0, 4, 0, 1, 5, 4, 0, 2, 0};
  for (uint8_t mask : masks) ASSERT_TRUE(c.PointerEvent(mask, 100, 200));
  const std::vector<std::string> expected = {
      "button press 1 at 100 200 state 0x0",     "button release 1 at 100 200 state 0x100",
      "button press 3 at 100 200 state 0x0",     "button release 3 at 100 200 state 0x400",
      "button press 1 at 100 200 state 0x0",     "button press 3 at 100 200 state 0x100",
      "button release 1 at 100 200 state 0x500", "button release 3 at 100 200 state 0x400",
  };
  ASSERT_TRUE(recorder.WaitForOutput(expected.back(), 5000, from)) << recorder.Output();
  // Anything wrongly sent would have arrived by now, after the last one.
  SleepMs(300);
  EXPECT_EQ(expected, LinesFrom(recorder.Output(), from, "button")) << recorder.Output();
  ExpectCleanStop(&server);
}

}  // namespace
