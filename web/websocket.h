#pragma once
// WebSocket (RFC 6455), the server's side: the opening handshake's checks and
// answer, and the framing, as pure functions over bytes. The bridge reads and
// writes the sockets; nothing here does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/http_request.h"

namespace qv {

// Opcodes.
constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

// Close codes we send.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseUnsupportedData = 1003;
constexpr uint16_t kCloseInvalidPayload = 1007;
constexpr uint16_t kCloseTooBig = 1009;

// The largest payload of one frame from a browser. RFB messages from a viewer
// are small (a pasted text is the largest); a frame that announces more is
// refused by its header, before any of it is read.
constexpr uint64_t kMaxFramePayload = 1u << 20;
constexpr size_t kMaxControlPayload = 125;
// The longest header a server frame has: 2 bytes, 8 of length, no mask.
constexpr size_t kMaxServerFrameHeader = 10;

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the
// SHA-1 of the key and the protocol's fixed GUID. Empty when the platform
// cannot compute it.
std::string WebSocketAccept(const std::string& key);

// The verdict on an upgrade request.
struct UpgradeDecision {
  int status = 400;          // 101 to upgrade; else the status to refuse with
  std::string accept;        // Sec-WebSocket-Accept, for 101
  bool binaryProtocol = false;  // the browser offered "binary": we name it
};

// Checks an upgrade request: GET, HTTP/1.1, a Host, Upgrade holding
// "websocket", Connection holding "Upgrade", one Sec-WebSocket-Key of 16
// bytes in Base64, and, when the browser sends an Origin, the same host as
// the page it asks (a page of another site may not drive the screen: 403).
// A Sec-WebSocket-Version other than 13 gets 426.
UpgradeDecision DecideUpgrade(const HttpRequest& request);

// The 101 answer for a decision with status 101.
std::string UpgradeResponse(const UpgradeDecision& decision);

// Writes the header of a server frame (FIN set, no mask) for `length` payload
// bytes into out and returns its size, 2 to 10 bytes.
size_t EncodeFrameHeader(uint8_t opcode, uint64_t length, uint8_t out[kMaxServerFrameHeader]);

// A whole close frame from the server with this code and no reason.
std::string CloseFrame(uint16_t code);

// Reads the frames a browser sends, in whatever pieces the bytes arrive.
// Payloads are unmasked in place and handed back piece by piece, so no frame
// is ever held whole; control frames (at most 125 bytes) are collected.
class FrameReader {
 public:
  enum class Event {
    kNone,   // the bytes taken held nothing to act on yet
    kData,   // payload bytes of a binary message: data, dataSize
    kPing,   // a whole ping: ControlPayload() is what the pong must carry
    kPong,   // a whole pong: nothing to do
    kClose,  // a valid close: answer with CloseCode() and end
    kFail,   // a broken rule: close with CloseCode() and end
  };

  struct Step {
    Event event = Event::kNone;
    size_t consumed = 0;            // bytes of the input this step took
    const uint8_t* data = nullptr;  // kData: inside the input, now unmasked
    size_t dataSize = 0;
  };

  // Takes bytes from input[0, size) up to the next event (input is changed:
  // payload bytes are unmasked where they lie). Call again with the rest
  // until all is consumed. After kClose or kFail nothing more is read.
  Step Next(uint8_t* input, size_t size);

  uint16_t CloseCode() const { return closeCode_; }
  const uint8_t* ControlPayload() const { return control_; }
  size_t ControlSize() const { return controlSize_; }
  bool Finished() const { return finished_; }

 private:
  Step Fail(uint16_t code, size_t consumed);
  // Checks the header once it is whole; kNone when it is good.
  Step TakeHeader(size_t consumed);
  Step FinishControl(size_t consumed);

  uint8_t header_[14] = {};
  size_t headerSize_ = 0;
  bool inPayload_ = false;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint8_t mask_[4] = {};
  uint64_t remaining_ = 0;
  uint64_t maskOffset_ = 0;
  bool messageOpen_ = false;  // a binary message waits for its continuations
  uint8_t control_[kMaxControlPayload] = {};
  size_t controlSize_ = 0;
  uint16_t closeCode_ = 0;
  bool finished_ = false;
};

}  // namespace qv
