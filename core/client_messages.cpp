/*
 * Describes the wire shape of each client message type and parses one buffered message against it.
 * ParseClientMessage finds the shape from the type byte and waits until the fixed part is present.
 * It then reads the tail length from the fixed part's count field and waits again until the whole
 * message is present; only then does it decode the fixed fields of the types that carry them. It
 * returns the bytes to consume, 0 when more data is needed, or -1 for an unknown type.
 */
#include "core/client_messages.h"

#include "core/msg_types.h"
#include "core/wire.h"

namespace qv {

namespace {

// Type, trace line, fixed part, count offset, count size, element size.
// FixColourMapEntries has a body in RFB 3.3 (padding, first colour, count, six
// bytes a colour); leaving it in the stream would have it read as message types.
const ClientMessageShape kShapes[] = {
    {SET_PIXEL_FORMAT_MSG, "SET_PIXEL_FORMAT_MSG\n", 3 + kPixelFormatWireSize, 0, 0, 0},
    {CTS_FIX_COLORMAPENTRIES, "CTS_FIX_COLORMAPENTRIES\n", 5, 3, 2, 6},
    {CTS_SET_ENCODINGS, "CTS_SET_ENCODINGS\n", 3, 1, 2, 4},
    {CTS_FRAMEBUFFER_UPDATE_REQUEST, "CTS_FRAMEBUFFER_UPDATE_REQUEST\n", 9, 0, 0, 0},
    {CTS_KEY_EVENT, "CTS_KEY_EVENT\n", 7, 0, 0, 0},
    {CTS_POINTER_EVENT, "CTS_POINTER_EVENT\n", 5, 0, 0, 0},
    {CTS_CLIENT_CUT_TEXT, "CTS_CLIENT_CUT_TEXT\n", 7, 3, 4, 1},
};

// The fixed part of SetPixelFormat is three padding bytes and the format itself.
static_assert(3 + kPixelFormatWireSize == kLongestFixedPart, "the longest fixed part");

}  // namespace

const ClientMessageShape* FindClientMessageShape(uint8_t type) {
  for (const ClientMessageShape& shape : kShapes) {
    if (shape.type == type) return &shape;
  }
  return nullptr;
}

uint64_t TailSize(const ClientMessageShape& shape, const uint8_t* fixed) {
  // A count size of 0 means no tail. For SetEncodings, a count of 3 at fixed offset 1 gives 3 x 4
  // = 12 tail bytes.
  switch (shape.countSize) {
    case 2:
      // Widened before multiplying, so a large count cannot wrap.
      return uint64_t{ReadU16(fixed + shape.countOffset)} * shape.elementSize;
    case 4:
      return uint64_t{ReadU32(fixed + shape.countOffset)} * shape.elementSize;
    default:
      return 0;
  }
}

PixelFormat DecodeSetPixelFormat(const uint8_t* fixed) { return ReadPixelFormat(fixed + 3); }

KeyEventMessage DecodeKeyEvent(const uint8_t* fixed) {
  // The down flag, two padding bytes, then the 32-bit key.
  return KeyEventMessage{fixed[0] != 0, ReadU32(fixed + 3)};
}

PointerEventMessage DecodePointerEvent(const uint8_t* fixed) {
  // Positions above 32767 become negative through the int16_t casts.
  return PointerEventMessage{fixed[0], static_cast<int16_t>(ReadU16(fixed + 1)),
                             static_cast<int16_t>(ReadU16(fixed + 3))};
}

UpdateRequestMessage DecodeFramebufferUpdateRequest(const uint8_t* fixed) {
  return UpdateRequestMessage{fixed[0] != 0, ReadU16(fixed + 1), ReadU16(fixed + 3),
                              ReadU16(fixed + 5), ReadU16(fixed + 7)};
}

bool EncodingListed(const uint8_t* list, size_t count, int32_t encoding) {
  for (size_t i = 0; i < count; ++i) {
    // Each entry is 4 bytes, compared as signed 32-bit.
    if (static_cast<int32_t>(ReadU32(list + 4 * i)) == encoding) return true;
  }
  return false;
}

int64_t ParseClientMessage(const uint8_t* data, size_t size, ClientMessage* message) {
  if (size < 1) return 0;
  const ClientMessageShape* shape = FindClientMessageShape(data[0]);
  if (shape == nullptr) return -1;
  // The count field lies in the fixed part, so the fixed part must be present before the tail size
  // can be read.
  if (size < 1u + shape->fixedSize) return 0;
  const uint8_t* fixed = data + 1;
  uint64_t total = 1u + shape->fixedSize + TailSize(*shape, fixed);
  // Returns 0 until the whole tail is buffered, however large it is.
  if (size < total) return 0;
  *message = ClientMessage{};
  message->shape = shape;
  // Lets the caller hand the tail to a sink or skip it.
  message->tailSize = total - 1u - shape->fixedSize;
  switch (shape->type) {
    case SET_PIXEL_FORMAT_MSG:
      message->format = DecodeSetPixelFormat(fixed);
      break;
    case CTS_FRAMEBUFFER_UPDATE_REQUEST:
      message->request = DecodeFramebufferUpdateRequest(fixed);
      break;
    case CTS_KEY_EVENT:
      message->key = DecodeKeyEvent(fixed);
      break;
    case CTS_POINTER_EVENT:
      message->pointer = DecodePointerEvent(fixed);
      break;
    // Other types carry a tail or have no decoded fields, so only shape and tailSize are set.
    default:
      break;
  }
  return static_cast<int64_t>(total);
}

}  // namespace qv
