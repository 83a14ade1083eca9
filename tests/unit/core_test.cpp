// The update sender and message reader in-process, over socket pairs. A
// SOCK_SEQPACKET pair keeps every send call a packet of its own, so the test
// sees exactly the pieces the server wrote.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/client_connection.h"
#include "core/wire.h"
#include "platform/posix/host.h"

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
