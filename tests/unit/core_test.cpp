// The update sender and message reader in-process, over socket pairs. A
// SOCK_SEQPACKET pair keeps every send call a packet of its own, so the test
// sees exactly the pieces the server wrote.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/blocklist.h"
#include "core/client_connection.h"
#include "core/client_messages.h"
#include "core/msg_types.h"
#include "core/wire.h"
#include "platform/posix/host.h"

// The platform's send, wrapped by the linker (--wrap) for this test program:
// with a limit set, each call takes at most that many bytes, as a socket with
// little room left does.
namespace {
std::atomic<int> sendLimit{0};
}  // namespace
extern "C" int __real__ZN8platform4SendElPKvi(platform::Socket s, const void* data, int length);
extern "C" int __wrap__ZN8platform4SendElPKvi(platform::Socket s, const void* data, int length) {
  int limit = sendLimit.load();
  if (limit > 0 && length > limit) length = limit;
  return __real__ZN8platform4SendElPKvi(s, data, length);
}

namespace {

using qv::ClientConnection;
using qv::Encoder;

struct Pair {
  int server = -1;
  int viewer = -1;
  explicit Pair(int type) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, fds));
    server = fds[0];
    viewer = fds[1];
  }
  ~Pair() {
    if (viewer >= 0) close(viewer);
  }
};

// A connection on a virtual screen of the given size, holding one reference.
ClientConnection* MakeConnection(int width, int height, uint8_t encoding, int serverSocket) {
  std::string error;
  EXPECT_TRUE(platform::posix::ConfigureVirtualScreen(width, height, "", &error)) << error;
  ClientConnection* c = new ClientConnection("test", Encoder(encoding), 1, "");
  c->socket = serverSocket;
  return c;
}

std::vector<size_t> ReadPacketSizes(int fd) {
  std::vector<size_t> sizes;
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    sizes.push_back(static_cast<size_t>(n));
  }
  return sizes;
}

TEST(UpdateSender, RawFrameGoesOutInPiecesOfFiftyBytes) {
  Pair pair(SOCK_SEQPACKET);
  int big = 1 << 20;
  setsockopt(pair.viewer, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ClientConnection* c = MakeConnection(176, 220, qv::kEncodingRaw, pair.server);
  c->pendingFormat = qv::kServerDefaultFormat;
  c->CommitPixelFormat();

  // Drain on another thread: 1549 packets do not all fit in the socket's queue.
  std::vector<size_t> sizes;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    size_t total = 0;
    while (total < 16 + 77440) {
      ssize_t n = recv(pair.viewer, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      sizes.push_back(static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
  });
  EXPECT_EQ(77440, c->SendFramebufferUpdate(176, 220));
  reader.join();
  EXPECT_EQ(1u, c->updateCount.load());

  ASSERT_EQ(1u + 1548u + 1u, sizes.size());
  EXPECT_EQ(16u, sizes.front());
  for (size_t i = 1; i <= 1548; ++i) ASSERT_EQ(50u, sizes[i]) << "piece " << i;
  EXPECT_EQ(40u, sizes.back());
  c->CloseConnection();
  c->ReleaseUser();
}

TEST(UpdateSender, HeaderNamesTheWholeScreenAndTheEncoding) {
  Pair pair(SOCK_STREAM);
  int big = 4 << 20;
  setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ClientConnection* c = MakeConnection(240, 320, qv::kEncodingHextile, pair.server);
  c->pendingFormat = qv::kServerDefaultFormat;
  c->CommitPixelFormat();
  EXPECT_GT(c->SendFramebufferUpdate(240, 320), 0);
  std::vector<uint8_t> header(16);
  ASSERT_EQ(16, recv(pair.viewer, header.data(), 16, MSG_WAITALL));
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0xF0, 0x01, 0x40, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(expected, header);
  c->CloseConnection();
  c->ReleaseUser();
}

// A socket that takes a few bytes a call must still get the header whole and
// then the payload: a header cut short would be completed by payload bytes.
TEST(UpdateSender, ShortSendsNeverCutTheHeader) {
  for (uint8_t encoding : {qv::kEncodingRaw, qv::kEncodingHextile}) {
    SCOPED_TRACE(int(encoding));
    Pair pair(SOCK_STREAM);
    timeval wait{2, 0};  // a cut header leaves the viewer waiting for bytes that never come
    setsockopt(pair.viewer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ClientConnection* c = MakeConnection(8, 4, encoding, pair.server);
    c->pendingFormat = qv::kServerDefaultFormat;
    c->CommitPixelFormat();
    sendLimit.store(7);
    int32_t payload = c->SendFramebufferUpdate(8, 4);
    sendLimit.store(0);
    ASSERT_GT(payload, 0);
    EXPECT_EQ(1, c->active.load());
    std::vector<uint8_t> bytes(16 + static_cast<size_t>(payload));
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              recv(pair.viewer, bytes.data(), bytes.size(), MSG_WAITALL));
    const std::vector<uint8_t> header = {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 4, 0, 0, 0, encoding};
    EXPECT_EQ(header, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
    EXPECT_TRUE(ReadPacketSizes(pair.viewer).empty()) << "nothing beyond the announced payload";
    c->CloseConnection();
    c->ReleaseUser();
  }
}

TEST(UpdateSender, NothingBeforeTheFirstPixelFormat) {
  Pair pair(SOCK_STREAM);
  ClientConnection* c = MakeConnection(32, 16, qv::kEncodingRaw, pair.server);
  EXPECT_EQ(0, c->SendFramebufferUpdate(32, 16));
  EXPECT_TRUE(ReadPacketSizes(pair.viewer).empty());
  EXPECT_EQ(0u, c->updateCount.load());
  EXPECT_EQ(1, c->active.load());
  c->CloseConnection();
  c->ReleaseUser();
}

// An encoding that gives no payload after the header has gone out must end the
// connection: a rectangle that never comes would corrupt the stream.
TEST(UpdateSender, EncodingWithoutOutputClosesTheConnection) {
  struct Case {
    uint8_t encoding;
    uint8_t bitsPerPixel;
  } cases[] = {{3, 16}, {qv::kEncodingHextile, 24}, {qv::kEncodingHextile, 64}};
  for (const Case& k : cases) {
    Pair pair(SOCK_STREAM);
    ClientConnection* c = MakeConnection(32, 16, k.encoding, pair.server);
    c->pendingFormat = qv::kServerDefaultFormat;
    c->pendingFormat.bitsPerPixel = k.bitsPerPixel;
    c->CommitPixelFormat();
    EXPECT_EQ(0, c->SendFramebufferUpdate(32, 16));
    EXPECT_EQ(0, c->active.load());
    uint8_t header[16];
    EXPECT_EQ(16, recv(pair.viewer, header, 16, MSG_WAITALL));
    uint8_t more;
    EXPECT_EQ(0, recv(pair.viewer, &more, 1, 0)) << "nothing may follow the header";
    c->ReleaseUser();
  }
}

// Raw frames of pixel sizes the translation cannot fill still go out at their
// announced length, all zero: never bytes that were not written.
TEST(UpdateSender, UnservedPixelSizeInRawSendsZeroBytesOfTheAnnouncedLength) {
  Pair pair(SOCK_STREAM);
  ClientConnection* c = MakeConnection(5, 3, qv::kEncodingRaw, pair.server);
  c->pendingFormat = qv::kServerDefaultFormat;
  c->pendingFormat.bitsPerPixel = 24;
  c->CommitPixelFormat();
  EXPECT_EQ(5 * 3 * 3, c->SendFramebufferUpdate(5, 3));
  std::vector<uint8_t> bytes(16 + 45);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            recv(pair.viewer, bytes.data(), bytes.size(), MSG_WAITALL));
  for (size_t i = 16; i < bytes.size(); ++i) EXPECT_EQ(0, bytes[i]);
  c->CloseConnection();
  c->ReleaseUser();
}

TEST(Connection, CloseRunsOnceFromManyThreads) {
  Pair pair(SOCK_STREAM);
  ClientConnection* c = MakeConnection(8, 8, qv::kEncodingRaw, pair.server);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([c] { c->CloseConnection(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, c->active.load());
  EXPECT_EQ(nullptr, c->snap);
  uint8_t byte;
  EXPECT_EQ(0, recv(pair.viewer, &byte, 1, 0)) << "the viewer sees the end at once";
  c->ReleaseUser();
}

}  // namespace

namespace {

// Each message type as a viewer sends it, decoded from bytes alone: how much
// it takes (with its tail), and 0 while any byte of it is missing.
TEST(ClientMessages, ParsedFromBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t taken;
  } cases[] = {
      {"set pixel format", {0, 0, 0, 0, 32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}, 20},
      {"colour map, two colours", {1, 0, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 18},
      {"encodings, none", {2, 0, 0, 0}, 4},
      {"encodings, two", {2, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0}, 12},
      {"update request", {3, 1, 0, 1, 0, 2, 0, 3, 0, 4}, 10},
      {"key", {4, 1, 0, 0, 0, 0, 0xff, 0x0d}, 8},
      {"pointer", {5, 3, 0xff, 0xff, 0x01, 0x00}, 6},
      {"cut text, empty", {6, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"cut text, three bytes", {6, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}, 11},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qv::ClientMessage m;
    EXPECT_EQ(k.taken, qv::ParseClientMessage(k.bytes.data(), k.bytes.size(), &m));
    EXPECT_EQ(k.bytes[0], m.shape->type);
    for (size_t cut = 0; cut < k.bytes.size(); ++cut) {
      ASSERT_EQ(0, qv::ParseClientMessage(k.bytes.data(), cut, &m)) << "cut at " << cut;
    }
  }
}

TEST(ClientMessages, FieldsDecoded) {
  const uint8_t format[] = {0, 0, 0, 0, 32, 24, 1, 1, 0, 255, 0, 63, 0, 31, 16, 8, 2, 9, 9, 9};
  qv::ClientMessage m;
  ASSERT_EQ(20, qv::ParseClientMessage(format, sizeof format, &m));
  EXPECT_EQ(32, m.format.bitsPerPixel);
  EXPECT_EQ(24, m.format.depth);
  EXPECT_EQ(1, m.format.bigEndian);
  EXPECT_EQ(255, m.format.redMax);
  EXPECT_EQ(63, m.format.greenMax);
  EXPECT_EQ(31, m.format.blueMax);
  EXPECT_EQ(16, m.format.redShift);
  EXPECT_EQ(2, m.format.blueShift);

  const uint8_t request[] = {3, 1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff, 0xff};
  ASSERT_EQ(10, qv::ParseClientMessage(request, sizeof request, &m));
  EXPECT_TRUE(m.request.incremental);
  EXPECT_EQ(0x0102, m.request.x);
  EXPECT_EQ(0x0304, m.request.y);
  EXPECT_EQ(0x0506, m.request.width);
  EXPECT_EQ(0xffff, m.request.height);

  const uint8_t key[] = {4, 0, 0xaa, 0xbb, 0x00, 0x01, 0xff, 0x0d};
  ASSERT_EQ(8, qv::ParseClientMessage(key, sizeof key, &m));
  EXPECT_FALSE(m.key.down);
  EXPECT_EQ(0x0001ff0du, m.key.keySymbol);

  // Coordinates are signed 16-bit on their way to the pointer code.
  const uint8_t pointer[] = {5, 0x81, 0xff, 0xfe, 0x00, 0x10};
  ASSERT_EQ(6, qv::ParseClientMessage(pointer, sizeof pointer, &m));
  EXPECT_EQ(0x81, m.pointer.buttonMask);
  EXPECT_EQ(-2, m.pointer.x);
  EXPECT_EQ(16, m.pointer.y);

  // The widest tail: a cut text announcing 4 GiB is measured, not read.
  const uint8_t cut[] = {6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(0, qv::ParseClientMessage(cut, sizeof cut, &m));
  EXPECT_EQ(0xffffffffull, qv::TailSize(*qv::FindClientMessageShape(6), cut + 1));
}

TEST(ClientMessages, UnknownTypesAreRefusedAtOnce) {
  for (uint8_t type : {7, 8, 127, 255}) {
    qv::ClientMessage m;
    EXPECT_EQ(-1, qv::ParseClientMessage(&type, 1, &m)) << int(type);
    EXPECT_EQ(nullptr, qv::FindClientMessageShape(type));
  }
}

}  // namespace

namespace {

TEST(Blocklist, FailuresBlockThenDoubleUpToTheLongest) {
  qv::Blocklist list(10000, 3600000);
  const uint32_t a = 0x0100007f, b = 0x0200007f;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, list.RecordFailure(a, 100 + i));
  EXPECT_FALSE(list.IsBlocked(a, 104));
  EXPECT_EQ(10000u, list.RecordFailure(a, 1000));
  EXPECT_TRUE(list.IsBlocked(a, 10999));
  EXPECT_FALSE(list.IsBlocked(a, 11000));
  EXPECT_FALSE(list.IsBlocked(b, 5000)) << "another address is not touched";

  // Each failure after a block doubles it: 20 s, 40 s ... then one hour at most.
  uint64_t now = 11000, expected = 10000;
  for (int i = 0; i < 12; ++i) {
    expected = expected * 2 < 3600000 ? expected * 2 : 3600000;
    ASSERT_EQ(expected, list.RecordFailure(a, now)) << "failure " << i;
    now += expected;
  }
  EXPECT_EQ(3600000u, expected);

  list.RecordSuccess(a);
  EXPECT_FALSE(list.IsBlocked(a, now));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, list.RecordFailure(a, now)) << "counted from nothing";
}

TEST(Blocklist, TableKeepsTheRecentAddressesOnly) {
  qv::Blocklist list(10000, 3600000);
  // The first address is blocked, then 1,024 others fail once each, each
  // later than the last: the table stays at its size, and the address heard
  // from least recently (the blocked one) is the one that goes.
  for (int i = 0; i < 5; ++i) list.RecordFailure(1, 0);
  ASSERT_TRUE(list.IsBlocked(1, 1));
  for (uint32_t i = 0; i < qv::kBlocklistCapacity; ++i) list.RecordFailure(1000 + i, 1 + i);
  EXPECT_EQ(qv::kBlocklistCapacity, list.Size());
  EXPECT_FALSE(list.IsBlocked(1, 2000));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, list.RecordFailure(1000, 3000));
  EXPECT_EQ(10000u, list.RecordFailure(1000, 3000)) << "a kept address keeps its count";
}

}  // namespace
