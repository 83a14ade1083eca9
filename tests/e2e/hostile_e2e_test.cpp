// Hostile viewers against the real binary: one catalogue of byte sequences,
// each with the outcome it must have (the connection closed, the stream still
// in step, the server still accepting, the other viewers untouched), run
// side by side on several servers; a viewer that closes at every byte
// position of every message; resets and descriptor exhaustion at accept.
// Under the AddressSanitizer/UndefinedBehaviorSanitizer build the server
// aborts on the first fault, which every check below then notices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/support/server_figures.h"
#include "tests/support/tcp_peer.h"

namespace {

using rfbtest::Client;
using rfbtest::Format;
using rfbtest::NumberValue;
using rfbtest::RgbImage;
using rfbtest::ServerProcess;
using rfbtest::TextValue;
using rfbtest::NowMs;
using rfbtest::OpenDescriptors;
using rfbtest::TcpPeer;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 37;  // not a multiple of 4 nor of the 16-pixel tiles
constexpr int kHeight = 23;
constexpr int kHandshakeTimeoutMs = 30000;
// Bounds for waits that the server's own time-outs end: theirs plus room for
// a loaded machine and the sanitizer builds.
constexpr int kMessageCloseBoundMs = 25000;
constexpr int kHandshakeCloseBoundMs = kHandshakeTimeoutMs + 25000;
constexpr int kReadBoundMs = 20000;
constexpr int kSettleBoundMs = 20000;
// Connections to one server at a time: the listener takes one handshake at a
// time with a backlog of 1, and more callers than it queues would wait for
// SYN retransmissions instead of testing anything.
constexpr int kWorkersPerServer = 3;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---------------------------------------------------------------------------
// Wire bytes, written out by hand from RFC 6143.

void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

const Bytes kVersion = Text("RFB 003.003\n");

struct WireFormat {
  uint8_t bpp, depth, bigEndian, trueColour;
  uint16_t redMax, greenMax, blueMax;
  uint8_t redShift, greenShift, blueShift;
};

Bytes SetPixelFormat(const WireFormat& f) {
  Bytes b = {0, 0, 0, 0, f.bpp, f.depth, f.bigEndian, f.trueColour};
  Put16(&b, f.redMax);
  Put16(&b, f.greenMax);
  Put16(&b, f.blueMax);
  b.insert(b.end(), {f.redShift, f.greenShift, f.blueShift, 0, 0, 0});
  return b;
}

Format DecodingFormat(const WireFormat& f) {
  Format d;
  d.bitsPerPixel = f.bpp;
  d.depth = f.depth;
  d.bigEndian = f.bigEndian != 0;
  d.trueColour = f.trueColour != 0;
  d.redMax = f.redMax;
  d.greenMax = f.greenMax;
  d.blueMax = f.blueMax;
  d.redShift = f.redShift;
  d.greenShift = f.greenShift;
  d.blueShift = f.blueShift;
  return d;
}

Bytes SetEncodings(uint16_t count) {
  Bytes b = {2, 0};
  Put16(&b, count);
  for (uint32_t i = 0; i < count; ++i) Put32(&b, i % 2 ? 0 : 5);
  return b;
}

Bytes FixColourMapEntries(uint16_t count) {
  Bytes b = {1, 0, 0, 0};
  Put16(&b, count);
  for (uint32_t i = 0; i < count; ++i) {
    Put16(&b, static_cast<uint16_t>(i));
    Put16(&b, 0x8000);
    Put16(&b, 0xFFFF);
  }
  return b;
}

Bytes UpdateRequest(uint8_t incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  Bytes b = {3, incremental};
  Put16(&b, x);
  Put16(&b, y);
  Put16(&b, w);
  Put16(&b, h);
  return b;
}

Bytes KeyEvent(uint8_t down, uint32_t keysym) {
  Bytes b = {4, down, 0, 0};
  Put32(&b, keysym);
  return b;
}

Bytes PointerEvent(uint8_t mask, uint16_t x, uint16_t y) {
  Bytes b = {5, mask};
  Put16(&b, x);
  Put16(&b, y);
  return b;
}

Bytes CutTextHeader(uint32_t length) {
  Bytes b = {6, 0, 0, 0};
  Put32(&b, length);
  return b;
}

Bytes CutText(const std::string& text) {
  return Concat({CutTextHeader(static_cast<uint32_t>(text.size())), Text(text)});
}

// The header of every update the server sends: one rectangle over the whole
// screen in the connection's encoding.
Bytes UpdateHeader(int encoding) {
  Bytes b = {0, 0, 0, 1, 0, 0, 0, 0};
  Put16(&b, kWidth);
  Put16(&b, kHeight);
  Put32(&b, static_cast<uint32_t>(encoding));
  return b;
}

// ---------------------------------------------------------------------------
// What the server process holds, from /proc and from `quorvalex status`.

using Figures = rfbtest::ServerFigures;

Figures Sample(ServerProcess& server) { return rfbtest::SampleServer(server); }
std::string Describe(const Figures& f) { return rfbtest::DescribeFigures(f); }

// A server with no viewer, and the wait until it is back there.
Figures AtRest(ServerProcess& server) { return rfbtest::WaitAtRest(server, kSettleBoundMs); }
Figures SettleTo(ServerProcess& server, const Figures& base) {
  return rfbtest::WaitSettled(server, base, kSettleBoundMs);
}

void ExpectBackToBase(const Figures& now, const Figures& base, const std::string& what) {
  EXPECT_EQ(base.fds, now.fds) << what << ": open descriptors";
  EXPECT_EQ(base.threads, now.threads) << what << ": threads";
  EXPECT_TRUE(now.statusAnswered) << what << ": `quorvalex status` did not answer";
  EXPECT_EQ(112, now.icon) << what << ": the icon is not the idle one";
  if (now.connections >= 0) EXPECT_EQ(0, now.connections) << what << ": live connections";
}

// ---------------------------------------------------------------------------
// The servers of the catalogue.

RgbImage NoisePicture(unsigned seed) { return rfbtest::NoisePicture(kWidth, kHeight, seed); }

// Decoded picture checks use this format; the witnesses use 32 bits.
const WireFormat kCheckFormat = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
const WireFormat kWitnessFormat = {32, 24, 1, 1, 255, 255, 255, 0, 8, 16};

struct Server {
  std::string name;
  int encoding = 0;
  int security = 1;
  std::string password;
  RgbImage picture;
  ServerProcess process;
  Figures base;

  std::string InputLogPath() const { return process.Dir() + "/input.log"; }
  std::string ReadInputLog() const {
    std::ifstream in(InputLogPath());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

bool Start(Server* s, const std::string& name, int encoding, int security,
           const std::string& password, unsigned seed) {
  s->name = name;
  s->encoding = encoding;
  s->security = security;
  s->password = password;
  s->picture = NoisePicture(seed);
  const std::string picturePath = s->process.Dir() + "/screen.ppm";
  if (!rfbtest::WritePpm(picturePath, s->picture)) return false;
  s->process.WriteRegistry({NumberValue("ufreq", 100), TextValue("sname", "Hostile"),
                            NumberValue("security", security), NumberValue("encoding", encoding),
                            TextValue("password", password)});
  return s->process.Start({"--screen-image", picturePath, "--input-log", s->InputLogPath()});
}

// The server ends with code 0 when asked to, and no sanitizer has reported
// anything meanwhile. Returns the failure, empty when none.
std::string CleanEnd(Server& s) {
  const int status = s.process.Stop();
  const std::string err = s.process.ReadStderr();
  if (status != 0) return s.name + " ended with " + std::to_string(status) + "; stderr: " + err;
  if (err.find("Sanitizer") != std::string::npos) return s.name + ": " + err;
  return "";
}

// A viewer that completes its handshake. Reads stay bounded.
std::string Handshaken(Server& s, Client* c) {
  rfbtest::ServerInit init;
  if (!c->Connect(rfbtest::ServerAddress(), s.process.Port())) return "connect: " + c->LastError();
  if (!c->Handshake(s.password, &init, kReadBoundMs)) return "handshake: " + c->LastError();
  return "";
}

// The stream is in step when a SetPixelFormat is taken and the next update
// decodes into exactly the picture on the screen.
std::string ExpectInStep(Server& s, Client* c) {
  const Format f = DecodingFormat(kCheckFormat);
  if (!c->SetPixelFormat(f)) return "SetPixelFormat: " + c->LastError();
  rfbtest::Update update;
  if (!c->ReadFramebufferUpdate(&update, kReadBoundMs)) return "update: " + c->LastError();
  if (c->Framebuffer() != rfbtest::ExpectedPixels(s.picture, f)) return "update shows another picture";
  return "";
}

// One full viewer: handshake, a format, an update showing the picture, gone.
std::string ServeOneViewer(Server& s) {
  Client c;
  std::string failure = Handshaken(s, &c);
  return failure.empty() ? ExpectInStep(s, &c) : failure;
}

// A viewer that stays connected through the whole catalogue, takes every
// update and checks it, and keeps talking so that the silence rule leaves it.
class Witness {
 public:
  explicit Witness(Server* s) : server_(s) { thread_ = std::thread([this] { Run(); }); }
  ~Witness() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    client_.Close();
  }
  int Updates() const { return updates_.load(); }
  const std::string& Failure() const { return failure_; }

 private:
  void Run() {
    failure_ = Handshaken(*server_, &client_);
    if (!failure_.empty()) return;
    const Format f = DecodingFormat(kWitnessFormat);
    if (!client_.SetPixelFormat(f)) {
      failure_ = "SetPixelFormat: " + client_.LastError();
      return;
    }
    const std::vector<uint32_t> expected = rfbtest::ExpectedPixels(server_->picture, f);
    while (!stop_.load()) {
      rfbtest::Update update;
      if (!client_.FramebufferUpdateRequest(true, 0, 0, kWidth, kHeight) ||
          !client_.ReadFramebufferUpdate(&update, kReadBoundMs)) {
        failure_ = "witness lost its connection: " + client_.LastError();
        return;
      }
      if (client_.Framebuffer() != expected) {
        failure_ = "witness saw another picture";
        return;
      }
      updates_.fetch_add(1);
    }
  }

  Server* server_;
  Client client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> updates_{0};
  std::string failure_;
};

// ---------------------------------------------------------------------------
// The catalogue.

enum class Phase {
  kFromConnect,     // the bytes are the viewer's side from its first byte
  kAfterHandshake,  // the viewer first completes the handshake
};

enum class Then {
  kStays,       // the viewer keeps the connection and watches the outcome
  kCloses,      // the viewer closes at once after its bytes
  kHalfCloses,  // the viewer ends its sending side and reads to the end
};

enum class Expect {
  kServed,            // the handshake goes on and the stream is in step
  kClosed,            // the server closes the connection
  kReleased,          // nothing to watch: the viewer left; the server's figures tell
  kSecurityFailed,    // security result 1, then the server closes
  kNoSecurityResult,  // security type 2 and the challenge, then the server closes: nothing was checked
  kPicture,           // updates in the row's format show the picture
  kFramed,            // updates arrive whole in the row's format (sizes, headers)
  kHeaderThenClosed,  // an update header, no payload, then the server closes
};

enum ServerId { kRawServer, kHextileServer, kPasswordServer, kCutServer, kServerCount };

struct Row {
  std::string name;
  ServerId server;
  Phase phase;
  Bytes bytes;
  Then then;
  Expect expect;
  WireFormat format;  // kPicture, kFramed
};

const char kPassword[] = "hostile1";

// The picture as a viewer of format f sees it when the three components are
// combined by exclusive or, the server's rule: the same as the usual inclusive
// or while the fields do not overlap, and the only defined answer when odd
// maxima and shifts make them overlap. Each component's value comes from the
// test client's own conversion.
std::vector<uint32_t> CombinedPixels(const RgbImage& image, const Format& f) {
  std::vector<uint32_t> pixels;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    pixels.push_back(rfbtest::ExpectedPixelValue(f, image.rgb[i], 0, 0) ^
                     rfbtest::ExpectedPixelValue(f, 0, image.rgb[i + 1], 0) ^
                     rfbtest::ExpectedPixelValue(f, 0, 0, image.rgb[i + 2]));
  }
  return pixels;
}

// Reads the server's updates in a format whose pixel size has no decoder: the
// header, then width x height x (bits / 8) bytes of Raw payload, twice.
std::string ExpectRawFraming(Client* c, const WireFormat& f) {
  const size_t payload = static_cast<size_t>(kWidth) * kHeight * (f.bpp / 8);
  for (int i = 0; i < 2; ++i) {
    Bytes header, body;
    if (!c->ReadExact(16, &header, kReadBoundMs)) return "update header: " + c->LastError();
    if (header != UpdateHeader(0)) return "update header out of step";
    if (payload > 0 && !c->ReadExact(payload, &body, kReadBoundMs)) {
      return "payload of " + std::to_string(payload) + " bytes: " + c->LastError();
    }
  }
  return "";
}

std::string CheckSecurityFailed(const Bytes& afterVersion) {
  // Security type 2, a 16-byte challenge, then the result 1.
  if (afterVersion.size() != 24) return "got " + std::to_string(afterVersion.size()) + " bytes";
  if (Prefix(afterVersion, 4) != Bytes{0, 0, 0, 2}) return "security type is not 2";
  if (Bytes(afterVersion.begin() + 20, afterVersion.end()) != Bytes{0, 0, 0, 1}) {
    return "security result is not 1";
  }
  return "";
}

std::string RunHalfClosingRow(Server& s, const Row& row) {
  TcpPeer peer;
  if (!peer.Connect(rfbtest::ServerAddress(), s.process.Port(), kReadBoundMs)) return "connect";
  if (!peer.Send(row.bytes)) return "send";
  peer.ShutdownWrite();
  Bytes got;
  if (!peer.ReadUntilClosed(&got, kHandshakeCloseBoundMs)) return "the server kept the connection";
  if (Prefix(got, std::min<size_t>(12, got.size())) != kVersion) return "no server version first";
  if (row.expect == Expect::kSecurityFailed) {
    return CheckSecurityFailed(Bytes(got.begin() + 12, got.end()));
  }
  if (row.expect == Expect::kNoSecurityResult) {
    // Security type 2 and the 16-byte challenge; an answer that never came
    // whole was not checked, so no result follows.
    if (got.size() != 12 + 20) return "got " + std::to_string(got.size() - 12) + " bytes";
    if (Bytes(got.begin() + 12, got.begin() + 16) != Bytes{0, 0, 0, 2}) {
      return "security type is not 2";
    }
  }
  return "";
}

std::string RunRow(Server& s, const Row& row) {
  if (row.then == Then::kHalfCloses) return RunHalfClosingRow(s, row);
  Client c;
  if (row.phase == Phase::kAfterHandshake) {
    std::string failure = Handshaken(s, &c);
    if (!failure.empty()) return failure;
  } else {
    Bytes version;
    if (!c.Connect(rfbtest::ServerAddress(), s.process.Port())) return "connect: " + c.LastError();
    if (!c.ReadExact(12, &version, kReadBoundMs)) return "server version: " + c.LastError();
  }
  if (!row.bytes.empty() && !c.SendBytes(row.bytes, kReadBoundMs)) return "send: " + c.LastError();
  if (row.then == Then::kCloses) {
    c.Close();
    return "";
  }

  Bytes got;
  switch (row.expect) {
    case Expect::kServed:
      if (row.phase == Phase::kFromConnect) {
        uint32_t type = 0;
        rfbtest::ServerInit init;
        if (!c.ReadSecurityType(&type, kReadBoundMs)) return "security type: " + c.LastError();
        if (type != static_cast<uint32_t>(s.security)) return "security type " + std::to_string(type);
        if (!c.SendClientInit(1) || !c.ReadServerInit(&init, kReadBoundMs)) {
          return "ServerInit: " + c.LastError();
        }
        if (init.width != kWidth || init.height != kHeight) return "ServerInit size";
      }
      return ExpectInStep(s, &c);
    case Expect::kClosed:
      return c.WaitClosed(row.phase == Phase::kFromConnect ? kHandshakeCloseBoundMs
                                                           : kMessageCloseBoundMs)
                 ? ""
                 : "the server kept the connection: " + c.LastError();
    case Expect::kReleased:
      return "";
    case Expect::kNoSecurityResult:
      if (!c.ReadExact(20, &got, kReadBoundMs)) return "security bytes: " + c.LastError();
      got = c.ReadAvailable(kHandshakeCloseBoundMs);
      if (!got.empty()) return "a security result came: " + std::to_string(got.size()) + " bytes";
      return c.PeerClosed() ? "" : "the server kept the connection";
    case Expect::kSecurityFailed:
      if (!c.ReadExact(24, &got, kReadBoundMs)) return "security bytes: " + c.LastError();
      if (!c.WaitClosed(kReadBoundMs)) return "the server kept the connection";
      return CheckSecurityFailed(got);
    case Expect::kPicture: {
      const Format f = DecodingFormat(row.format);
      c.SetDecodeFormat(f);
      const std::vector<uint32_t> expected = CombinedPixels(s.picture, f);
      for (int i = 0; i < 2; ++i) {
        rfbtest::Update update;
        if (!c.ReadFramebufferUpdate(&update, kReadBoundMs)) return "update: " + c.LastError();
        if (c.Framebuffer() != expected) return "update shows another picture";
      }
      return "";
    }
    case Expect::kFramed:
      if (s.encoding == 0) return ExpectRawFraming(&c, row.format);
      c.SetDecodeFormat(DecodingFormat(row.format));
      for (int i = 0; i < 2; ++i) {
        rfbtest::Update update;
        if (!c.ReadFramebufferUpdate(&update, kReadBoundMs)) return "update: " + c.LastError();
      }
      return "";
    case Expect::kHeaderThenClosed:
      if (!c.ReadExact(16, &got, kReadBoundMs)) return "update header: " + c.LastError();
      if (got != UpdateHeader(s.encoding)) return "update header out of step";
      return c.WaitClosed(kReadBoundMs) ? "" : "the server kept the connection";
  }
  return "unknown expectation";
}

struct OddFormat {
  const char* name;
  WireFormat format;
};

// Every odd value a SetPixelFormat can carry; none may crash the server or
// make it compute something undefined.
const OddFormat kOddFormats[] = {
    {"0 bits per pixel", {0, 0, 0, 1, 255, 255, 255, 16, 8, 0}},
    {"1 bit per pixel", {1, 1, 0, 1, 1, 1, 1, 0, 0, 0}},
    {"7 bits per pixel", {7, 7, 0, 1, 3, 3, 1, 0, 2, 4}},
    {"24 bits per pixel", {24, 24, 0, 1, 255, 255, 255, 16, 8, 0}},
    {"64 bits per pixel", {64, 24, 1, 1, 255, 255, 255, 16, 8, 0}},
    {"255 bits per pixel", {255, 255, 0, 1, 65535, 65535, 65535, 255, 128, 0}},
    {"depth 0", {8, 0, 0, 1, 7, 7, 3, 0, 3, 6}},
    {"maxima 0", {16, 16, 0, 1, 0, 0, 0, 0, 5, 10}},
    {"maxima 65535 in 32 bits", {32, 24, 0, 1, 65535, 65535, 65535, 0, 8, 16}},
    {"maxima 65535 in 16 bits", {16, 16, 1, 1, 65535, 65535, 65535, 0, 5, 11}},
    {"shifts 16 in 16 bits", {16, 16, 0, 1, 31, 31, 31, 16, 16, 16}},
    {"shifts 31", {32, 24, 0, 1, 255, 255, 255, 31, 31, 31}},
    {"shifts 32", {32, 24, 1, 1, 255, 255, 255, 32, 32, 32}},
    {"shifts 255", {8, 8, 0, 1, 7, 7, 3, 255, 255, 255}},
    {"big-endian flag 255", {16, 16, 255, 1, 31, 63, 31, 11, 5, 0}},
    {"colour-map flag", {8, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
};

std::vector<Row> Catalogue() {
  const Phase connect = Phase::kFromConnect;
  const Phase after = Phase::kAfterHandshake;
  const WireFormat none = {};
  std::vector<Row> rows = {
      // The opening.
      {"version of twelve 0xFF bytes is served as 3.3", kRawServer, connect, Bytes(12, 0xFF),
       Then::kStays, Expect::kServed, none},
      {"version of twelve NUL bytes is served as 3.3", kRawServer, connect, Bytes(12, 0),
       Then::kStays, Expect::kServed, none},
      {"nothing, then close", kRawServer, connect, {}, Then::kCloses, Expect::kReleased, none},
      {"five bytes of the version, then close", kRawServer, connect, Text("RFB 0"), Then::kCloses,
       Expect::kReleased, none},
      {"five bytes of the version, then the sending side ends", kRawServer, connect, Text("RFB 0"),
       Then::kHalfCloses, Expect::kClosed, none},
      {"version, then the sending side ends before ClientInit", kRawServer, connect, kVersion,
       Then::kHalfCloses, Expect::kClosed, none},
      {"challenge response cut short at 8 bytes", kPasswordServer, connect,
       Concat({kVersion, Bytes(8, 0x5A)}), Then::kHalfCloses, Expect::kNoSecurityResult, none},
      {"challenge response of 16 zero bytes", kPasswordServer, connect,
       Concat({kVersion, Bytes(16, 0)}), Then::kStays, Expect::kSecurityFailed, none},
      {"the right challenge response is served", kPasswordServer, after, {}, Then::kStays,
       Expect::kServed, none},

      // Messages read whole, however long; the stream stays in step.
      {"SetEncodings with 0 entries", kRawServer, after, SetEncodings(0), Then::kStays,
       Expect::kServed, none},
      {"SetEncodings with 65535 entries", kRawServer, after, SetEncodings(65535), Then::kStays,
       Expect::kServed, none},
      {"FixColourMapEntries with 0 colours", kRawServer, after, FixColourMapEntries(0),
       Then::kStays, Expect::kServed, none},
      {"FixColourMapEntries with 65535 colours", kRawServer, after, FixColourMapEntries(65535),
       Then::kStays, Expect::kServed, none},
      {"ClientCutText of length 0", kRawServer, after, CutText(""), Then::kStays, Expect::kServed,
       none},
      {"ClientCutText of 5000 bytes", kRawServer, after, CutText(std::string(5000, 'q')),
       Then::kStays, Expect::kServed, none},
      {"FramebufferUpdateRequest with every field at its maximum", kRawServer, after,
       UpdateRequest(0xFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), Then::kStays, Expect::kServed, none},
      {"key symbols 0 and 0xFFFFFFFF", kRawServer, after,
       Concat({KeyEvent(1, 0), KeyEvent(0, 0), KeyEvent(0xFF, 0xFFFFFFFF),
               KeyEvent(0, 0xFFFFFFFF)}),
       Then::kStays, Expect::kServed, none},
      {"pointer at the far corners and past them", kRawServer, after,
       Concat({PointerEvent(0xFF, 0xFFFF, 0xFFFF), PointerEvent(0, 0x8000, 0x7FFF),
               PointerEvent(1, kWidth, kHeight), PointerEvent(0, 0, 0)}),
       Then::kStays, Expect::kServed, none},

      // Messages that end the connection.
      {"unknown message type 7", kRawServer, after, {7}, Then::kStays, Expect::kClosed, none},
      {"unknown message type 255", kRawServer, after, {255, 1, 2, 3}, Then::kStays,
       Expect::kClosed, none},
      {"ClientCutText announcing 0xFFFFFFFF bytes, then silence", kRawServer, after,
       Concat({CutTextHeader(0xFFFFFFFF), Bytes(65536, 'z')}), Then::kStays, Expect::kClosed,
       none},

      // A viewer that stops inside a message is closed by the read time-out.
      {"silence after the handshake", kRawServer, after, {}, Then::kStays, Expect::kClosed, none},
      {"SetPixelFormat stops after its type byte", kRawServer, after, {0}, Then::kStays,
       Expect::kClosed, none},
      {"SetPixelFormat stops after 10 of 20 bytes", kRawServer, after,
       Prefix(SetPixelFormat(kCheckFormat), 10), Then::kStays, Expect::kClosed, none},
      {"SetEncodings stops inside its list", kRawServer, after, Prefix(SetEncodings(3), 10),
       Then::kStays, Expect::kClosed, none},
      {"FixColourMapEntries stops inside its colours", kRawServer, after,
       Prefix(FixColourMapEntries(2), 9), Then::kStays, Expect::kClosed, none},
      {"FramebufferUpdateRequest stops after 5 bytes", kRawServer, after,
       Prefix(UpdateRequest(0, 1, 2, 3, 4), 5), Then::kStays, Expect::kClosed, none},
      {"KeyEvent stops after its type byte", kRawServer, after, {4}, Then::kStays,
       Expect::kClosed, none},
      {"PointerEvent stops after 3 bytes", kRawServer, after, Prefix(PointerEvent(1, 2, 3), 3),
       Then::kStays, Expect::kClosed, none},
      {"ClientCutText stops inside its length", kRawServer, after, Prefix(CutText("abc"), 5),
       Then::kStays, Expect::kClosed, none},
      {"ClientCutText stops inside its text", kRawServer, after,
       Prefix(CutText("abcdefghij"), 11), Then::kStays, Expect::kClosed, none},
      {"a message cut short, then the sending side ends", kRawServer, connect,
       Concat({kVersion, {1}, Prefix(SetPixelFormat(kCheckFormat), 7)}), Then::kHalfCloses,
       Expect::kClosed, none},
  };

  // Long runs of printable characters: whatever the host keeps of typed text
  // must stay within its bounds.
  Bytes typing;
  for (int i = 0; i < 150; ++i) {
    const uint32_t symbol = static_cast<uint32_t>('a' + i % 26);
    typing = Concat({typing, KeyEvent(1, symbol), KeyEvent(0, symbol)});
  }
  rows.push_back({"150 typed characters", kRawServer, after, typing, Then::kStays,
                  Expect::kServed, none});

  for (const OddFormat& odd : kOddFormats) {
    const WireFormat& f = odd.format;
    const bool decodable = (f.bpp == 8 || f.bpp == 16 || f.bpp == 32) && f.trueColour != 0;
    const bool hextileCan = f.bpp == 8 || f.bpp == 16 || f.bpp == 32;
    rows.push_back({std::string("Raw, SetPixelFormat with ") + odd.name, kRawServer, after,
                    SetPixelFormat(f), Then::kStays, decodable ? Expect::kPicture : Expect::kFramed,
                    f});
    rows.push_back({std::string("Hextile, SetPixelFormat with ") + odd.name, kHextileServer, after,
                    SetPixelFormat(f), Then::kStays,
                    decodable    ? Expect::kPicture
                    : hextileCan ? Expect::kFramed
                                 : Expect::kHeaderThenClosed,
                    f});
  }
  return rows;
}

// A viewer that closes at every byte position: of the version, before its
// ClientInit, of the challenge response, and of every client message.
// Key and pointer events are only ever cut short here, so the input log must
// stay empty.
std::vector<Row> ClosingAtEveryByte() {
  std::vector<Row> rows;
  for (size_t n = 0; n < kVersion.size(); ++n) {
    rows.push_back({"version, close after " + std::to_string(n) + " bytes", kCutServer,
                    Phase::kFromConnect, Prefix(kVersion, n), Then::kCloses, Expect::kReleased, {}});
  }
  rows.push_back({"version, close before ClientInit", kCutServer, Phase::kFromConnect, kVersion,
                  Then::kCloses, Expect::kReleased, {}});
  for (size_t n = 0; n <= 16; ++n) {
    rows.push_back({"challenge response, close after " + std::to_string(n) + " bytes",
                    kPasswordServer, Phase::kFromConnect, Concat({kVersion, Bytes(n, 0x33)}),
                    Then::kCloses, Expect::kReleased, {}});
  }
  struct Message {
    const char* name;
    Bytes bytes;
    bool injects;
  };
  const Message messages[] = {
      {"SetPixelFormat", SetPixelFormat(kCheckFormat), false},
      {"FixColourMapEntries", FixColourMapEntries(1), false},
      {"SetEncodings", SetEncodings(2), false},
      {"FramebufferUpdateRequest", UpdateRequest(1, 0, 0, kWidth, kHeight), false},
      {"KeyEvent", KeyEvent(1, 'a'), true},
      {"PointerEvent", PointerEvent(1, 5, 5), true},
      {"ClientCutText", CutText("abc"), false},
  };
  rows.push_back({"close right after the handshake", kCutServer, Phase::kAfterHandshake, {},
                  Then::kCloses, Expect::kReleased, {}});
  for (const Message& m : messages) {
    const size_t last = m.injects ? m.bytes.size() - 1 : m.bytes.size();
    for (size_t n = 1; n <= last; ++n) {
      rows.push_back({std::string(m.name) + ", close after " + std::to_string(n) + " bytes",
                      kCutServer, Phase::kAfterHandshake, Prefix(m.bytes, n), Then::kCloses,
                      Expect::kReleased, {}});
    }
  }
  return rows;
}

struct RowResult {
  std::string name;
  std::string failure;
};

// Runs the rows of each server on kWorkersPerServer threads of its own.
std::vector<RowResult> RunRows(std::vector<std::unique_ptr<Server>>& servers,
                               const std::vector<Row>& rows) {
  std::vector<RowResult> results(rows.size());
  std::vector<std::thread> workers;
  std::vector<std::atomic<size_t>> next(servers.size());
  for (auto& n : next) n.store(0);
  for (size_t id = 0; id < servers.size(); ++id) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].server == static_cast<ServerId>(id)) mine.push_back(i);
    }
    for (int w = 0; w < kWorkersPerServer; ++w) {
      workers.emplace_back([&, id, mine] {
        for (size_t k = next[id].fetch_add(1); k < mine.size(); k = next[id].fetch_add(1)) {
          const Row& row = rows[mine[k]];
          results[mine[k]] = {row.name, RunRow(*servers[id], row)};
        }
      });
    }
  }
  for (std::thread& t : workers) t.join();
  return results;
}

// The one wait of thirty seconds: a viewer that connects and says nothing
// holds the listener until the handshake time-out, and the viewer queued
// behind it is served afterwards. Beside it, on a second server, a viewer
// that stops after five bytes of its version. Returns failures, one a line.
std::string RunHandshakeTimeOuts() {
  std::string failures;
  Server silent, stalled;
  if (!Start(&silent, "silent", 0, 1, "", 11)) return "silent server: " + silent.process.LastError();
  if (!Start(&stalled, "stalled", 0, 1, "", 12)) {
    return "stalled server: " + stalled.process.LastError();
  }

  std::thread second([&] {
    Client mute;
    if (!mute.Connect(rfbtest::ServerAddress(), stalled.process.Port())) {
      failures += "stalled: connect\n";
      return;
    }
    Bytes version;
    if (!mute.ReadExact(12, &version, kReadBoundMs) || !mute.SendBytes(Text("RFB 0"))) {
      failures += "stalled: version\n";
      return;
    }
    if (!mute.WaitClosed(kHandshakeCloseBoundMs)) {
      failures += "stalled: a viewer stopping inside its version was not closed\n";
    }
  });

  Client mute, queued;
  std::string silentFailure;
  if (!mute.Connect(rfbtest::ServerAddress(), silent.process.Port())) {
    silentFailure = "silent: connect\n";
  } else if (!queued.Connect(rfbtest::ServerAddress(), silent.process.Port())) {
    silentFailure = "silent: the queued viewer could not connect\n";
  } else {
    Bytes version;
    if (!mute.ReadExact(12, &version, kReadBoundMs)) silentFailure += "silent: no version\n";
    if (!mute.WaitClosed(kHandshakeCloseBoundMs)) {
      silentFailure += "silent: a viewer that sends nothing was not closed\n";
    }
    rfbtest::ServerInit init;
    if (!queued.Handshake("", &init, kHandshakeCloseBoundMs)) {
      silentFailure += "silent: the queued viewer was not served: " + queued.LastError() + "\n";
    } else {
      std::string inStep = ExpectInStep(silent, &queued);
      if (!inStep.empty()) silentFailure += "silent: queued viewer: " + inStep + "\n";
    }
  }
  second.join();
  std::string after = ServeOneViewer(stalled);
  if (!after.empty()) failures += "stalled: the next viewer: " + after + "\n";
  for (Server* s : {&silent, &stalled}) {
    std::string end = CleanEnd(*s);
    if (!end.empty()) failures += end + "\n";
  }
  return silentFailure + failures;
}

TEST(HostileViewers, Catalogue) {
  std::vector<std::unique_ptr<Server>> servers;
  const struct {
    const char* name;
    int encoding, security;
    const char* password;
  } setups[kServerCount] = {{"raw", 0, 1, ""},
                            {"hextile", 5, 1, ""},
                            {"password", 0, 2, kPassword},
                            {"closing", 0, 1, ""}};
  for (int id = 0; id < kServerCount; ++id) {
    servers.push_back(std::make_unique<Server>());
    ASSERT_TRUE(Start(servers.back().get(), setups[id].name, setups[id].encoding,
                      setups[id].security, setups[id].password, 100u + static_cast<unsigned>(id)))
        << setups[id].name << ": " << servers.back()->process.LastError();
  }
  // The first viewer opens what the server keeps open from then on (the
  // trace log); the figures to come back to are taken after it.
  for (auto& s : servers) {
    ASSERT_EQ("", ServeOneViewer(*s)) << s->name;
    s->base = AtRest(s->process);
    std::printf("[ figures  ] %s server at rest: %s\n", s->name.c_str(), Describe(s->base).c_str());
  }

  std::string timeOutFailures;
  std::thread timeOuts([&] { timeOutFailures = RunHandshakeTimeOuts(); });
  std::vector<std::unique_ptr<Witness>> witnesses;
  for (auto& s : servers) witnesses.push_back(std::make_unique<Witness>(s.get()));

  std::vector<Row> rows = Catalogue();
  const std::vector<Row> closing = ClosingAtEveryByte();
  rows.insert(rows.end(), closing.begin(), closing.end());
  const int64_t started = NowMs();
  for (const RowResult& r : RunRows(servers, rows)) EXPECT_EQ("", r.failure) << r.name;
  std::printf("[ figures  ] %zu rows in %lld ms\n", rows.size(),
              static_cast<long long>(NowMs() - started));

  // Key and pointer events cut short injected nothing.
  Server& cut = *servers[kCutServer];
  EXPECT_EQ("", cut.ReadInputLog()) << "input injected by a message that never arrived whole";

  for (size_t id = 0; id < servers.size(); ++id) {
    Server& s = *servers[id];
    witnesses[id]->Stop();
    EXPECT_EQ("", witnesses[id]->Failure()) << s.name;
    EXPECT_GT(witnesses[id]->Updates(), 0) << s.name;
    ASSERT_TRUE(s.process.Running()) << s.name << " server ended; stderr: " << s.process.ReadStderr();
    EXPECT_EQ("", ServeOneViewer(s)) << s.name << ": the server no longer serves";
    const Figures after = SettleTo(s.process, s.base);
    std::printf("[ figures  ] %s server after: %s; witness took %d updates\n", s.name.c_str(),
                Describe(after).c_str(), witnesses[id]->Updates());
    ExpectBackToBase(after, s.base, s.name);
  }

  // Whole key and pointer events still reach the input, so the empty log
  // above means something.
  {
    Client c;
    ASSERT_EQ("", Handshaken(cut, &c));
    ASSERT_TRUE(c.SendBytes(Concat({KeyEvent(1, 'a'), KeyEvent(0, 'a'), PointerEvent(1, 5, 5),
                                    PointerEvent(0, 5, 5)})));
    const int64_t deadline = NowMs() + kReadBoundMs;
    std::string log;
    while (NowMs() < deadline) {
      log = cut.ReadInputLog();
      if (log.find("key 0x41 0x1e down") != std::string::npos &&
          log.find("mouse ") != std::string::npos) {
        break;
      }
      SleepMs(100);
    }
    EXPECT_NE(std::string::npos, log.find("key 0x41 0x1e down")) << log;
    EXPECT_NE(std::string::npos, log.find("mouse ")) << log;
  }

  timeOuts.join();
  EXPECT_EQ("", timeOutFailures);
  for (auto& s : servers) EXPECT_EQ("", CleanEnd(*s));
}

// The handshake time-out bounds how long one viewer holds the listener, not
// merely how long it may pause: a viewer that sends one byte of its version
// every 20 seconds must not keep the viewer queued behind it waiting until it
// has trickled out its whole handshake.
TEST(HostileViewers, TricklingViewerHoldsTheListenerNoLongerThanTheTimeOut) {
  constexpr int kTrickleMs = 20000;
  constexpr int kTrickledBytes = 5;  // 100 seconds of trickle, far past the time-out
  Server s;
  ASSERT_TRUE(Start(&s, "trickle", 0, 1, "", 31)) << s.process.LastError();
  ASSERT_EQ("", ServeOneViewer(s));

  Client trickling, queued;
  Bytes version;
  ASSERT_TRUE(trickling.Connect(rfbtest::ServerAddress(), s.process.Port()));
  ASSERT_TRUE(trickling.ReadExact(12, &version, kReadBoundMs));
  ASSERT_TRUE(queued.Connect(rfbtest::ServerAddress(), s.process.Port()));
  bool served = false;
  int sent = 0;
  for (; sent < kTrickledBytes && !served; ++sent) {
    if (!trickling.SendBytes(&kVersion[sent], 1)) break;  // closed already
    served = queued.ReadExact(12, &version, kTrickleMs);
  }
  std::printf("[ figures  ] the queued viewer was %s after %d trickled bytes\n",
              served ? "served" : "still waiting", sent);
  EXPECT_TRUE(served) << "the listener stayed with a viewer that sent one byte every "
                      << kTrickleMs / 1000 << " s for " << kTrickledBytes * kTrickleMs / 1000
                      << " s";
  if (served) {
    EXPECT_TRUE(trickling.WaitClosed(kReadBoundMs)) << "the trickling viewer was not closed";
    EXPECT_EQ(version, kVersion);
  }
  trickling.Close();
  queued.Close();
  EXPECT_EQ("", CleanEnd(s));
}

// A ClientCutText that announces 4 GiB is read as it arrives and forgotten:
// the server's memory does not follow what the viewer sends.
TEST(HostileViewers, HugeCutTextTakesNoMemory) {
  Server s;
  ASSERT_TRUE(Start(&s, "cut text", 0, 1, "", 7)) << s.process.LastError();
  ASSERT_EQ("", ServeOneViewer(s));
  const Figures before = AtRest(s.process);

  Client c;
  ASSERT_EQ("", Handshaken(s, &c));
  ASSERT_TRUE(c.SendBytes(CutTextHeader(0xFFFFFFFF)));
  constexpr size_t kSent = 64u << 20;
  const Bytes chunk(1u << 20, 'x');
  // The socket buffers hold a few MiB at most: the rest gets through only if
  // the server keeps reading.
  for (size_t sent = 0; sent < kSent; sent += chunk.size()) {
    ASSERT_TRUE(c.SendBytes(chunk, kReadBoundMs)) << "after " << sent << " bytes: " << c.LastError();
  }
  const Figures during = Sample(s.process);
  std::printf("[ figures  ] before: %s\n[ figures  ] after 64 MiB of cut text: %s\n",
              Describe(before).c_str(), Describe(during).c_str());
  EXPECT_LT(during.peakRssKb - before.rssKb, 8 * 1024) << "memory grew with the text";
  // The viewer stops sending: the read time-out closes it.
  EXPECT_TRUE(c.WaitClosed(kMessageCloseBoundMs));
  EXPECT_EQ("", ServeOneViewer(s));
  EXPECT_EQ("", CleanEnd(s));
}

// Connections reset by the viewer before the listener takes them, while it is
// busy with another viewer's handshake, do not end the listener.
TEST(AcceptFaults, ResetsBeforeAcceptLeaveTheServerAccepting) {
  Server s;
  ASSERT_TRUE(Start(&s, "resets", 0, 1, "", 21)) << s.process.LastError();
  ASSERT_EQ("", ServeOneViewer(s));
  const Figures base = AtRest(s.process);

  // The slow viewer holds the listener in its handshake meanwhile.
  Client slow;
  Bytes version;
  ASSERT_TRUE(slow.Connect(rfbtest::ServerAddress(), s.process.Port()));
  ASSERT_TRUE(slow.ReadExact(12, &version, kReadBoundMs));
  // Only the first few find room in the queue; the others are dropped by the
  // system before they are established, and are reset unanswered.
  int established = 0;
  for (int i = 0; i < 50; ++i) {
    TcpPeer peer;
    if (peer.Connect(rfbtest::ServerAddress(), s.process.Port(), 20)) ++established;
    peer.Reset();
  }
  std::printf("[ figures  ] 50 resets while the listener is busy, %d established first\n",
              established);
  EXPECT_GT(established, 0) << "no reset reached the accept queue; the test proves nothing";

  // The slow viewer finishes, and the next viewer is served.
  ASSERT_TRUE(slow.SendVersion());
  uint32_t type = 0;
  rfbtest::ServerInit init;
  ASSERT_TRUE(slow.ReadSecurityType(&type, kReadBoundMs));
  ASSERT_TRUE(slow.SendClientInit(1));
  ASSERT_TRUE(slow.ReadServerInit(&init, kReadBoundMs));
  EXPECT_EQ("", ExpectInStep(s, &slow));
  EXPECT_EQ("", ServeOneViewer(s));
  slow.Close();

  // And resets racing the accepts of an idle listener.
  int raced = 0;
  for (int i = 0; i < 300; ++i) {
    TcpPeer peer;
    if (peer.Connect(rfbtest::ServerAddress(), s.process.Port(), 100)) ++raced;
    peer.Reset();
  }
  std::printf("[ figures  ] 300 resets racing the accepts, %d established first\n", raced);
  EXPECT_EQ("", ServeOneViewer(s));
  const Figures after = SettleTo(s.process, base);
  std::printf("[ figures  ] before: %s\n[ figures  ] after: %s\n", Describe(base).c_str(),
              Describe(after).c_str());
  ExpectBackToBase(after, base, "after the resets");
  EXPECT_EQ("", CleanEnd(s));
}

// With no descriptor left the listener's accept fails; it waits and tries
// again, and takes the waiting viewer once a descriptor is free.
TEST(AcceptFaults, RunningOutOfDescriptorsIsWaitedOut) {
  Server s;
  ASSERT_TRUE(Start(&s, "descriptors", 0, 1, "", 22)) << s.process.LastError();
  ASSERT_EQ("", ServeOneViewer(s));
  const Figures base = AtRest(s.process);

  // Room for exactly two more connections.
  rlimit old{};
  rlimit tight{};
  ASSERT_EQ(0, prlimit(s.process.Pid(), RLIMIT_NOFILE, nullptr, &old));
  tight.rlim_cur = static_cast<rlim_t>(base.fds + 2);
  tight.rlim_max = old.rlim_max;
  ASSERT_EQ(0, prlimit(s.process.Pid(), RLIMIT_NOFILE, &tight, nullptr)) << std::strerror(errno);

  Client first, second, third;
  ASSERT_EQ("", Handshaken(s, &first));
  ASSERT_EQ("", Handshaken(s, &second));
  ASSERT_TRUE(third.Connect(rfbtest::ServerAddress(), s.process.Port()));
  // Every descriptor is taken (a slow build may still hold one from before the
  // limit): the third's accept cannot succeed now.
  EXPECT_LE(base.fds + 2, OpenDescriptors(s.process.Pid()));
  // The third waits in the queue while accept fails; the first leaves, its
  // descriptor is given back, and the third is served.
  first.Close();
  rfbtest::ServerInit init;
  EXPECT_TRUE(third.Handshake("", &init, kReadBoundMs)) << third.LastError();
  EXPECT_EQ("", ExpectInStep(s, &third));
  // The second has said nothing for a while; it may have been closed by
  // the silence rule meanwhile, which is no concern here.
  second.Close();
  third.Close();

  ASSERT_EQ(0, prlimit(s.process.Pid(), RLIMIT_NOFILE, &old, nullptr));
  EXPECT_TRUE(s.process.Running()) << s.process.ReadStderr();
  EXPECT_EQ("", ServeOneViewer(s));
  const Figures after = SettleTo(s.process, base);
  ExpectBackToBase(after, base, "after running out of descriptors");
  EXPECT_EQ(std::string::npos, s.process.ReadStderr().find("Could not accept a connection"))
      << s.process.ReadStderr();
  EXPECT_EQ("", CleanEnd(s));
}

}  // namespace
