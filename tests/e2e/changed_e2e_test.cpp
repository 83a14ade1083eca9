// The changed-region update scheme (stored value "updates" 1) against the real
// binary: nothing without a request, nothing on a still screen, exactly the
// changed tiles when the picture file is replaced, the rectangle asked for, the
// viewer's encodings, the silence rules, and the same first frame as the
// device's scheme.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

namespace {

using rfbtest::Client;
using rfbtest::Format;
using rfbtest::NumberValue;
using rfbtest::RgbImage;
using rfbtest::ServerProcess;
using rfbtest::TextValue;
using rfbtest::Update;

constexpr int kPush = 0;
constexpr int kChanged = 1;
// The server's idle time-out: a viewer silent this long, with nothing asked,
// is dropped.
constexpr int kIdleMs = 5000;

using rfbtest::NoisePicture;

// A copy of `image` with the pixels of the rectangle given new noise.
RgbImage ChangeBlock(RgbImage image, int x, int y, int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  for (int row = y; row < y + height; ++row) {
    for (int column = x; column < x + width; ++column) {
      uint8_t* p = &image.rgb[(static_cast<size_t>(row) * image.width + column) * 3];
      // Never the old value: the pixel must really change.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(p[k] + 1 + random() % 250);
    }
  }
  return image;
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

const Format k8Bit = MakeFormat(8, 8, false, 7, 7, 3, 0, 3, 6);
const Format k16Bit = MakeFormat(16, 16, false, 31, 63, 31, 11, 5, 0);
const Format k32Bit = MakeFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
const Format k32BitBigEndian = MakeFormat(32, 24, true, 255, 255, 255, 0, 8, 16);

// A server on a picture file that the test can replace.
struct Served {
  ServerProcess server;
  RgbImage picture;
  std::string path;

  bool Start(const RgbImage& first, int updates, int encoding, int freq = 100) {
    picture = first;
    path = server.Dir() + "/screen.ppm";
    if (!rfbtest::WritePpm(path, picture)) return false;
    server.WriteRegistry({NumberValue("ufreq", freq), TextValue("sname", "Kestrel"),
                          NumberValue("security", 1), NumberValue("encoding", encoding),
                          TextValue("password", ""), NumberValue("updates", updates)});
    return server.Start({"--screen-image", path});
  }

  // The next picture, written whole and renamed over the file the server
  // shows, so that it never sees half of it.
  bool Show(const RgbImage& next) {
    picture = next;
    std::string temporary = server.Dir() + "/next.ppm";
    return rfbtest::WritePpm(temporary, next) && std::rename(temporary.c_str(), path.c_str()) == 0;
  }
};

bool Connect(const ServerProcess& server, Client* client, rfbtest::ServerInit* init = nullptr) {
  rfbtest::ServerInit ignored;
  return client->Connect(rfbtest::ServerAddress(), server.Port()) &&
         client->Handshake("", init != nullptr ? init : &ignored);
}

// The set of 16 x 16 tiles (column, row) that hold a pixel inside any of the
// rectangles.
std::set<std::pair<int, int>> TilesOf(const std::vector<rfbtest::UpdateRect>& rects) {
  std::set<std::pair<int, int>> tiles;
  for (const auto& r : rects) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) tiles.insert({x / 16, y / 16});
    }
  }
  return tiles;
}

size_t AreaOf(const std::vector<rfbtest::UpdateRect>& rects) {
  size_t area = 0;
  for (const auto& r : rects) area += static_cast<size_t>(r.width) * r.height;
  return area;
}

// Nothing from the server for waitMs, and still connected.
::testing::AssertionResult QuietFor(Client* client, int waitMs) {
  std::vector<uint8_t> bytes = client->ReadAvailable(waitMs);
  if (!bytes.empty()) {
    return ::testing::AssertionFailure() << bytes.size() << " unasked bytes arrived";
  }
  if (client->PeerClosed()) return ::testing::AssertionFailure() << "the server closed";
  return ::testing::AssertionSuccess();
}

// A still screen sends nothing, however long the viewer waits on its request,
// and the viewer is not dropped meanwhile; a change then arrives as the tiles
// that hold it, and the viewer's picture is the new one.
TEST(ChangedUpdates, StillScreenSendsNothingUntilItChanges) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(100, 60, 1), kChanged, 0)) << s.server.LastError();
  Client c;
  ASSERT_TRUE(Connect(s.server, &c));
  ASSERT_TRUE(c.SetPixelFormat(k32Bit));
  EXPECT_TRUE(QuietFor(&c, 500)) << "no update before a request";
  ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 100, 60));
  Update update;
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k32Bit), c.Framebuffer());

  ASSERT_TRUE(c.FramebufferUpdateRequest(true, 0, 0, 100, 60));
  // Three times the idle time-out with the request outstanding: neither the
  // reader's silence rule nor the watchdog may end the connection.
  for (int waited = 0; waited < 3 * kIdleMs + 1000; waited += 1000) {
    ASSERT_TRUE(QuietFor(&c, 1000)) << "after " << waited << " ms";
  }

  // Two changes: a block on whole tiles, and one pixel in the last column of
  // tiles, which is only 4 pixels wide. Each comes as exactly its pixels.
  RgbImage next = ChangeBlock(s.picture, 32, 16, 32, 16, 2);
  next = ChangeBlock(next, 98, 50, 1, 1, 3);
  ASSERT_TRUE(s.Show(next));
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  const std::set<std::pair<int, int>> expectedTiles = {{2, 1}, {3, 1}, {6, 3}};
  EXPECT_EQ(TilesOf(update.rects), expectedTiles);
  EXPECT_EQ(AreaOf(update.rects), 32u * 16 + 1) << "no pixel twice, none unchanged";
  EXPECT_EQ(rfbtest::ExpectedPixels(next, k32Bit), c.Framebuffer());
  // Once answered, nothing more comes without another request.
  ASSERT_TRUE(s.Show(ChangeBlock(next, 0, 0, 8, 8, 4)));
  EXPECT_TRUE(QuietFor(&c, 600));
  ASSERT_TRUE(c.FramebufferUpdateRequest(true, 0, 0, 100, 60));
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(TilesOf(update.rects), (std::set<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k32Bit), c.Framebuffer());
}

// A non-incremental request gets the whole rectangle it asks for, clipped to
// the screen, exactly; one that misses the screen gets nothing and the viewer
// is served as before.
TEST(ChangedUpdates, NonIncrementalRequestsGetTheRectangleAsked) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(100, 60, 5), kChanged, 5)) << s.server.LastError();
  struct Row {
    const char* label;
    int x, y, width, height;
    int gotX, gotY, gotWidth, gotHeight;  // gotWidth 0: nothing is sent
  };
  const Row rows[] = {
      {"whole screen", 0, 0, 100, 60, 0, 0, 100, 60},
      {"inside, off the tiles", 5, 7, 20, 11, 5, 7, 20, 11},
      {"one pixel", 99, 59, 1, 1, 99, 59, 1, 1},
      {"past the corner", 90, 50, 100, 100, 90, 50, 10, 10},
      {"the largest there is", 0, 0, 65535, 65535, 0, 0, 100, 60},
      {"outside", 100, 0, 10, 10, 0, 0, 0, 0},
      {"far outside", 65535, 65535, 65535, 65535, 0, 0, 0, 0},
      {"empty", 10, 10, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Client c;
    ASSERT_TRUE(Connect(s.server, &c));
    ASSERT_TRUE(c.SetPixelFormat(k16Bit));
    ASSERT_TRUE(c.SetEncodings({5, 0}));
    ASSERT_TRUE(c.FramebufferUpdateRequest(false, static_cast<uint16_t>(row.x),
                                           static_cast<uint16_t>(row.y),
                                           static_cast<uint16_t>(row.width),
                                           static_cast<uint16_t>(row.height)));
    if (row.gotWidth == 0) {
      EXPECT_TRUE(QuietFor(&c, 800));
      // Still in step and served.
      ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 1, 1));
      Update update;
      ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
      continue;
    }
    Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    ASSERT_EQ(update.rects.size(), 1u);
    const rfbtest::UpdateRect& r = update.rects[0];
    EXPECT_EQ(r.x, row.gotX);
    EXPECT_EQ(r.y, row.gotY);
    EXPECT_EQ(r.width, row.gotWidth);
    EXPECT_EQ(r.height, row.gotHeight);
    EXPECT_EQ(r.encoding, 5);
    const std::vector<uint32_t> expected = rfbtest::ExpectedPixels(s.picture, k16Bit);
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        ASSERT_EQ(r.pixels[static_cast<size_t>(y) * r.width + x],
                  expected[static_cast<size_t>(r.y + y) * 100 + r.x + x])
            << x << "," << y;
      }
    }
    // Asked again with nothing changed, the same rectangle comes again whole.
    ASSERT_TRUE(c.FramebufferUpdateRequest(false, static_cast<uint16_t>(row.x),
                                           static_cast<uint16_t>(row.y),
                                           static_cast<uint16_t>(row.width),
                                           static_cast<uint16_t>(row.height)));
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    EXPECT_EQ(AreaOf(update.rects), static_cast<size_t>(row.gotWidth) * row.gotHeight);
  }
}

// A viewer that asks for part of the screen, again and again, gets what
// changed there and nothing of the rest, and no more once it holds it.
TEST(ChangedUpdates, IncrementalRequestsStayInsideTheirRectangle) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(64, 48, 6), kChanged, 0)) << s.server.LastError();
  Client c;
  ASSERT_TRUE(Connect(s.server, &c));
  ASSERT_TRUE(c.SetPixelFormat(k32Bit));
  // The first incremental request of a viewer that holds nothing gets the
  // whole of what it asks for.
  ASSERT_TRUE(c.FramebufferUpdateRequest(true, 10, 5, 20, 20));
  Update update;
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(AreaOf(update.rects), 400u);
  ASSERT_TRUE(c.FramebufferUpdateRequest(true, 10, 5, 20, 20));
  EXPECT_TRUE(QuietFor(&c, 800)) << "it holds all it asked for";
  // A change that straddles the rectangle's edge is sent only inside it.
  ASSERT_TRUE(s.Show(ChangeBlock(s.picture, 25, 20, 10, 10, 7)));
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  for (const auto& r : update.rects) {
    EXPECT_GE(r.x, 10);
    EXPECT_GE(r.y, 5);
    EXPECT_LE(r.x + r.width, 30);
    EXPECT_LE(r.y + r.height, 25);
  }
  const std::vector<uint32_t> expected = rfbtest::ExpectedPixels(s.picture, k32Bit);
  for (int y = 5; y < 25; ++y) {
    for (int x = 10; x < 30; ++x) {
      ASSERT_EQ(c.Framebuffer()[static_cast<size_t>(y) * 64 + x], expected[static_cast<size_t>(y) * 64 + x]);
    }
  }
  ASSERT_TRUE(c.FramebufferUpdateRequest(true, 10, 5, 20, 20));
  EXPECT_TRUE(QuietFor(&c, 800));
}

// Changes in several places come as several rectangles of one update, decoded
// exactly in every pixel size and both encodings.
TEST(ChangedUpdates, SeveralRectanglesInOneUpdate) {
  struct Case {
    const char* label;
    int encoding;
    Format format;
  };
  const Case cases[] = {
      {"Raw 8", 0, k8Bit},          {"Raw 16", 0, k16Bit},         {"Raw 32", 0, k32Bit},
      {"Hextile 8", 5, k8Bit},      {"Hextile 16", 5, k16Bit},     {"Hextile 32", 5, k32Bit},
      {"Hextile 32 big-endian", 5, k32BitBigEndian},
  };
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(90, 70, 8), kChanged, 5)) << s.server.LastError();
  unsigned seed = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Client c;
    ASSERT_TRUE(Connect(s.server, &c));
    ASSERT_TRUE(c.SetPixelFormat(k.format));
    ASSERT_TRUE(c.SetEncodings(k.encoding == 5 ? std::vector<int32_t>{5, 0} : std::vector<int32_t>{0}));
    ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 90, 70));
    Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    ASSERT_EQ(rfbtest::ExpectedPixels(s.picture, k.format), c.Framebuffer());

    ASSERT_TRUE(c.FramebufferUpdateRequest(true, 0, 0, 90, 70));
    // Three places apart; one of them a flat block of a new colour, which
    // Hextile sends as solid tiles.
    RgbImage next = ChangeBlock(s.picture, 3, 2, 20, 9, seed++);
    next = ChangeBlock(next, 70, 40, 15, 25, seed++);
    const uint8_t flat = static_cast<uint8_t>(30 * seed++);
    for (int y = 48; y < 64; ++y) {
      for (int x = 16; x < 48; ++x) {
        uint8_t* p = &next.rgb[(static_cast<size_t>(y) * 90 + x) * 3];
        p[0] = flat;
        p[1] = static_cast<uint8_t>(flat + 100);
        p[2] = static_cast<uint8_t>(255 - flat);
      }
    }
    ASSERT_TRUE(s.Show(next));
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    EXPECT_GE(update.rects.size(), 3u);
    for (const auto& r : update.rects) EXPECT_EQ(r.encoding, k.encoding);
    EXPECT_EQ(rfbtest::ExpectedPixels(next, k.format), c.Framebuffer());
  }
}

// The settings' encoding is used only for a viewer that lists it; any other
// viewer gets Raw.
TEST(ChangedUpdates, EncodingFollowsTheViewersList) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(40, 30, 9), kChanged, 5)) << s.server.LastError();
  struct Row {
    const char* label;
    bool sendList;
    std::vector<int32_t> list;
    int expected;
  };
  const Row rows[] = {
      {"lists only Raw", true, {0}, 0},
      {"lists Hextile", true, {16, 5, 0}, 5},
      {"lists nothing", true, {}, 0},
      {"lists others only", true, {7, 16, -239}, 0},
      {"sends no list", false, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Client c;
    ASSERT_TRUE(Connect(s.server, &c));
    ASSERT_TRUE(c.SetPixelFormat(k16Bit));
    if (row.sendList) ASSERT_TRUE(c.SetEncodings(row.list));
    ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 40, 30));
    Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    ASSERT_FALSE(update.rects.empty());
    EXPECT_EQ(update.rects[0].encoding, row.expected);
    EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k16Bit), c.Framebuffer());
  }
  // A later list replaces the earlier one.
  Client c;
  ASSERT_TRUE(Connect(s.server, &c));
  ASSERT_TRUE(c.SetEncodings({5}));
  ASSERT_TRUE(c.SetEncodings({0}));
  ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 40, 30));
  Update update;
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(update.rects[0].encoding, 0);
}

// SetPixelFormat is optional: a request before it is answered in the format
// that ServerInit announced.
TEST(ChangedUpdates, RequestBeforeAnyPixelFormatUsesTheServerInitFormat) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(33, 17, 11), kChanged, 5)) << s.server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(s.server, &c, &init));
  ASSERT_TRUE(c.SetEncodings({5}));
  ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 33, 17));
  Update update;
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(init.format.bitsPerPixel, 16);
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, init.format), c.Framebuffer());
  // And a later format applies to the next update.
  ASSERT_TRUE(c.SetPixelFormat(k8Bit));
  ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 33, 17));
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k8Bit), c.Framebuffer());
}

// A viewer that has nothing outstanding and says nothing is dropped at the
// idle time-out, as in the device's scheme; one that keeps asking stays.
TEST(ChangedUpdates, SilenceWithoutARequestClosesTheConnection) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(16, 16, 12), kChanged, 0)) << s.server.LastError();
  Client quiet, asking;
  ASSERT_TRUE(Connect(s.server, &quiet));
  ASSERT_TRUE(Connect(s.server, &asking));
  ASSERT_TRUE(quiet.FramebufferUpdateRequest(false, 0, 0, 16, 16));
  Update update;
  ASSERT_TRUE(quiet.ReadFramebufferUpdate(&update)) << quiet.LastError();
  const auto start = std::chrono::steady_clock::now();
  // The asking one sends a request every second and reads its answers.
  bool quietClosed = false;
  auto closedAfter = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(asking.FramebufferUpdateRequest(false, 0, 0, 16, 16));
    ASSERT_TRUE(asking.ReadFramebufferUpdate(&update)) << asking.LastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    quiet.ReadAvailable(0);
    if (!quietClosed && quiet.PeerClosed()) {
      quietClosed = true;
      closedAfter = std::chrono::steady_clock::now() - start;
    }
  }
  EXPECT_TRUE(quietClosed);
  EXPECT_GE(closedAfter, std::chrono::milliseconds(kIdleMs - 500));
  EXPECT_FALSE(asking.PeerClosed());
}

// The same session in both schemes, on a still picture: the first full frame
// is the same message byte for byte (one rectangle over the whole screen).
TEST(ChangedUpdates, FirstFullFrameIsTheSameInBothSchemes) {
  const RgbImage picture = NoisePicture(75, 41, 13);
  struct Case {
    const char* label;
    int encoding;
    Format format;
  };
  const Case cases[] = {{"Hextile 16", 5, k16Bit}, {"Hextile 8", 5, k8Bit}, {"Raw 32", 0, k32Bit}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<uint8_t> first[2];
    for (int updates : {kPush, kChanged}) {
      Served s;
      ASSERT_TRUE(s.Start(picture, updates, k.encoding)) << s.server.LastError();
      Client c;
      ASSERT_TRUE(Connect(s.server, &c));
      ASSERT_TRUE(c.SetPixelFormat(k.format));
      ASSERT_TRUE(c.SetEncodings({5, 0}));
      ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 75, 41));
      Update update;
      ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
      EXPECT_EQ(rfbtest::ExpectedPixels(picture, k.format), c.Framebuffer());
      first[updates] = update.bytes;
    }
    EXPECT_EQ(first[kPush].size(), first[kChanged].size());
    EXPECT_TRUE(first[kPush] == first[kChanged]);
  }
}

std::string SettingsField(const std::string& output, const std::string& name) {
  const std::string prefix = name + ": ";
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    start = end + 1;
  }
  return "(missing)";
}

// `quorvalex settings --updates` switches the scheme of the viewers that
// connect afterwards; those already connected keep theirs.
TEST(ChangedUpdates, SwitchingTheSettingAppliesToLaterViewers) {
  Served s;
  ASSERT_TRUE(s.Start(NoisePicture(24, 16, 14), kPush, 0)) << s.server.LastError();
  EXPECT_EQ(SettingsField(s.server.Run({"settings"}).out, "updates"), "push");
  Client before;
  ASSERT_TRUE(Connect(s.server, &before));
  ASSERT_TRUE(before.SetPixelFormat(k16Bit));

  rfbtest::RunResult set = s.server.Run({"settings", "--updates", "changed"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(SettingsField(s.server.Run({"settings"}).out, "updates"), "changed");
  const std::vector<rfbtest::RegistryValue> values = rfbtest::ParseRegistry(s.server.ReadRegistryText());
  const rfbtest::RegistryValue* stored = rfbtest::FindValue(values, "updates");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->type, 1u);
  EXPECT_EQ(rfbtest::DecodeUtf16Text(stored->data), "1");

  // The viewer from before is still pushed updates unasked.
  Update update;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(before.ReadFramebufferUpdate(&update)) << before.LastError();
  // A new one gets nothing until it asks, then the answer.
  Client after;
  ASSERT_TRUE(Connect(s.server, &after));
  ASSERT_TRUE(after.SetPixelFormat(k16Bit));
  EXPECT_TRUE(QuietFor(&after, 700));
  ASSERT_TRUE(after.FramebufferUpdateRequest(false, 0, 0, 24, 16));
  ASSERT_TRUE(after.ReadFramebufferUpdate(&update)) << after.LastError();
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k16Bit), after.Framebuffer());
  EXPECT_TRUE(QuietFor(&after, 700));

  ASSERT_EQ(s.server.Run({"settings", "--updates", "push"}).exitCode, 0);
  Client last;
  ASSERT_TRUE(Connect(s.server, &last));
  ASSERT_TRUE(last.SetPixelFormat(k16Bit));
  ASSERT_TRUE(last.ReadFramebufferUpdate(&update)) << "pushed again: " << last.LastError();
  ASSERT_TRUE(last.ReadFramebufferUpdate(&update)) << last.LastError();
}

// The value on its own: a store without it, or with a number that names no
// scheme, runs the device's; and it is set on the store, and read back with
// the six at their defaults, when no instance runs and the six are missing.
TEST(ChangedUpdates, StoredValueStandsApartFromTheSix) {
  const std::vector<rfbtest::RegistryValue> six = {
      NumberValue("ufreq", 100), TextValue("sname", "Six"), NumberValue("security", 1),
      NumberValue("encoding", 0), TextValue("password", "")};
  for (int stored : {-1, 7}) {
    SCOPED_TRACE(stored < 0 ? "no value" : "an unknown number");
    ServerProcess server;
    std::vector<rfbtest::RegistryValue> values = six;
    if (stored >= 0) values.push_back(NumberValue("updates", stored));
    ASSERT_TRUE(server.WriteRegistry(values));
    ASSERT_TRUE(server.Start({"--screen", "virtual:32x32"})) << server.LastError();
    Client c;
    rfbtest::ServerInit init;
    ASSERT_TRUE(Connect(server, &c, &init));
    EXPECT_EQ(init.name, "Six");
    ASSERT_TRUE(c.SetPixelFormat(k8Bit));
    Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << "pushed unasked: " << c.LastError();
    EXPECT_EQ(SettingsField(server.Run({"settings"}).out, "updates"),
              stored < 0 ? "push" : "push (stored 7)");
  }

  ServerProcess offline;
  ASSERT_TRUE(offline.WriteRegistryText(""));
  rfbtest::RunResult set = offline.Run({"settings", "--updates", "changed"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  rfbtest::RunResult shown = offline.Run({"settings"});
  EXPECT_EQ(SettingsField(shown.out, "updates"), "changed");
  EXPECT_EQ(SettingsField(shown.out, "name"), "Kestrel");
  EXPECT_EQ(offline.Run({"settings", "--updates", "sometimes"}).exitCode, 2);
}

}  // namespace
