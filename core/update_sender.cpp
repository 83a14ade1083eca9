// The update thread: a full-screen update, a pause, a wait for the socket to
// take more, and again; then the end of the connection.
#include <cstdlib>

#include "capture/translate.h"
#include "core/client_connection.h"
#include "core/listener.h"
#include "core/msg_types.h"
#include "core/settings.h"
#include "core/socket_io.h"
#include "core/trace_lines.h"
#include "core/wire.h"

namespace qv {

namespace {

constexpr int kUpdateHeaderSize = 16;
// The payload goes out in small pieces, each after its own wait for the socket:
// a slow link then never sees one large write stall the update thread.
constexpr int32_t kPieceSize = 50;

// Sends the payload in pieces; false when the socket failed or stayed full.
bool SendInPieces(platform::Socket socket, const uint8_t* data, int32_t count) {
  int32_t sent = 0;
  while (sent < count) {
    if (platform::WaitWritable(socket, kIdleTimeoutMs) != 1) return false;
    int32_t piece = count - sent < kPieceSize ? count - sent : kPieceSize;
    int n = platform::Send(socket, data + sent, piece);
    if (n < 0) return false;
    sent += n;
  }
  return true;
}

}  // namespace

uint32_t UpdateThread(void* parameter) {
  ClientConnection* connection = static_cast<ClientConnection*>(parameter);
  while (connection->active.load() == 1) {
    connection->SendFramebufferUpdate(connection->width, connection->height);
    int32_t pause = CurrentUpdateInterval();
    SleepWhileActive(*connection, pause > 0 ? static_cast<uint32_t>(pause) : 0);
    if (platform::WaitWritable(connection->socket, kIdleTimeoutMs) != 1) {
      connection->CloseConnection();
    }
  }
  EndConnection(connection);
  return 0;
}

int32_t ClientConnection::SendFramebufferUpdate(uint32_t frameWidth, uint32_t frameHeight) {
  if (formatReceived.load() == 0) return 0;
  PixelFormat format;
  {
    platform::LockGuard guard(formatLock);
    format = pixelFormat;
  }
  uint32_t bytesPerPixel = format.bitsPerPixel / 8u;
  TraceText("Start Framebuffer Update\n");

  {
    platform::LockGuard guard(snapLock);
    if (snap != nullptr) {
      snap->GrabScreen(captureDib);
      snap->CopyDibBuffer(frameDib, captureDib);
    }
  }

  uint8_t header[kUpdateHeaderSize];
  header[0] = STC_FRAMEBUFFER_UPDATE;
  header[1] = 0;
  PutU16(header + 2, 1);
  PutU16(header + 4, 0);
  PutU16(header + 6, 0);
  PutU16(header + 8, static_cast<uint16_t>(frameWidth));
  PutU16(header + 10, static_cast<uint16_t>(frameHeight));
  PutU32(header + 12, encoder.encodingType);
  // A header cut short would have the payload read as the rest of it: the
  // viewer could never find the message boundaries again.
  if (!SendAll(socket, header, kUpdateHeaderSize)) {
    CloseConnection();
    return 0;
  }

  // The header has gone out and announced a rectangle: from here on, anything
  // that keeps the payload from following must end the connection, or the
  // viewer would read whatever comes next as pixels.
  uint64_t frameSize = static_cast<uint64_t>(frameWidth) * frameHeight * bytesPerPixel;
  HeapBytes frame;
  if (frameSize <= INT32_MAX && frameDib.bits != nullptr) {
    frame.reset(static_cast<uint8_t*>(std::malloc(frameSize > 0 ? frameSize : 1)));
  }
  if (frame == nullptr) {
    CloseConnection();
    return 0;
  }
  TranslatePixels(frame.get(), frameDib.bits, DibStride(frameDib.info.header.biWidth, 24),
                  bytesPerPixel, frameWidth, frameHeight, format);
  MirrorRows(frame.get(), bytesPerPixel, frameWidth, frameHeight);

  uint8_t* output = nullptr;
  int32_t count = encoder.EncodeRect(frame.get(), &output, static_cast<int>(bytesPerPixel),
                                     static_cast<int>(frameWidth), static_cast<int>(frameHeight));
  if (count == kNoOutput) {
    CloseConnection();
    return 0;
  }
  // Raw hands the frame itself back; any other encoding a block of its own.
  HeapBytes encoded(output != frame.get() ? output : nullptr);

  if (!SendInPieces(socket, output, count)) {
    CloseConnection();
    return 0;
  }
  updateCount.fetch_add(1);
  TraceText("End Framebuffer Update\n");
  return count;
}

}  // namespace qv
