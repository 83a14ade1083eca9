// The reader thread: one client message at a time, each read whole. The bytes
// come off the socket here and nowhere else; what they mean is decoded by the
// pure functions of client_messages.
#include "core/changed_updates.h"
#include "core/client_connection.h"
#include "core/client_messages.h"
#include "core/msg_types.h"
#include "core/socket_io.h"
#include "core/trace_lines.h"
#include "input/pointer.h"

namespace qv {

uint32_t ReaderThread(void* parameter) {
  ClientConnection* connection = static_cast<ClientConnection*>(parameter);
  uint32_t exitCode = 0;
  while (connection->active.load() == 1) {
    // A viewer that says nothing for this long is gone, even if it still reads;
    // but one that waits on its request for a screen that does not change has
    // said what it wants.
    const int ready = platform::WaitReadable(connection->socket, kIdleTimeoutMs);
    if (ready == 0 && connection->changedUpdates != nullptr &&
        connection->changedUpdates->RequestOutstanding()) {
      continue;
    }
    if (ready != 1 || !connection->ReadClientMessage()) {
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
  const ClientMessageShape* shape = FindClientMessageShape(recvBuffer[0]);
  if (shape == nullptr) {
    TraceText("UNKNOWN_MSG_TYPE\n");
    CloseConnection();
    return false;
  }
  TraceText(shape->traceLine);
  switch (shape->type) {
    case SET_PIXEL_FORMAT_MSG:
      return ReadSetPixelFormat();
    case CTS_FIX_COLORMAPENTRIES:
      return ReadFixColourMapEntries();
    case CTS_SET_ENCODINGS:
      return ReadSetEncodings();
    case CTS_FRAMEBUFFER_UPDATE_REQUEST:
      return ReadFramebufferUpdateRequest();
    case CTS_KEY_EVENT:
      return ReadKeyEvent();
    case CTS_POINTER_EVENT:
      return HandlePointerEvent();
    default:
      return ReadClientCutText();
  }
}

bool ClientConnection::ReadMessageBody(uint8_t type, const TailSink* sink) {
  const ClientMessageShape& shape = *FindClientMessageShape(type);
  if (!ReadExact(socket, recvBuffer, shape.fixedSize, kMessageReadTimeoutMs)) return false;
  // The tail goes through recvBuffer a piece at a time: nothing is allocated
  // for it, whatever count the viewer announces. The fixed part stays in
  // recvBuffer only when there is no tail to read over it.
  uint64_t tail = TailSize(shape, recvBuffer);
  if (sink == nullptr || tail == 0) {
    return tail == 0 || Discard(socket, tail, recvBuffer, sizeof recvBuffer, kMessageReadTimeoutMs);
  }
  const size_t piece = sizeof recvBuffer / shape.elementSize * shape.elementSize;
  while (tail > 0) {
    const size_t size = tail < piece ? static_cast<size_t>(tail) : piece;
    if (!ReadExact(socket, recvBuffer, size, kMessageReadTimeoutMs)) return false;
    sink->take(sink->context, recvBuffer, size / shape.elementSize);
    tail -= size;
  }
  return true;
}

bool ClientConnection::ReadSetPixelFormat() {
  // No update may go out while the format is half-read.
  formatReceived.store(0);
  if (!ReadMessageBody(SET_PIXEL_FORMAT_MSG)) return false;
  pendingFormat = DecodeSetPixelFormat(recvBuffer);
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

// The viewer's colour map, encodings and cut text are not used: their bodies
// are taken from the stream whole and forgotten.
bool ClientConnection::ReadFixColourMapEntries() { return ReadMessageBody(CTS_FIX_COLORMAPENTRIES); }

bool ClientConnection::ReadSetEncodings() {
  if (changedUpdates == nullptr) return ReadMessageBody(CTS_SET_ENCODINGS);
  // In the changed-region scheme the viewer's list counts: the settings'
  // encoding is used only when the viewer can decode it.
  struct Search {
    uint8_t wanted;
    bool listed;
  } search{changedUpdates->SettingEncoding(), false};
  TailSink sink{[](void* context, const uint8_t* elements, size_t count) {
                  Search* s = static_cast<Search*>(context);
                  s->listed = s->listed || EncodingListed(elements, count, s->wanted);
                },
                &search};
  if (!ReadMessageBody(CTS_SET_ENCODINGS, &sink)) return false;
  changedUpdates->NoteEncodingListed(search.listed);
  return true;
}

bool ClientConnection::ReadClientCutText() { return ReadMessageBody(CTS_CLIENT_CUT_TEXT); }

bool ClientConnection::ReadFramebufferUpdateRequest() {
  // In the device's scheme updates are pushed on the server's own schedule and
  // a request is only logged; in the other it is what an update answers.
  if (!ReadMessageBody(CTS_FRAMEBUFFER_UPDATE_REQUEST)) return false;
  UpdateRequestMessage request = DecodeFramebufferUpdateRequest(recvBuffer);
  TraceFormat("FBUpdateReq: %d,%d,%d,%d\n", request.x, request.y, request.width, request.height);
  if (changedUpdates != nullptr) changedUpdates->NoteRequest(request);
  return true;
}

bool ClientConnection::ReadKeyEvent() {
  if (!ReadMessageBody(CTS_KEY_EVENT)) return false;
  KeyEventMessage key = DecodeKeyEvent(recvBuffer);
  keyTranslator.HandleKeyEvent(key.keySymbol, key.down);
  return true;
}

bool ClientConnection::HandlePointerEvent() {
  if (!ReadMessageBody(CTS_POINTER_EVENT)) return false;
  PointerEventMessage pointer = DecodePointerEvent(recvBuffer);
  buttonMask = InjectPointerEvent(pointer.buttonMask, buttonMask, pointer.x, pointer.y, width, height);
  return true;
}

}  // namespace qv
