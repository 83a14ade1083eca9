// The real binary serving a live X display: an Xvfb (or an Xephyr nested in
// one) that each test starts on a display number of its own. What the viewer
// sees is compared with what X's own xwd reads from the same screen; what the
// viewer does is watched by an X client of ours and by xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

constexpr auto MakeFormat = rfbtest::TrueColourFormat;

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

// The shared memory segments of the server's process, gone once it has
// ended and the X server has let go of them too (bounded wait).
bool SegmentsGone(int pid) {
  const int64_t deadline = NowMs() + 3000;
  while (!xtest::SegmentsCreatedBy(pid).empty()) {
    if (NowMs() >= deadline) return false;
    SleepMs(20);
  }
  return true;
}

// A clean end: SIGTERM is obeyed with code 0, nothing was said on standard
// error, and no shared memory segment of ours is left.
void ExpectCleanStop(ServerProcess* server) {
  EXPECT_EQ(0, server->Stop());
  // Nothing on standard error: no sanitizer report, no complaint from Xlib.
  EXPECT_EQ("", server->ReadStderr());
  EXPECT_TRUE(SegmentsGone(server->Pid()));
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
    const RgbImage picture = rfbtest::NoisePicture(x.Width(), x.Height(), seed);
    if (!xtest::PaintRoot(x.Name(), picture, &error) ||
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

// Reads one pushed update and asks for the next, as real viewers do: a
// viewer that says nothing for 5 seconds is taken for gone.
bool ReadUpdate(Client* c) {
  rfbtest::Update update;
  return c->ReadFramebufferUpdate(&update) &&
         c->FramebufferUpdateRequest(true, 0, 0, static_cast<uint16_t>(c->Width()),
                                     static_cast<uint16_t>(c->Height()));
}

// A new picture on the screen reaches the viewer with the next updates and
// stays. Updates pushed while it was being painted may still be on their way
// ahead of it, so it is looked for in the updates of the next seconds.
TEST(X11Pixels, ANewPictureArrivesInTheNextUpdates) {
  PaintedDisplay display;
  ASSERT_TRUE(display.Start(160, 120, 24, {}, 1));
  ServerProcess server;
  ASSERT_TRUE(StartOn(&server, display.x.Name(), 5, 300)) << server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &c, &init)) << c.LastError();
  ASSERT_TRUE(c.SetPixelFormat(kTrueColour32));
  ASSERT_TRUE(ReadUpdate(&c)) << c.LastError();
  EXPECT_EQ(rfbtest::ExpectedPixels(display.reference, kTrueColour32), c.Framebuffer());
  for (unsigned seed : {2u, 3u}) {
    ASSERT_TRUE(display.Paint(seed));
    const std::vector<uint32_t> expected = rfbtest::ExpectedPixels(display.reference, kTrueColour32);
    bool shown = false;
    const int64_t deadline = NowMs() + 15000;
    while (!shown && NowMs() < deadline) {
      ASSERT_TRUE(ReadUpdate(&c)) << c.LastError();
      shown = c.Framebuffer() == expected;
    }
    EXPECT_TRUE(shown) << "picture " << seed << " never arrived";
    ASSERT_TRUE(ReadUpdate(&c)) << c.LastError();
    EXPECT_EQ(expected, c.Framebuffer()) << "picture " << seed << " did not stay";
  }
  ExpectCleanStop(&server);
}

// A second viewer that watches the whole time on a thread of its own: its
// updates capture the screen on its connection's update thread while another
// viewer's reader thread injects input.
struct Watcher {
  Client client;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> updates{0};

  bool Start(const ServerProcess& server) {
    rfbtest::ServerInit init;
    if (!Connect(server, &client, &init) || !client.SetPixelFormat(kTrueColour32)) return false;
    thread = std::thread([this] {
      while (!stop.load() && ReadUpdate(&client)) ++updates;
    });
    return true;
  }

  // Stops watching; it must have seen updates meanwhile (a sanitizer build
  // makes few of them).
  void Finish() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    EXPECT_GE(updates.load(), 2);
  }

  ~Watcher() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

// ---- pointer ---------------------------------------------------------------

// The recorder: a window of ours over the whole screen that logs its events.
bool StartRecorder(rfbtest::ChildProcess* recorder, const std::string& display) {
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
  ASSERT_TRUE(x.StartXvfb(640, 360, 24)) << x.LastError();
  rfbtest::ChildProcess recorder;
  ASSERT_TRUE(StartRecorder(&recorder, x.Name())) << recorder.Output();
  ServerProcess server;
  ASSERT_TRUE(StartOn(&server, x.Name(), 5)) << server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &c, &init)) << c.LastError();
  ASSERT_EQ(640, init.width);
  Watcher watcher;
  ASSERT_TRUE(watcher.Start(server)) << watcher.client.LastError();

  const int points[][2] = {{0, 0}, {639, 0}, {0, 359}, {639, 359}, {320, 180},
                           {1, 1}, {638, 358}, {333, 77}};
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
  watcher.Finish();
  ExpectCleanStop(&server);
}

}  // namespace

namespace {

struct KeyStep {
  bool down;
  uint32_t keysym;
};

// The key lines that the recorder logged for steps. A left click after them
// marks the end: X delivers the events of one connection in order.
std::vector<std::string> SendKeys(Client* c, rfbtest::ChildProcess* recorder,
                                  const std::vector<KeyStep>& steps) {
  const size_t from = recorder->Output().size();
  for (const KeyStep& s : steps) EXPECT_TRUE(c->KeyEvent(s.down, s.keysym));
  EXPECT_TRUE(c->PointerEvent(1, 5, 5));
  EXPECT_TRUE(c->PointerEvent(0, 5, 5));
  EXPECT_TRUE(recorder->WaitForOutput("button release 1", 5000, from)) << recorder->Output();
  return LinesFrom(recorder->Output(), from, "key");
}

// Keysyms that only move or hold a modifier.
bool IsModifier(uint32_t keysym) {
  return (keysym >= 0xFFE1 && keysym <= 0xFFEE) || keysym == 0xFE03;
}

struct KeyLine {
  bool press;
  uint32_t keysym;
  unsigned state;
};

std::vector<KeyLine> ParseKeyLines(const std::vector<std::string>& lines) {
  std::vector<KeyLine> parsed;
  for (const std::string& line : lines) {
    char kind[16] = {};
    unsigned long keysym = 0;
    unsigned keycode = 0;
    unsigned state = 0;
    if (std::sscanf(line.c_str(), "key %15s 0x%lx keycode %u state 0x%x", kind, &keysym, &keycode,
                    &state) == 4) {
      parsed.push_back({std::string(kind) == "press", static_cast<uint32_t>(keysym), state});
    }
  }
  return parsed;
}

std::string KeysDown(const std::string& display) {
  rfbtest::RunResult r = xtest::RunOnDisplay(display, QV_X11_RECORDER, {display, "keys-down"});
  return r.out;
}

// One viewer action: its key events, the keysym that must reach the window
// (0: no key goes down), modifier bits the window must see with it, and the keys
// that are down afterwards as the viewer left them.
struct KeyCase {
  const char* name;
  std::vector<KeyStep> steps;
  uint32_t arrives;
  unsigned state;
  std::string downAfter;
};

KeyCase Tap(const char* name, uint32_t keysym, uint32_t arrives) {
  return {name, {{true, keysym}, {false, keysym}}, arrives, 0, "down\n"};
}

// What a key case makes of the window's key lines: the one key other than a
// modifier that went down and up, and the state it went down with. A case
// for a modifier itself looks for the modifier's own press.
void ExpectKeyCase(const KeyCase& k, const std::vector<std::string>& lines,
                   const std::string& display) {
  SCOPED_TRACE(k.name);
  const std::vector<KeyLine> parsed = ParseKeyLines(lines);
  std::vector<uint32_t> presses, releases;
  bool sawArrival = false;
  for (const KeyLine& line : parsed) {
    if (line.press && line.keysym == k.arrives) {
      sawArrival = true;
      EXPECT_EQ(k.state, line.state & k.state) << "state 0x" << std::hex << line.state;
    }
    if (IsModifier(line.keysym)) continue;
    (line.press ? presses : releases).push_back(line.keysym);
  }
  if (k.arrives == 0) {
    // Nothing goes down; only a modifier that the viewer lets go of comes up.
    for (const KeyLine& line : parsed) {
      EXPECT_TRUE(!line.press && IsModifier(line.keysym)) << ::testing::PrintToString(lines);
    }
  } else if (IsModifier(k.arrives)) {
    EXPECT_TRUE(sawArrival) << ::testing::PrintToString(lines);
    EXPECT_TRUE(presses.empty()) << ::testing::PrintToString(lines);
  } else {
    EXPECT_EQ(std::vector<uint32_t>{k.arrives}, presses) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::vector<uint32_t>{k.arrives}, releases) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(k.downAfter, KeysDown(display));
}

// A viewer of the recorder's display typing, and a second one watching.
struct KeySession {
  xtest::XServer x;
  rfbtest::ChildProcess recorder;
  ServerProcess server;
  Client client;
  Watcher watcher;

  bool Start() {
    rfbtest::ServerInit init;
    return x.StartXvfb(320, 200, 24) && StartRecorder(&recorder, x.Name()) &&
           StartOn(&server, x.Name(), 5) && Connect(server, &client, &init) &&
           watcher.Start(server);
  }

  void Finish() {
    watcher.Finish();
    ExpectCleanStop(&server);
  }

  void Run(const KeyCase& k) {
    ExpectKeyCase(k, SendKeys(&client, &recorder, k.steps), x.Name());
  }
};

std::vector<KeyCase> RoundTripCases() {
  std::vector<KeyCase> cases;
  const char* characters = "azmAZM0123456789!\"#$%&()*+:<>?@^_{|}~',-./;=[\\]` ";
  for (const char* c = characters; *c != '\0'; ++c) {
    cases.push_back(Tap("character", static_cast<uint8_t>(*c), static_cast<uint8_t>(*c)));
  }
  const struct {
    const char* name;
    uint32_t keysym;
  } keys[] = {
      {"Return", 0xFF0D},    {"BackSpace", 0xFF08}, {"Tab", 0xFF09},       {"Escape", 0xFF1B},
      {"Left", 0xFF51},      {"Up", 0xFF52},        {"Right", 0xFF53},     {"Down", 0xFF54},
      {"Home", 0xFF50},      {"End", 0xFF57},       {"Page_Up", 0xFF55},   {"Page_Down", 0xFF56},
      {"Delete", 0xFFFF},    {"Insert", 0xFF63},    {"Print", 0xFF61},     {"Pause", 0xFF13},
      {"Help", 0xFF6A},      {"KP_Multiply", 0xFFAA}, {"KP_Add", 0xFFAB},  {"KP_Subtract", 0xFFAD},
      {"KP_Decimal", 0xFFAE}, {"KP_Divide", 0xFFAF}, {"Shift_L", 0xFFE1},  {"Shift_R", 0xFFE2},
      {"Control_L", 0xFFE3}, {"Control_R", 0xFFE4}, {"Alt_L", 0xFFE9},     {"Alt_R", 0xFFEA},
  };
  for (const auto& key : keys) cases.push_back(Tap(key.name, key.keysym, key.keysym));
  for (uint32_t f = 0; f < 12; ++f) cases.push_back(Tap("F1 to F12", 0xFFBE + f, 0xFFBE + f));

  // Modifiers the viewer holds: the key arrives with them, and nothing
  // stays down that the viewer let go of.
  const unsigned kShift = 0x1, kControl = 0x4, kAlt = 0x8;
  cases.push_back({"Shift_L held, A",
                   {{true, 0xFFE1}, {true, 'A'}, {false, 'A'}, {false, 0xFFE1}}, 'A', kShift,
                   "down\n"});
  cases.push_back({"Control_L held, c",
                   {{true, 0xFFE3}, {true, 'c'}, {false, 'c'}, {false, 0xFFE3}}, 'c', kControl,
                   "down\n"});
  cases.push_back({"Alt_L held, x", {{true, 0xFFE9}, {true, 'x'}, {false, 'x'}, {false, 0xFFE9}},
                   'x', kAlt, "down\n"});
  cases.push_back({"Control_R and Alt_R held, Delete",
                   {{true, 0xFFE4}, {true, 0xFFEA}, {true, 0xFFFF}, {false, 0xFFFF},
                    {false, 0xFFEA}, {false, 0xFFE4}},
                   0xFFFF, kControl | kAlt, "down\n"});
  // A character that needs no shift while the viewer holds right shift: shift
  // is let go for it and the same right shift is pressed again afterwards.
  cases.push_back({"Shift_R held, 1", {{true, 0xFFE2}, {true, '1'}, {false, '1'}}, '1', 0,
                   "down 0xffe2\n"});
  cases.push_back({"Shift_R let go", {{false, 0xFFE2}}, 0, 0, "down\n"});
  // Shift for ! is added and taken away again; the held control stays.
  cases.push_back({"Control_L held, !", {{true, 0xFFE3}, {true, '!'}, {false, '!'}}, '!',
                   kControl | kShift, "down 0xffe3\n"});
  cases.push_back({"Control_L let go", {{false, 0xFFE3}}, 0, 0, "down\n"});
  return cases;
}

TEST(X11Input, KeysArriveAsTheSameKeysymAndNothingStaysDown) {
  KeySession session;
  ASSERT_TRUE(session.Start()) << session.x.LastError() << session.recorder.Output()
                               << session.server.LastError() << session.client.LastError();
  for (const KeyCase& k : RoundTripCases()) session.Run(k);
  session.Finish();
}

// Keysyms that cannot come back as themselves. The key code turns keysyms
// into Windows virtual keys, and the X keyboard map decides the rest:
// - keypad keys share virtual keys with the main block, and the keypad's
//   digits give their num-lock-off keysyms (num lock is never sent);
// - the dead keys go out as the code of their accent, which is another key;
// - keysyms in neither of the key code's tables, other than those whose low
//   byte is a printable character, are dropped; those are sent as that
//   character;
// - a keysym with no key in the running map (F13 to F24, Select, Execute,
//   Clear and KP_Separator in the map of a default Xvfb) is skipped.
TEST(X11Input, KeysymsThatDoNotRoundTripArriveAsTheKeyboardMapSays) {
  KeySession session;
  ASSERT_TRUE(session.Start()) << session.x.LastError() << session.recorder.Output()
                               << session.server.LastError() << session.client.LastError();
  const KeyCase cases[] = {
      Tap("KP_0 is the keypad's Insert without num lock", 0xFFB0, 0xFF9E),
      Tap("KP_5 is its Begin", 0xFFB5, 0xFF9D),
      Tap("KP_Enter shares Return's virtual key", 0xFF8D, 0xFF0D),
      Tap("KP_Home shares Home's", 0xFF95, 0xFF50),
      Tap("KP_Insert shares Insert's", 0xFF9E, 0xFF63),
      Tap("KP_Delete shares Delete's", 0xFF9F, 0xFFFF),
      Tap("KP_F1 shares F1's", 0xFF91, 0xFFBE),
      Tap("KP_Space shares space's", 0xFF80, 0x20),
      Tap("KP_Tab shares Tab's", 0xFF89, 0xFF09),
      Tap("dead_grave goes out as keypad 0", 0xFE50, 0xFF9E),
      Tap("dead_acute: its code is no key", 0xFE51, 0),
      Tap("dead_circumflex: its code is no key", 0xFE52, 0),
      Tap("dead_tilde goes out as F15, which has no key", 0xFE53, 0),
      Tap("Caps_Lock is dropped", 0xFFE5, 0),
      Tap("Num_Lock is dropped", 0xFF7F, 0),
      Tap("Scroll_Lock is dropped", 0xFF14, 0),
      Tap("Menu: its low byte is g", 0xFF67, 'g'),
      Tap("Super_L is in no table", 0xFFEB, 0),
      Tap("KP_Equal is in no table", 0xFFBD, 0),
      Tap("eacute is beyond the character table", 0xE9, 0),
      Tap("EuroSign too", 0x20AC, 0),
      Tap("F13 has no key", 0xFFCA, 0),
      Tap("F24 has no key", 0xFFD5, 0),
      Tap("Select has no key", 0xFF60, 0),
      Tap("Clear has no key", 0xFF0B, 0),
      Tap("KP_Separator has no key", 0xFFAC, 0),
      {"Lslash: its low byte is A", {{true, 0x141}, {false, 0x141}}, 'A', 0x1, "down\n"},
      {"the character 127 is control and BackSpace", {{true, 0x7F}, {false, 0x7F}}, 0xFF08, 0x4,
       "down\n"},
  };
  for (const KeyCase& k : cases) session.Run(k);
  // Each skipped key says so once per event in the trace log.
  const std::string trace = session.server.ReadTraceLog();
  EXPECT_NE(std::string::npos, trace.find("X11: no key for keysym 0xffca (virtual key 0x7c); skipped\n"));
  EXPECT_NE(std::string::npos, trace.find("X11: no keysym for virtual key 0xb4; skipped\n"));
  session.Finish();
}

// ---- faults ----------------------------------------------------------------

enum class Loss { kXServerKilled, kXServerEnded, kClientDropped };

// The X connection breaks: the server says so in one line and ends with code
// 1 within 5 seconds, by itself (not by a signal: no core dump), its viewer
// closed, its control socket gone, no shared memory segment left.
TEST(X11Faults, LosingTheDisplayEndsTheServerWithCodeOne) {
  const struct {
    const char* name;
    Loss loss;
    bool viewer;
  } cases[] = {
      {"X server killed while a viewer watches", Loss::kXServerKilled, true},
      {"X server ended with no viewer", Loss::kXServerEnded, false},
      {"our client dropped by the X server while a viewer watches", Loss::kClientDropped, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    xtest::XServer x;
    ASSERT_TRUE(x.StartXvfb(200, 100, 24)) << x.LastError();
    ServerProcess server;
    ASSERT_TRUE(StartOn(&server, x.Name(), 5)) << server.LastError();
    Client c;
    if (k.viewer) {
      rfbtest::ServerInit init;
      ASSERT_TRUE(Connect(server, &c, &init)) << c.LastError();
      ASSERT_TRUE(c.SetPixelFormat(kTrueColour32));
      rfbtest::Update update;
      ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
      // The viewer's screen holds a segment (marked for removal already).
      EXPECT_FALSE(xtest::SegmentsCreatedBy(server.Pid()).empty());
    }
    const int64_t start = NowMs();
    switch (k.loss) {
      case Loss::kXServerKilled:
        x.Kill(SIGKILL);
        break;
      case Loss::kXServerEnded:
        x.Kill(SIGTERM);
        break;
      case Loss::kClientDropped: {
        rfbtest::RunResult r = xtest::RunOnDisplay(
            x.Name(), QV_X11_RECORDER, {x.Name(), "kill-client", std::to_string(server.Pid())});
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;
        break;
      }
    }
    int status = -1;
    ASSERT_TRUE(server.WaitExit(5000, &status)) << "still running 5 s after the loss";
    EXPECT_LT(NowMs() - start, 5000);
    EXPECT_EQ(1, status);
    EXPECT_EQ("quorvalex: lost the X display " + x.Name() + "; stopping\n", server.ReadStderr());
    if (k.viewer) {
      EXPECT_TRUE(c.WaitClosed(3000));
    }
    EXPECT_TRUE(SegmentsGone(server.Pid()));
    // The control socket went with it: no server answers.
    EXPECT_EQ(1, server.Run({"status"}).exitCode);
  }
}

// An X display that cannot be used: one line on standard error, code 2.
TEST(X11Start, DisplaysThatCannotBeServedAreOneLineAndCodeTwo) {
  xtest::XServer eightBit;
  ASSERT_TRUE(eightBit.StartXvfb(64, 64, 8)) << eightBit.LastError();
  // A display number with no X server behind it.
  int unused = 900;
  while (access(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), F_OK) == 0) ++unused;
  ServerProcess store;
  const std::string picture = store.Dir() + "/p.ppm";
  ASSERT_TRUE(rfbtest::WritePpm(picture, rfbtest::NoisePicture(4, 4, 1)));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string display;  // DISPLAY for the run
    std::string says;
  } cases[] = {
      {"no DISPLAY", {"--screen", "x11"}, "", "no X display"},
      {"an empty name", {"--screen", "x11:"}, ":0", "empty display name"},
      {"nobody there", {"--screen", "x11::" + std::to_string(unused)}, "", "cannot open the X display"},
      {"a colour-mapped screen", {"--screen", "x11:" + eightBit.Name()}, "", "only TrueColor"},
      {"with a picture", {"--screen", "x11::0", "--screen-image", picture}, "", "--screen-image"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {"--store", store.Dir()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    rfbtest::RunResult r = rfbtest::RunBinary(store.Binary(), args, std::string(), 10000,
                                              {"DISPLAY=" + k.display});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_EQ(0, r.err.rfind("quorvalex: ", 0)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(k.says)) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
}

// ---- a screen that changes size ---------------------------------------------

// What a viewer of width x height expects to see of the X screen now: the
// part of the screen inside its framebuffer, black where the screen has none.
RgbImage SeenThrough(const RgbImage& screen, int width, int height) {
  RgbImage seen;
  seen.width = width;
  seen.height = height;
  seen.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  for (int y = 0; y < std::min(height, screen.height); ++y) {
    for (int x = 0; x < std::min(width, screen.width); ++x) {
      for (int c = 0; c < 3; ++c) {
        seen.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
            screen.rgb[(static_cast<size_t>(y) * screen.width + x) * 3 + c];
      }
    }
  }
  return seen;
}

// Reads updates (at most four) until the framebuffer shows `expected`;
// every one of them is the whole framebuffer the viewer was told of. After
// each, the viewer asks for the next, as real viewers do: one that says
// nothing for 5 seconds is taken for gone.
bool ShowsWithinUpdates(Client* c, const RgbImage& expected) {
  const std::vector<uint32_t> want = rfbtest::ExpectedPixels(expected, c->CurrentFormat());
  for (int i = 0; i < 4; ++i) {
    rfbtest::Update update;
    if (!c->ReadFramebufferUpdate(&update) ||
        !c->FramebufferUpdateRequest(true, 0, 0, static_cast<uint16_t>(c->Width()),
                                     static_cast<uint16_t>(c->Height()))) {
      ADD_FAILURE() << c->LastError();
      return false;
    }
    for (const rfbtest::UpdateRect& r : update.rects) {
      EXPECT_EQ(0, r.x);
      EXPECT_EQ(0, r.y);
      EXPECT_EQ(expected.width, r.width);
      EXPECT_EQ(expected.height, r.height);
    }
    if (c->Framebuffer() == want) return true;
  }
  return false;
}

// Xvfb cannot change its size; an Xephyr nested in one can, through RandR.
// A viewer keeps the size it was told: a screen that shrinks shows black
// where it has gone, one that grows is cut to the old size. A viewer that
// connects afterwards gets the new size. The display comes from DISPLAY.
TEST(X11Resize, ViewersKeepTheirSizeAndNewOnesGetTheNewOne) {
  xtest::XServer host;
  ASSERT_TRUE(host.StartXvfb(1100, 900, 24)) << host.LastError();
  xtest::XServer nested;
  ASSERT_TRUE(nested.StartXephyr(host.Name(), 800, 600)) << nested.LastError();
  std::string error;
  RgbImage screen;
  ASSERT_TRUE(xtest::PaintRoot(nested.Name(), rfbtest::NoisePicture(800, 600, 5), &error)) << error;
  ASSERT_TRUE(xtest::CaptureRoot(nested.Name(), &screen, &error)) << error;

  ServerProcess server;
  server.WriteRegistry({NumberValue("ufreq", 50), TextValue("sname", "Kestrel"),
                        NumberValue("security", 1), NumberValue("encoding", 5),
                        TextValue("password", "")});
  setenv("DISPLAY", nested.Name().c_str(), 1);
  ASSERT_TRUE(server.Start({"--screen", "x11"})) << server.LastError();
  unsetenv("DISPLAY");

  Client first;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &first, &init)) << first.LastError();
  ASSERT_EQ(800, init.width);
  ASSERT_EQ(600, init.height);
  ASSERT_TRUE(first.SetPixelFormat(kTrueColour32));
  EXPECT_TRUE(ShowsWithinUpdates(&first, screen));

  for (const auto& size : {std::make_pair(640, 480), std::make_pair(1024, 768)}) {
    const std::string name = std::to_string(size.first) + "x" + std::to_string(size.second);
    SCOPED_TRACE(name);
    rfbtest::RunResult r = xtest::RunOnDisplay(nested.Name(), "xrandr", {"-s", name});
    ASSERT_EQ(0, r.exitCode) << r.err;
    ASSERT_TRUE(xtest::CaptureRoot(nested.Name(), &screen, &error)) << error;
    ASSERT_EQ(size.first, screen.width);
    EXPECT_TRUE(ShowsWithinUpdates(&first, SeenThrough(screen, 800, 600)));

    Client later;
    ASSERT_TRUE(first.FramebufferUpdateRequest(true, 0, 0, 800, 600));
    ASSERT_TRUE(Connect(server, &later, &init)) << later.LastError();
    EXPECT_EQ(size.first, init.width);
    EXPECT_EQ(size.second, init.height);
    ASSERT_TRUE(later.SetPixelFormat(kTrueColour32));
    EXPECT_TRUE(ShowsWithinUpdates(&later, screen));
    // Its pointer reaches the new far corner: the input side follows the size.
    ASSERT_TRUE(later.PointerEvent(0, static_cast<uint16_t>(size.first - 1),
                                   static_cast<uint16_t>(size.second - 1)));
    EXPECT_TRUE(PointerAt(nested.Name(), size.first - 1, size.second - 1));
    ASSERT_TRUE(first.FramebufferUpdateRequest(true, 0, 0, 800, 600));
  }
  ExpectCleanStop(&server);
}

// ---- a viewer we did not write -----------------------------------------------

// The window of `name` on display, as "id x y" from xdotool; empty when none.
std::string FindWindow(const std::string& display, const std::string& name) {
  const int64_t deadline = NowMs() + 10000;
  while (NowMs() < deadline) {
    rfbtest::RunResult r = xtest::RunOnDisplay(display, "xdotool", {"search", "--name", name});
    if (r.exitCode == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    SleepMs(50);
  }
  return std::string();
}

// TigerVNC's viewer on a second X display shows the first one's desktop
// exactly, and what a person does in its window reaches a window of ours on
// the first display.
TEST(X11Interop, TigerVncViewerSeesTheDesktopExactlyAndWorksIt) {
  PaintedDisplay shared;
  ASSERT_TRUE(shared.Start(320, 240, 24, {}, 9));
  xtest::XServer viewerDisplay;
  ASSERT_TRUE(viewerDisplay.StartXvfb(400, 300, 24)) << viewerDisplay.LastError();
  ServerProcess server;
  ASSERT_TRUE(StartOn(&server, shared.x.Name(), 5)) << server.LastError();

  rfbtest::ChildProcess viewer;
  const std::string vncviewer = xtest::Which("vncviewer");
  ASSERT_FALSE(vncviewer.empty()) << "vncviewer (tigervnc-viewer) is not installed";
  ASSERT_TRUE(viewer.Start({vncviewer, "-AutoSelect=0", "-FullColor=1", "-Shared=1",
                            rfbtest::ServerAddress() + "::" + std::to_string(server.Port())},
                           {"DISPLAY=" + viewerDisplay.Name()}));
  const std::string window = FindWindow(viewerDisplay.Name(), "Kestrel");
  ASSERT_FALSE(window.empty()) << viewer.Output();

  // The viewer shows a hint over the picture for its first seconds; the
  // picture must come out exact once it has gone.
  const std::vector<uint32_t> want = rfbtest::ExpectedPixels(shared.reference, kTrueColour32);
  bool exact = false;
  const int64_t deadline = NowMs() + 15000;
  RgbImage seen;
  while (!exact && NowMs() < deadline) {
    rfbtest::RunResult r = xtest::RunOnDisplay(viewerDisplay.Name(), "xwd", {"-id", window, "-silent"});
    std::string error;
    exact = r.exitCode == 0 && xtest::DecodeXwd(r.out, &seen, &error) &&
            rfbtest::ExpectedPixels(seen, kTrueColour32) == want;
    if (!exact) SleepMs(200);
  }
  EXPECT_TRUE(exact) << "the viewer's window (" << seen.width << "x" << seen.height
                     << ") never showed the desktop exactly";

  rfbtest::ChildProcess recorder;
  ASSERT_TRUE(StartRecorder(&recorder, shared.x.Name())) << recorder.Output();
  const size_t from = recorder.Output().size();
  rfbtest::RunResult r = xtest::RunOnDisplay(
      viewerDisplay.Name(), "xdotool",
      {"windowfocus", "--sync", window, "mousemove", "--window", window, "37", "51", "click", "1",
       "sleep", "0.3", "type", "--delay", "50", "Hi, X!"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(recorder.WaitForOutput("button release 1 at 37 51", 5000, from)) << recorder.Output();
  ASSERT_TRUE(recorder.WaitForOutput("key release 0x21", 5000, from)) << recorder.Output();
  std::vector<uint32_t> typed;
  for (const KeyLine& line : ParseKeyLines(LinesFrom(recorder.Output(), from, "key"))) {
    if (line.press && !IsModifier(line.keysym)) typed.push_back(line.keysym);
  }
  EXPECT_EQ((std::vector<uint32_t>{'H', 'i', ',', ' ', 'X', '!'}), typed) << recorder.Output();
  EXPECT_EQ("down\n", KeysDown(shared.x.Name()));
  viewer.End(SIGTERM);
  ExpectCleanStop(&server);
}

}  // namespace
