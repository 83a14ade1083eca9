// The real binary on the host name's address: handshake bytes, updates that
// match the picture it was given, client messages, time-outs and the watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

namespace {

using rfbtest::Client;
using rfbtest::Format;
using rfbtest::NumberValue;
using rfbtest::RgbImage;
using rfbtest::NoisePicture;
using rfbtest::ServerProcess;

struct Served {
  ServerProcess server;
  RgbImage picture;
};

// Starts the binary on `picture` with the given encoding and update interval.
bool StartOnPicture(Served* s, const RgbImage& picture, int encoding, int freq = 100,
                    std::vector<rfbtest::RegistryValue> values = {}) {
  s->picture = picture;
  std::string path = s->server.Dir() + "/screen.ppm";
  if (!rfbtest::WritePpm(path, picture)) return false;
  values.push_back(NumberValue("encoding", encoding));
  values.push_back(NumberValue("ufreq", freq));
  // The server takes the store only when all six values are there.
  for (const auto& fallback : {rfbtest::TextValue("sname", "Kestrel"), NumberValue("security", 1),
                               rfbtest::TextValue("password", "")}) {
    if (rfbtest::FindValue(values, fallback.name) == nullptr) values.push_back(fallback);
  }
  s->server.WriteRegistry(values);
  return s->server.Start({"--screen-image", path});
}

bool ConnectAndHandshake(ServerProcess& server, Client* client, rfbtest::ServerInit* init) {
  return client->Connect(rfbtest::ServerAddress(), server.Port()) && client->Handshake("", init);
}

TEST(Handshake, SecurityTypeOneBytesAndServerInit) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(37, 23, 1), 0, 100,
                             {rfbtest::TextValue("sname", "Bench 7")}))
      << s.server.LastError();

  Client c;
  ASSERT_TRUE(c.Connect(rfbtest::ServerAddress(), s.server.Port()));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(c.ReadExact(12, &bytes));
  EXPECT_EQ("RFB 003.003\n", std::string(bytes.begin(), bytes.end()));
  // A viewer announcing another version is served as 3.3 all the same.
  ASSERT_TRUE(c.SendVersion("RFB 003.008\n"));
  ASSERT_TRUE(c.ReadExact(4, &bytes));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1}), bytes);
  EXPECT_TRUE(c.ReadAvailable(300).empty()) << "nothing before ClientInit";
  ASSERT_TRUE(c.SendClientInit(0));
  ASSERT_TRUE(c.ReadExact(24 + 7, &bytes));
  const std::vector<uint8_t> expected = {
      0x00, 0x25, 0x00, 0x17,                          // 37 x 23
      16, 15, 0, 1, 0, 31, 0, 31, 0, 31, 1, 6, 11, 0, 0, 0,  // the default format
      0, 0, 0, 7, 'B', 'e', 'n', 'c', 'h', ' ', '7'};
  EXPECT_EQ(expected, bytes);
  // No update before SetPixelFormat, however long the viewer waits.
  EXPECT_TRUE(c.ReadAvailable(1500).empty());
  std::string trace = s.server.ReadTraceLog();
  EXPECT_NE(std::string::npos, trace.find("- Quorvalex Server Log:\n"));
  EXPECT_NE(std::string::npos, trace.find("RFB 003.008\n\n"));
}

struct FormatCase {
  const char* name;
  Format format;
};

constexpr auto MakeFormat = rfbtest::TrueColourFormat;

const FormatCase kFormats[] = {
    {"8-bit 332", MakeFormat(8, 8, false, 7, 7, 3, 0, 3, 6)},
    {"16-bit default", MakeFormat(16, 15, false, 31, 31, 31, 1, 6, 11)},
    {"16-bit 565 little-endian", MakeFormat(16, 16, false, 31, 63, 31, 11, 5, 0)},
    {"16-bit 565 big-endian", MakeFormat(16, 16, true, 31, 63, 31, 11, 5, 0)},
    {"32-bit 888 little-endian", MakeFormat(32, 24, false, 255, 255, 255, 16, 8, 0)},
    {"32-bit 888 big-endian", MakeFormat(32, 24, true, 255, 255, 255, 0, 8, 16)},
};

void ExpectPictureInEveryFormat(int encoding) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(37, 23, 7), encoding)) << s.server.LastError();
  for (const FormatCase& k : kFormats) {
    SCOPED_TRACE(k.name);
    Client c;
    rfbtest::ServerInit init;
    ASSERT_TRUE(ConnectAndHandshake(s.server, &c, &init)) << c.LastError();
    ASSERT_TRUE(c.SetPixelFormat(k.format));
    rfbtest::Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    ASSERT_EQ(1u, update.rects.size());
    const rfbtest::UpdateRect& r = update.rects[0];
    EXPECT_EQ(0, r.x);
    EXPECT_EQ(0, r.y);
    EXPECT_EQ(37, r.width);
    EXPECT_EQ(23, r.height);
    EXPECT_EQ(encoding, r.encoding);
    EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k.format), c.Framebuffer());
    // And the next one, pushed without being asked for, is the same.
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, k.format), c.Framebuffer());
  }
}

TEST(Updates, RawPicturesMatchInEveryFormat) { ExpectPictureInEveryFormat(0); }
TEST(Updates, HextilePicturesMatchInEveryFormat) { ExpectPictureInEveryFormat(5); }

// Every client message type is read whole: after all of them, the stream is
// still in step and the next SetPixelFormat takes effect.
TEST(ClientMessages, EachTypeIsReadWhole) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(16, 8, 3), 0)) << s.server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(ConnectAndHandshake(s.server, &c, &init));
  std::vector<int32_t> manyEncodings(1000, 5);
  ASSERT_TRUE(c.SetEncodings({}));
  ASSERT_TRUE(c.SetEncodings(manyEncodings));
  ASSERT_TRUE(c.FramebufferUpdateRequest(true, 1, 2, 3, 4));
  ASSERT_TRUE(c.ClientCutText(""));
  ASSERT_TRUE(c.ClientCutText(std::string(5000, 'x')));
  ASSERT_TRUE(c.FixColourMapEntries(0, {{1, 2, 3}, {4, 5, 6}}));
  ASSERT_TRUE(c.KeyEvent(false, 0xFFE5));  // caps lock: read, nothing injected
  ASSERT_TRUE(c.PointerEvent(0, 1, 1));
  Format f = kFormats[4].format;
  ASSERT_TRUE(c.SetPixelFormat(f));
  rfbtest::Update update;
  ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, f), c.Framebuffer());

  std::string trace = s.server.ReadTraceLog();
  const char* lines[] = {"CTS_SET_ENCODINGS\n",   "FBUpdateReq: 1,2,3,4\n",
                         "CTS_CLIENT_CUT_TEXT\n", "CTS_FIX_COLORMAPENTRIES\n",
                         "CTS_KEY_EVENT\n",       "CTS_POINTER_EVENT\n",
                         "SET_PIXEL_FORMAT_MSG\n", "bigEnd=0 bPP32 d24 rM255 gM255 bM255 rS16 gS8 bS0\n",
                         "Start Framebuffer Update\n", "End Framebuffer Update\n"};
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = trace.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line;
    at = found;
  }
  EXPECT_EQ(std::string::npos, trace.find("UNKNOWN_MSG_TYPE"));
}

TEST(ClientMessages, UnknownTypesCloseTheConnection) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(8, 8, 4), 0)) << s.server.LastError();
  for (uint8_t type : {7, 255}) {
    Client c;
    rfbtest::ServerInit init;
    ASSERT_TRUE(ConnectAndHandshake(s.server, &c, &init));
    ASSERT_TRUE(c.SendBytes(std::vector<uint8_t>{type, 0, 0, 0}));
    EXPECT_TRUE(c.WaitClosed(3000)) << "type " << int(type);
  }
  EXPECT_NE(std::string::npos, s.server.ReadTraceLog().find("UNKNOWN_MSG_TYPE\n"));
}

// A viewer that falls silent is dropped after five seconds, even while it
// still takes updates; one that keeps talking stays.
TEST(ClientMessages, SilenceClosesTheConnection) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(8, 8, 5), 0)) << s.server.LastError();
  Client quiet, talking;
  rfbtest::ServerInit init;
  ASSERT_TRUE(ConnectAndHandshake(s.server, &quiet, &init));
  ASSERT_TRUE(ConnectAndHandshake(s.server, &talking, &init));
  ASSERT_TRUE(quiet.SetPixelFormat(kFormats[1].format));
  auto start = std::chrono::steady_clock::now();
  bool talkingAlive = true;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    talkingAlive = talkingAlive && talking.FramebufferUpdateRequest(true, 0, 0, 8, 8);
    talking.ReadAvailable(500);
    quiet.ReadAvailable(0);
  }
  EXPECT_TRUE(quiet.WaitClosed(2000));
  auto closedAfter = std::chrono::steady_clock::now() - start;
  EXPECT_GE(closedAfter, std::chrono::seconds(4));
  talking.ReadAvailable(200);
  EXPECT_TRUE(talkingAlive);
  EXPECT_FALSE(talking.PeerClosed());
}

// Two viewers at once each get their own full updates.
TEST(Connections, TwoViewersAreServedSideBySide) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(21, 9, 6), 5)) << s.server.LastError();
  Client a, b;
  rfbtest::ServerInit init;
  ASSERT_TRUE(ConnectAndHandshake(s.server, &a, &init));
  ASSERT_TRUE(ConnectAndHandshake(s.server, &b, &init));
  ASSERT_TRUE(a.SetPixelFormat(kFormats[0].format));
  ASSERT_TRUE(b.SetPixelFormat(kFormats[5].format));
  rfbtest::Update update;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.ReadFramebufferUpdate(&update)) << a.LastError();
    ASSERT_TRUE(b.ReadFramebufferUpdate(&update)) << b.LastError();
  }
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, kFormats[0].format), a.Framebuffer());
  EXPECT_EQ(rfbtest::ExpectedPixels(s.picture, kFormats[5].format), b.Framebuffer());
}

// With an update cycle of 12 seconds, a whole 5-second period passes without a
// completed update: the watchdog ends the connection after the first update.
TEST(Connections, WatchdogClosesAStalledConnection) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(8, 8, 8), 0, 12000)) << s.server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(ConnectAndHandshake(s.server, &c, &init));
  ASSERT_TRUE(c.SetPixelFormat(kFormats[1].format));
  int updates = 0;
  auto start = std::chrono::steady_clock::now();
  while (!c.PeerClosed() && std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
    // Keep talking, so that only the watchdog can end it.
    c.FramebufferUpdateRequest(true, 0, 0, 1, 1);
    rfbtest::Update update;
    if (c.ReadFramebufferUpdate(&update, 1000)) ++updates;
  }
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_EQ(1, updates);
}

// A viewer that stops in the middle of the handshake does not keep the
// listener: once it gives up (or the server times it out), the next is served.
TEST(Connections, AbandonedHandshakeLeavesTheServerAccepting) {
  Served s;
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(8, 8, 9), 0)) << s.server.LastError();
  {
    Client half;
    ASSERT_TRUE(half.Connect(rfbtest::ServerAddress(), s.server.Port()));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(half.ReadExact(12, &bytes));
    ASSERT_TRUE(half.SendBytes("RFB 0", 5));
  }
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(ConnectAndHandshake(s.server, &c, &init)) << c.LastError();
  EXPECT_EQ(8, init.width);
}

// The store checks no ranges: a display number that 5900 cannot be added to
// without overflow still names a port, cut to 16 bits as every port is
// ((5900 + 2147483647) mod 65536 = 5899), and the server starts there.
TEST(Listener, HugeDisplayNumberWrapsToSixteenBits) {
  Served s;
  s.server.SetDisplay(-1);  // the test's own reckoning of the port: 5899
  ASSERT_TRUE(StartOnPicture(&s, NoisePicture(8, 8, 3), 0, 100,
                             {NumberValue("port", 2147483647)}))
      << s.server.LastError() << s.server.ReadStderr();
  ASSERT_EQ(5899, s.server.Port());
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(ConnectAndHandshake(s.server, &c, &init)) << c.LastError();
  EXPECT_EQ(8, init.width);
}

// --listen binds the one address given: here 127.0.0.2 serves and 127.0.0.1,
// the host name's address on this machine, is not listened on.
TEST(Listener, ListensOnTheGivenAddressOnly) {
  ServerProcess server;
  ASSERT_TRUE(server.WriteRegistry({NumberValue("ufreq", 100), rfbtest::TextValue("sname", "K"),
                                    NumberValue("security", 1), NumberValue("encoding", 0),
                                    rfbtest::TextValue("password", "")}));
  ASSERT_TRUE(server.Start({"--screen", "virtual:32x16", "--listen", "127.0.0.2"}))
      << server.LastError() << server.ReadStderr();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(c.Connect("127.0.0.2", server.Port()) && c.Handshake("", &init)) << c.LastError();
  EXPECT_EQ(32, init.width);
  Client other;
  EXPECT_FALSE(other.Connect("127.0.0.1", server.Port(), 1000));
}

}  // namespace
