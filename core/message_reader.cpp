// The reader thread: one client message at a time, each read whole.
#include "core/client_connection.h"
#include "core/msg_types.h"
#include "core/socket_io.h"
#include "core/trace_lines.h"
#include "core/wire.h"
#include "input/pointer.h"

namespace qv {

uint32_t ReaderThread(void* parameter) {
  ClientConnection* connection = static_cast<ClientConnection*>(parameter);
  uint32_t exitCode = 0;
  while (connection->active.load() == 1) {
    // A viewer that says nothing for this long is gone, even if it still reads.
    if (platform::WaitReadable(connection->socket, kIdleTimeoutMs) != 1 ||
        !connection->ReadClientMessage()) {
      connection->CloseConnection();
      exitCode = static_cast<uint32_t>(-1);
      break;
    }
  }
  connection->ReleaseUser();
  return exitCode;
}

bool ClientConnection::ReadClientMessage() {
  if (!ReadExact(socket, recvBuffer, 1, kMessageReadTimeoutMs)) return false;
  switch (recvBuffer[0]) {
    case SET_PIXEL_FORMAT_MSG:
      TraceText("SET_PIXEL_FORMAT_MSG\n");
      return ReadSetPixelFormat();
    case CTS_FIX_COLORMAPENTRIES:
      TraceText("CTS_FIX_COLORMAPENTRIES\n");
      return ReadFixColourMapEntries();
    case CTS_SET_ENCODINGS:
      TraceText("CTS_SET_ENCODINGS\n");
      return ReadSetEncodings();
    case CTS_FRAMEBUFFER_UPDATE_REQUEST:
      TraceText("CTS_FRAMEBUFFER_UPDATE_REQUEST\n");
      return ReadFramebufferUpdateRequest();
    case CTS_KEY_EVENT:
      TraceText("CTS_KEY_EVENT\n");
      return ReadKeyEvent();
    case CTS_POINTER_EVENT:
      TraceText("CTS_POINTER_EVENT\n");
      return HandlePointerEvent();
    case CTS_CLIENT_CUT_TEXT:
      TraceText("CTS_CLIENT_CUT_TEXT\n");
      return ReadClientCutText();
    default:
      TraceText("UNKNOWN_MSG_TYPE\n");
      CloseConnection();
      return false;
  }
}

bool ClientConnection::ReadSetPixelFormat() {
  // No update may go out while the format is half-read.
  formatReceived.store(0);
  if (!ReadExact(socket, recvBuffer, 3, kMessageReadTimeoutMs)) return false;
  if (!ReadExact(socket, recvBuffer, kPixelFormatWireSize, kMessageReadTimeoutMs)) return false;
  pendingFormat = ReadPixelFormat(recvBuffer);
  TraceFormat("bigEnd=%u bPP%u d%u rM%u gM%u bM%u rS%u gS%u bS%u\n", pendingFormat.bigEndian,
              pendingFormat.bitsPerPixel, pendingFormat.depth, pendingFormat.redMax,
              pendingFormat.greenMax, pendingFormat.blueMax, pendingFormat.redShift,
              pendingFormat.greenShift, pendingFormat.blueShift);
  CommitPixelFormat();
  return true;
}

void ClientConnection::CommitPixelFormat() {
  {
    platform::LockGuard guard(formatLock);
    pixelFormat = pendingFormat;
  }
  formatReceived.store(1);
}

bool ClientConnection::ReadFixColourMapEntries() {
  // RFB 3.3 gives this message a body: padding, first colour, number of colours,
  // then six bytes a colour. We use none of it, but leaving it in the stream
  // would have its bytes read as message types.
  if (!ReadExact(socket, recvBuffer, 5, kMessageReadTimeoutMs)) return false;
  uint64_t count = ReadU16(recvBuffer + 3);
  return Discard(socket, count * 6, recvBuffer, sizeof recvBuffer, kMessageReadTimeoutMs);
}

bool ClientConnection::ReadSetEncodings() {
  // The viewer's list has no effect: the encoding is the server's setting.
  if (!ReadExact(socket, recvBuffer, 3, kMessageReadTimeoutMs)) return false;
  uint64_t count = ReadU16(recvBuffer + 1);
  return Discard(socket, count * 4, recvBuffer, sizeof recvBuffer, kMessageReadTimeoutMs);
}

bool ClientConnection::ReadFramebufferUpdateRequest() {
  // Updates are pushed on the server's own schedule; a request is only logged.
  if (!ReadExact(socket, recvBuffer, 9, kMessageReadTimeoutMs)) return false;
  TraceFormat("FBUpdateReq: %d,%d,%d,%d\n", ReadU16(recvBuffer + 1), ReadU16(recvBuffer + 3),
              ReadU16(recvBuffer + 5), ReadU16(recvBuffer + 7));
  return true;
}

bool ClientConnection::ReadKeyEvent() {
  if (!ReadExact(socket, recvBuffer, 7, kMessageReadTimeoutMs)) return false;
  keyTranslator.HandleKeyEvent(ReadU32(recvBuffer + 3), recvBuffer[0] != 0);
  return true;
}

bool ClientConnection::HandlePointerEvent() {
  if (!ReadExact(socket, recvBuffer, 1, kMessageReadTimeoutMs)) return false;
  uint8_t mask = recvBuffer[0];
  if (!ReadExact(socket, recvBuffer, 4, kMessageReadTimeoutMs)) return false;
  int16_t x = static_cast<int16_t>(ReadU16(recvBuffer));
  int16_t y = static_cast<int16_t>(ReadU16(recvBuffer + 2));
  buttonMask = InjectPointerEvent(mask, buttonMask, x, y, width, height);
  return true;
}

bool ClientConnection::ReadClientCutText() {
  // Consumed as it arrives and forgotten; nothing is allocated for it, whatever
  // length the viewer announces.
  if (!ReadExact(socket, recvBuffer, 7, kMessageReadTimeoutMs)) return false;
  return Discard(socket, ReadU32(recvBuffer + 3), recvBuffer, sizeof recvBuffer,
                 kMessageReadTimeoutMs);
}

}  // namespace qv
