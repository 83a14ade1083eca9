#pragma once
#include <cstdint>

namespace qv {

// Client-to-server message types of RFB 3.3.
enum ClientMessageType : uint8_t {
  SET_PIXEL_FORMAT_MSG = 0,
  CTS_FIX_COLORMAPENTRIES = 1,
  CTS_SET_ENCODINGS = 2,
  CTS_FRAMEBUFFER_UPDATE_REQUEST = 3,
  CTS_KEY_EVENT = 4,
  CTS_POINTER_EVENT = 5,
  CTS_CLIENT_CUT_TEXT = 6,
};

// Server-to-client.
constexpr uint8_t STC_FRAMEBUFFER_UPDATE = 0;

}  // namespace qv
