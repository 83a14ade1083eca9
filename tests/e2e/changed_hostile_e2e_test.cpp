// Hostile viewers of the changed-region scheme against the real binary: floods
// of requests, rectangles of every odd size, encoding lists cut short or very
// long, and a viewer that asks and asks but never reads. The server must stay
// in step, serve the other viewers, end what must end, and keep its memory.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_figures.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_peer.h"

namespace {

using rfbtest::Client;
using rfbtest::NowMs;
using rfbtest::NumberValue;
using rfbtest::RgbImage;
using rfbtest::ServerProcess;
using rfbtest::TcpPeer;
using rfbtest::TextValue;
using rfbtest::Update;
using Bytes = std::vector<uint8_t>;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using rfbtest::NoisePicture;

rfbtest::Format Rgb888() { return rfbtest::Format(); }

// A FramebufferUpdateRequest as its ten wire bytes.
void PutRequest(Bytes* b, bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  const uint16_t fields[] = {x, y, w, h};
  b->push_back(3);
  b->push_back(incremental ? 1 : 0);
  for (uint16_t v : fields) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
  }
}

bool StartOnPicture(ServerProcess* server, const RgbImage& picture, int encoding) {
  const std::string path = server->Dir() + "/screen.ppm";
  if (!rfbtest::WritePpm(path, picture)) return false;
  server->WriteRegistry({NumberValue("ufreq", 50), TextValue("sname", "Hostile"),
                         NumberValue("security", 1), NumberValue("encoding", encoding),
                         TextValue("password", ""), NumberValue("updates", 1)});
  return server->Start({"--screen-image", path});
}

bool Connect(const ServerProcess& server, Client* c) {
  rfbtest::ServerInit init;
  return c->Connect(rfbtest::ServerAddress(), server.Port()) && c->Handshake("", &init);
}

// In step: a full request is answered with exactly the picture.
::testing::AssertionResult InStep(Client* c, const RgbImage& picture) {
  if (!c->SetPixelFormat(Rgb888()) ||
      !c->FramebufferUpdateRequest(false, 0, 0, static_cast<uint16_t>(picture.width),
                                   static_cast<uint16_t>(picture.height))) {
    return ::testing::AssertionFailure() << "send: " << c->LastError();
  }
  Update update;
  if (!c->ReadFramebufferUpdate(&update)) {
    return ::testing::AssertionFailure() << "read: " << c->LastError();
  }
  if (c->Framebuffer() != rfbtest::ExpectedPixels(picture, Rgb888())) {
    return ::testing::AssertionFailure() << "the picture differs";
  }
  return ::testing::AssertionSuccess();
}

// Ten thousand requests a second for three seconds, of every odd size, while
// the screen keeps still: nothing is sent for them but what is asked whole,
// the flooding viewer stays in step, and a second viewer is served meanwhile.
TEST(ChangedHostile, RequestFloodsOfEveryShape) {
  ServerProcess server;
  const RgbImage picture = NoisePicture(61, 37, 1);
  ASSERT_TRUE(StartOnPicture(&server, picture, 5)) << server.LastError();
  const rfbtest::ServerFigures base = rfbtest::SampleServer(server);

  Client flood, witness;
  ASSERT_TRUE(Connect(server, &flood));
  ASSERT_TRUE(Connect(server, &witness));
  ASSERT_TRUE(flood.SetEncodings({5, 0}));
  ASSERT_TRUE(InStep(&flood, picture));

  // Incremental requests only: the viewer holds the picture, so none of them
  // is answered, whatever rectangle it names.
  std::mt19937 random(2);
  int sent = 0;
  const int64_t start = NowMs();
  while (NowMs() - start < 3000) {
    Bytes batch;
    for (int i = 0; i < 100; ++i) {
      switch (random() % 5) {
        case 0:
          PutRequest(&batch, true, 0, 0, 0, 0);
          break;
        case 1:
          PutRequest(&batch, true, 65535, 65535, 65535, 65535);
          break;
        case 2:
          PutRequest(&batch, true, 0, 0, 65535, 65535);
          break;
        default:
          PutRequest(&batch, true, static_cast<uint16_t>(random() % 80),
                     static_cast<uint16_t>(random() % 50), static_cast<uint16_t>(random() % 80),
                     static_cast<uint16_t>(random() % 50));
          break;
      }
    }
    ASSERT_TRUE(flood.SendBytes(batch)) << flood.LastError();
    sent += 100;
    ASSERT_TRUE(flood.ReadAvailable(0).empty()) << "an answer to an incremental request on a still screen";
    if (sent % 2000 == 0) {
      ASSERT_TRUE(InStep(&witness, picture)) << "the other viewer, after " << sent;
    }
    SleepMs(10);
  }
  EXPECT_GE(sent, 20000);
  EXPECT_TRUE(flood.ReadAvailable(500).empty());
  EXPECT_TRUE(InStep(&flood, picture));

  // Non-incremental ones, read only after the flood: each update that comes
  // answers requests merged while the one before went out, and the stream
  // stays whole.
  Bytes batch;
  for (int i = 0; i < 100; ++i) PutRequest(&batch, false, 0, 0, 61, 37);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(flood.SendBytes(batch)) << flood.LastError();
    SleepMs(10);
  }
  int updates = 0;
  Update update;
  while (flood.ReadFramebufferUpdate(&update, 1500)) {
    ASSERT_EQ(flood.Framebuffer(), rfbtest::ExpectedPixels(picture, Rgb888()));
    ++updates;
  }
  EXPECT_FALSE(flood.PeerClosed()) << flood.LastError();
  EXPECT_GE(updates, 1);
  EXPECT_LE(updates, 2000) << "one answer at most per request";
  EXPECT_TRUE(InStep(&flood, picture));

  const rfbtest::ServerFigures after = rfbtest::SampleServer(server);
  EXPECT_LT(after.rssKb - base.rssKb, 32 * 1024) << "resident memory grew by " << after.rssKb - base.rssKb
                                                   << " KiB";
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ReadStderr().find("Sanitizer"), std::string::npos) << server.ReadStderr();
}

// The viewer's encoding list is read whole however long, and one cut short
// ends the connection without harm.
TEST(ChangedHostile, EncodingListsLongAndCutShort) {
  ServerProcess server;
  const RgbImage picture = NoisePicture(20, 12, 3);
  ASSERT_TRUE(StartOnPicture(&server, picture, 5)) << server.LastError();
  {
    Client c;
    ASSERT_TRUE(Connect(server, &c));
    std::vector<int32_t> many(65535, 16);
    many[40000] = 5;  // far into the list, in a later piece of it
    ASSERT_TRUE(c.SetEncodings(many));
    ASSERT_TRUE(InStep(&c, picture));
    ASSERT_TRUE(c.FramebufferUpdateRequest(false, 0, 0, 20, 12));
    Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
    EXPECT_EQ(update.rects[0].encoding, 5);
  }
  for (size_t cut : {2u, 4u, 5u, 11u}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of the list");
    Client c;
    ASSERT_TRUE(Connect(server, &c));
    // SetEncodings announcing three, then part of the first ones, then gone.
    Bytes message = {2, 0, 0, 3};
    for (size_t i = 0; i < cut; ++i) message.push_back(i % 4 == 3 ? 5 : 0);
    ASSERT_TRUE(c.SendBytes(message));
    c.Close();
  }
  Client after;
  ASSERT_TRUE(Connect(server, &after));
  EXPECT_TRUE(InStep(&after, picture));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ReadStderr().find("Sanitizer"), std::string::npos) << server.ReadStderr();
}

// The RFB 3.3 handshake of a viewer that only writes from then on.
bool RawHandshake(TcpPeer* peer) {
  Bytes got;
  if (!peer->ReadExact(12, &got) || !peer->Send(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n'})) {
    return false;
  }
  if (!peer->ReadExact(4, &got) || got != Bytes{0, 0, 0, 1}) return false;
  if (!peer->Send(Bytes{1}) || !peer->ReadExact(24, &got)) return false;
  const size_t nameLength = (size_t{got[20]} << 24) | (size_t{got[21]} << 16) | (size_t{got[22]} << 8) | got[23];
  return peer->ReadExact(nameLength, &got);
}

// A viewer that keeps asking for the whole screen but never reads: it is not
// silent, so only the sending can end it, and that ends it at the idle time
// (or the watchdog's period) after its socket stops taking data; the server's
// memory does not grow meanwhile, and everything is given back after.
TEST(ChangedHostile, ViewerThatNeverReadsIsClosedAndMemoryStaysBounded) {
  ServerProcess server;
  server.WriteRegistry({NumberValue("ufreq", 50), TextValue("sname", "Hostile"), NumberValue("security", 1),
                        NumberValue("encoding", 0), TextValue("password", ""), NumberValue("updates", 1)});
  ASSERT_TRUE(server.Start({"--screen", "virtual:1280x720"})) << server.LastError();
  {
    // One viewer first, so that whatever the first connection opens for good
    // (the trace log) is open in the figures to come back to.
    Client first;
    ASSERT_TRUE(Connect(server, &first));
  }
  // At rest: no connection, and the same threads and descriptors twice in a
  // row (its threads need a moment to end).
  rfbtest::ServerFigures base = rfbtest::SampleServer(server);
  for (int i = 0; i < 50; ++i) {
    SleepMs(200);
    const rfbtest::ServerFigures again = rfbtest::SampleServer(server);
    const bool still = again.threads == base.threads && again.fds == base.fds;
    base = again;
    if (base.connections == 0 && still) break;
  }

  TcpPeer peer;
  ASSERT_TRUE(peer.Connect(rfbtest::ServerAddress(), server.Port(), 5000, true));
  ASSERT_TRUE(RawHandshake(&peer));
  // 32 bits a pixel: a full update is 3.5 MiB.
  Bytes format = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  ASSERT_TRUE(peer.Send(format));
  const int64_t start = NowMs();
  long peakGrowthKb = 0;
  bool closed = false;
  int64_t closedAfter = 0;
  while (NowMs() - start < 40000) {
    Bytes request;
    PutRequest(&request, false, 0, 0, 1280, 720);
    peer.Send(request, 1000);
    const rfbtest::ServerFigures now = rfbtest::SampleServer(server);
    peakGrowthKb = std::max(peakGrowthKb, now.rssKb - base.rssKb);
    if (now.connections == 0) {
      closed = true;
      closedAfter = NowMs() - start;
      break;
    }
    SleepMs(250);
  }
  EXPECT_TRUE(closed) << "still connected after 40 s";
  EXPECT_LT(closedAfter, 25000);
  // Two 24-bit captures (2.6 MiB each), the message (3.5 MiB) and the
  // socket's own buffers: nothing that grows with the requests.
  EXPECT_LT(peakGrowthKb, 48 * 1024) << "resident memory grew by " << peakGrowthKb << " KiB";
  // Its threads and descriptors are given back.
  rfbtest::ServerFigures after = rfbtest::SampleServer(server);
  for (int i = 0; i < 50 && (after.threads != base.threads || after.fds != base.fds); ++i) {
    SleepMs(200);
    after = rfbtest::SampleServer(server);
  }
  EXPECT_EQ(after.threads, base.threads);
  EXPECT_EQ(after.fds, base.fds);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ReadStderr().find("Sanitizer"), std::string::npos) << server.ReadStderr();
}

}  // namespace
