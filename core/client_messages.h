#pragma once
// The client-to-server messages of RFB 3.3, each described once: what follows
// its type byte, and how to decode it. Pure functions over bytes; the socket
// reads that fill them sit in the message reader alone.
#include <cstddef>
#include <cstdint>

#include "core/pixel_format.h"

namespace qv {

// What follows a message's type byte: a fixed part, read whole, and for three
// types a counted tail (count field inside the fixed part, times elementSize).
struct ClientMessageShape {
  uint8_t type;
  const char* traceLine;
  uint8_t fixedSize;
  uint8_t countOffset;
  uint8_t countSize;  // 0: no tail; 2 or 4: a big-endian count of that many bytes
  uint8_t elementSize;
};

// The longest fixed part of any message; the reader's buffer holds it.
constexpr size_t kLongestFixedPart = 19;

// The shape of a message type, or nullptr for a type the server does not know.
const ClientMessageShape* FindClientMessageShape(uint8_t type);

// Bytes of the counted tail that follow `fixed` (the fixed part as read). Up
// to 2^32 * 6 for the widest count, so 64 bits.
uint64_t TailSize(const ClientMessageShape& shape, const uint8_t* fixed);

struct KeyEventMessage {
  bool down;
  uint32_t keySymbol;
};
struct PointerEventMessage {
  uint8_t buttonMask;
  int16_t x;
  int16_t y;
};
struct UpdateRequestMessage {
  bool incremental;
  uint16_t x;
  uint16_t y;
  uint16_t width;
  uint16_t height;
};

// Decoders of a fixed part (the bytes after the type byte). Each reads exactly
// its shape's fixedSize bytes.
PixelFormat DecodeSetPixelFormat(const uint8_t* fixed);
KeyEventMessage DecodeKeyEvent(const uint8_t* fixed);
PointerEventMessage DecodePointerEvent(const uint8_t* fixed);
UpdateRequestMessage DecodeFramebufferUpdateRequest(const uint8_t* fixed);

// Whether a SetEncodings list (count encodings of 4 bytes, as they follow
// the fixed part) holds `encoding`.
bool EncodingListed(const uint8_t* list, size_t count, int32_t encoding);

// One message decoded from a byte stream, for whoever holds the bytes already
// (the fuzz target, tests). The tail is measured, not kept.
struct ClientMessage {
  const ClientMessageShape* shape;
  PixelFormat format;            // SetPixelFormat
  KeyEventMessage key;           // KeyEvent
  PointerEventMessage pointer;   // PointerEvent
  UpdateRequestMessage request;  // FramebufferUpdateRequest
  uint64_t tailSize;
};

// Parses the message at the start of data[0..size). Returns the bytes it takes
// in all (type, fixed part and tail), 0 when more bytes are needed to know, or
// -1 for an unknown type. *message is filled when the result is positive.
int64_t ParseClientMessage(const uint8_t* data, size_t size, ClientMessage* message);

}  // namespace qv
