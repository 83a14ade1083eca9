// The client message reader as the server runs it: a real ClientConnection on
// a small virtual screen reads one message after another from one end of a
// socket pair until a read fails or a message ends the connection. Whenever a
// message has changed the pixel format, one update is sent in it, so that
// every format a viewer can ask for also goes through translation and
// encoding.
//
// The first input byte chooses the encoder (bit 0: Hextile instead of Raw)
// and the update scheme (bit 1: changed regions on request, where every
// request that a message leaves outstanding is answered at once); the rest is
// the viewer's stream after the handshake.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/changed_updates.h"
#include "core/client_connection.h"
#include "platform/posix/host.h"

namespace {

// Two tiles across, the second a narrow one. Small, because an update goes
// out in 50-byte pieces and a Unix socket reports itself writable only while
// a quarter of its send buffer is in use: at the widest pixel a viewer can
// ask for (31 bytes) this frame is 100 pieces, well inside that quarter once
// the buffer is raised below.
constexpr int kScreenWidth = 20;
constexpr int kScreenHeight = 8;
constexpr int kServerSendBuffer = 1 << 20;

// Writes what it can without waiting; returns the bytes taken.
size_t FeedWithoutWaiting(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void Feed(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) break;
    data += n;
    size -= static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

bool SameFormat(const qv::PixelFormat& a, const qv::PixelFormat& b) {
  return a.bitsPerPixel == b.bitsPerPixel && a.depth == b.depth && a.bigEndian == b.bigEndian &&
         a.trueColour == b.trueColour && a.redMax == b.redMax && a.greenMax == b.greenMax &&
         a.blueMax == b.blueMax && a.redShift == b.redShift && a.greenShift == b.greenShift &&
         a.blueShift == b.blueShift;
}

// What the server sends is of no interest here; it only must never find the
// pair full, or the next update would wait for room that never comes.
void Drain(int fd) {
  uint8_t scratch[8192];
  while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  if (!platform::posix::ConfigureVirtualScreen(kScreenWidth, kScreenHeight, "", &error)) {
    std::fprintf(stderr, "reader_fuzz: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t encoding = (data[0] & 1u) ? qv::kEncodingHextile : qv::kEncodingRaw;
  const bool changedRegions = (data[0] & 2u) != 0;
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  qv::ClientConnection* connection =
      new qv::ClientConnection("fuzz", qv::Encoder(encoding), 1, "");
  connection->socket = fds[0];
  if (changedRegions) connection->UseChangedUpdates();
  // Past the system's ceiling when we may, else up to it.
  int sendBuffer = kServerSendBuffer;
  if (setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0) {
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }

  // Most inputs fit the pair's buffer and go in at once. A long one (a big cut
  // text, many encodings) is finished by a thread while the reader consumes it.
  size_t fed = FeedWithoutWaiting(fds[1], data, size);
  std::thread feeder;
  if (fed < size) {
    feeder = std::thread(Feed, fds[1], data + fed, size - fed);
  } else {
    shutdown(fds[1], SHUT_WR);
  }
  qv::PixelFormat lastFormat = connection->pixelFormat;
  bool formatSeen = false;
  while (connection->active.load() == 1 && connection->ReadClientMessage()) {
    if (changedRegions) {
      qv::ChangedUpdates& changed = *connection->changedUpdates;
      qv::PendingRequest request;
      if (changed.TakeDueRequest(std::chrono::steady_clock::now(), 0, &request)) {
        const qv::ChangedUpdateResult result = connection->SendChangedUpdate(request);
        changed.FinishRequest(request, result == qv::ChangedUpdateResult::kSent);
        Drain(fds[1]);
        if (result == qv::ChangedUpdateResult::kFailed) break;
      }
      continue;
    }
    if (connection->formatReceived.load() == 1 &&
        (!formatSeen || !SameFormat(lastFormat, connection->pixelFormat))) {
      formatSeen = true;
      lastFormat = connection->pixelFormat;
      connection->SendFramebufferUpdate(connection->width, connection->height);
      Drain(fds[1]);
    }
  }
  connection->CloseConnection();
  if (feeder.joinable()) feeder.join();
  // The connection owns fds[0] and closes it as it is destroyed.
  connection->ReleaseUser();
  close(fds[1]);
  return 0;
}
