/*
 * Implements the server side of the WebSocket handshake and the framing, working only on strings
 * and byte buffers. DecideUpgrade checks a parsed HTTP request and returns a status plus the
 * accept value, which UpgradeResponse turns into the 101 head. FrameReader is a byte-at-a-time
 * state machine: it gathers a frame header in header_, validates it in TakeHeader, then unmasks
 * payload in place with mask_ and maskOffset_, so the mask position carries across calls. Control
 * payloads collect in control_ until FinishControl reports them, and Fail or a close sets
 * finished_, after which Next only swallows input.
 */
#include "web/websocket.h"

#include <cstring>
#include <vector>

#include "core/wire.h"
#include "platform/digest.h"
#include "web/http_response.h"

namespace qv {

namespace {

// The fixed GUID that RFC 6455 appends to the client's key before hashing for
// Sec-WebSocket-Accept.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kKeyTextSize = 24;  // 16 bytes in Base64

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A key is 16 bytes in Base64: 22 characters of the alphabet and "==".
bool IsKeyText(const std::string& key) {
  // The size check comes first so indexing 22 and 23 is in range; 16 bytes encode to 22 alphabet
  // characters plus two padding characters.
  if (key.size() != kKeyTextSize || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(key[i])) return false;
  }
  return true;
}

// Subprotocol names are compared exactly, not without case.
bool OffersProtocol(const HttpRequest& request, const std::string& name) {
  for (const HttpHeader& header : request.headers) {
    if (header.name != "sec-websocket-protocol") continue;
    size_t start = 0;
    // `<=` also visits an empty item after a trailing comma; for "chat, binary" the items are
    // "chat" (0..4) and, after trimming, "binary"; start then passes the end and the loop stops.
    while (start <= header.value.size()) {
      size_t comma = header.value.find(',', start);
      if (comma == std::string::npos) comma = header.value.size();
      size_t a = start, b = comma;
      while (a < b && (header.value[a] == ' ' || header.value[a] == '\t')) ++a;
      while (b > a && (header.value[b - 1] == ' ' || header.value[b - 1] == '\t')) --b;
      if (header.value.compare(a, b - a, name) == 0) return true;
      start = comma + 1;
    }
  }
  return false;
}

// Accepts the registered and private ranges 3000-4999 and the listed codes; 1004-1006, 1015 and
// anything else below 3000 are refused.
bool IsValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(const uint8_t* p, size_t size) {
  size_t i = 0;
  while (i < size) {
    uint8_t c = p[i];
    size_t extra;
    uint32_t low;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      low = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      low = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      low = 0x10000;
    } else {
      return false;
    }
    // The continuation bytes sit at i+1..i+extra, so i+extra must be below size; e.g. size 2 with
    // a 3-byte lead at 0 fails.
    if (i + extra >= size) return false;
    // 0x3F >> extra keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra
    // bytes.
    uint32_t value = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800 (overlong); F4 90 80 80 gives 0x110000; ED A0 80 gives
    // 0xD800, a surrogate.
    if (value < low || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string WebSocketAccept(const std::string& key) {
  std::string text = key + kAcceptGuid;
  uint8_t digest[platform::kSha1Size];
  std::string accept;
  // An empty result on either failure is what DecideUpgrade turns into 503.
  if (!platform::Sha1(text.data(), text.size(), digest)) return std::string();
  if (!platform::Base64Encode(digest, sizeof digest, &accept)) return std::string();
  return accept;
}

UpgradeDecision DecideUpgrade(const HttpRequest& request) {
  UpgradeDecision decision;
  decision.status = 400;
  if (request.method != "GET" || request.minorVersion < 1) return decision;
  const std::string* host = FindHeader(request, "host");
  if (host == nullptr || CountHeaders(request, "host") != 1 || host->empty()) return decision;
  if (!HeaderHasToken(request, "upgrade", "websocket") ||
      !HeaderHasToken(request, "connection", "upgrade")) {
    return decision;
  }
  const std::string* key = FindHeader(request, "sec-websocket-key");
  if (key == nullptr || CountHeaders(request, "sec-websocket-key") != 1 || !IsKeyText(*key)) {
    return decision;
  }
  const std::string* version = FindHeader(request, "sec-websocket-version");
  if (version == nullptr || CountHeaders(request, "sec-websocket-version") != 1 || *version != "13") {
    decision.status = 426;
    return decision;
  }
  // A browser names the page that opens the socket. Only our own pages may:
  // any site the user visits could otherwise open this socket from his
  // browser, inside his network, and work the screen.
  const std::string* origin = FindHeader(request, "origin");
  if (origin != nullptr && !EqualsIgnoringCase(*origin, "http://" + *host) &&
      !EqualsIgnoringCase(*origin, "https://" + *host)) {
    decision.status = 403;
    return decision;
  }
  decision.accept = WebSocketAccept(*key);
  if (decision.accept.empty()) {
    decision.status = 503;
    return decision;
  }
  decision.binaryProtocol = OffersProtocol(request, "binary");
  decision.status = 101;
  return decision;
}

std::string UpgradeResponse(const UpgradeDecision& decision) {
  std::vector<std::string> lines = {"Upgrade: websocket", "Connection: Upgrade",
                                    "Sec-WebSocket-Accept: " + decision.accept};
  if (decision.binaryProtocol) lines.push_back("Sec-WebSocket-Protocol: binary");
  return ResponseHead(101, lines);
}

// The first byte is FIN plus the opcode. Lengths up to 125 take 2 bytes, 126 to 65535 take 4 with
// marker 126, e.g. 65536 takes 10 with marker 127.
size_t EncodeFrameHeader(uint8_t opcode, uint64_t length, uint8_t out[kMaxServerFrameHeader]) {
  out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    PutU16(out + 2, static_cast<uint16_t>(length));
    return 4;
  }
  out[1] = 127;
  PutU32(out + 2, static_cast<uint32_t>(length >> 32));
  PutU32(out + 6, static_cast<uint32_t>(length));
  return 10;
}

// The two payload bytes after the 2-byte header hold the code; the header's size is not needed
// because it is always 2 here.
std::string CloseFrame(uint16_t code) {
  uint8_t frame[4];
  EncodeFrameHeader(kOpClose, 2, frame);
  PutU16(frame + 2, code);
  return std::string(reinterpret_cast<const char*>(frame), sizeof frame);
}

// Setting finished_ makes every later Next call consume its input unread.
FrameReader::Step FrameReader::Fail(uint16_t code, size_t consumed) {
  finished_ = true;
  closeCode_ = code;
  Step step;
  step.event = Event::kFail;
  step.consumed = consumed;
  return step;
}

// header_ is whole here: 2 bytes, 0, 2 or 8 of length, then the 4-byte mask, which is why the mask
// is its last four bytes.
FrameReader::Step FrameReader::TakeHeader(size_t consumed) {
  const uint8_t lengthCode = header_[1] & 0x7F;
  uint64_t length = lengthCode;
  if (lengthCode == 126) {
    length = ReadU16(header_ + 2);
    // The shortest form must be used: a length that fits 7 bits never
    // comes in 16, nor one that fits 16 in 64.
    if (length < 126) return Fail(kCloseProtocolError, consumed);
  } else if (lengthCode == 127) {
    length = (static_cast<uint64_t>(ReadU32(header_ + 2)) << 32) | ReadU32(header_ + 6);
    // The 64-bit form must have its top bit clear.
    if (length >> 63) return Fail(kCloseProtocolError, consumed);
    if (length <= 0xFFFF) return Fail(kCloseProtocolError, consumed);
  }
  if (length > kMaxFramePayload) return Fail(kCloseTooBig, consumed);
  std::memcpy(mask_, header_ + headerSize_ - 4, 4);
  remaining_ = length;
  maskOffset_ = 0;
  controlSize_ = 0;
  // Only data frames change messageOpen_, so a ping between fragments leaves the message open.
  if (opcode_ < 0x8) messageOpen_ = !fin_;
  inPayload_ = true;
  Step step;
  step.consumed = consumed;
  return step;
}

// Clearing headerSize_ and inPayload_ makes the next byte start a new header; control_ stays
// readable for the pong.
FrameReader::Step FrameReader::FinishControl(size_t consumed) {
  inPayload_ = false;
  headerSize_ = 0;
  Step step;
  step.consumed = consumed;
  if (opcode_ == kOpPing) {
    step.event = Event::kPing;
    return step;
  }
  if (opcode_ == kOpPong) {
    step.event = Event::kPong;
    return step;
  }
  // A close: with no code the browser gave no reason, and we answer as for
  // an ordinary end.
  if (controlSize_ == 1) return Fail(kCloseProtocolError, consumed);
  // A close with no payload is answered as a normal end, code 1000.
  uint16_t code = kCloseNormal;
  if (controlSize_ >= 2) {
    code = ReadU16(control_);
    if (!IsValidCloseCode(code)) return Fail(kCloseProtocolError, consumed);
    if (!IsValidUtf8(control_ + 2, controlSize_ - 2)) return Fail(kCloseInvalidPayload, consumed);
  }
  finished_ = true;
  closeCode_ = code;
  step.event = Event::kClose;
  return step;
}

FrameReader::Step FrameReader::Next(uint8_t* input, size_t size) {
  Step step;
  // Reporting all bytes as consumed lets the caller's loop end.
  if (finished_) {
    step.consumed = size;
    return step;
  }
  size_t pos = 0;
  while (pos < size) {
    if (!inPayload_) {
      header_[headerSize_++] = input[pos++];
      if (headerSize_ == 2) {
        fin_ = (header_[0] & 0x80) != 0;
        opcode_ = header_[0] & 0x0F;
        const uint8_t lengthCode = header_[1] & 0x7F;
        // No extension was agreed, so no reserved bit may be set.
        if (header_[0] & 0x70) return Fail(kCloseProtocolError, pos);
        // Text messages are refused outright with 1003; only binary is served.
        if (opcode_ == kOpText) return Fail(kCloseUnsupportedData, pos);
        bool control = opcode_ >= 0x8;
        if (control) {
          if (opcode_ != kOpClose && opcode_ != kOpPing && opcode_ != kOpPong) {
            return Fail(kCloseProtocolError, pos);
          }
          if (!fin_ || lengthCode > kMaxControlPayload) return Fail(kCloseProtocolError, pos);
        } else if (opcode_ == kOpContinuation) {
          if (!messageOpen_) return Fail(kCloseProtocolError, pos);
        } else if (opcode_ != kOpBinary || messageOpen_) {
          return Fail(kCloseProtocolError, pos);
        }
        // Everything a browser sends is masked.
        if (!(header_[1] & 0x80)) return Fail(kCloseProtocolError, pos);
      }
      if (headerSize_ < 2) continue;
      const uint8_t lengthCode = header_[1] & 0x7F;
      // Extra length bytes plus the mask: 126 needs 8 bytes, 127 needs 14, the size of header_.
      size_t needed = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0) + 4;
      if (headerSize_ < needed) continue;
      Step header = TakeHeader(pos);
      if (header.event != Event::kNone) return header;
      // A frame with payload goes on to the payload branch on the next pass.
      if (remaining_ > 0) continue;
      // An empty frame is whole with its header.
      if (opcode_ >= 0x8) return FinishControl(pos);
      inPayload_ = false;
      headerSize_ = 0;
      continue;
    }
    size_t available = size - pos;
    size_t take = remaining_ < available ? static_cast<size_t>(remaining_) : available;
    uint8_t* payload = input + pos;
    // The mask index continues from earlier pieces: with maskOffset_ 3 the first byte uses
    // mask_[3], the next mask_[0].
    for (size_t i = 0; i < take; ++i) payload[i] ^= mask_[(maskOffset_ + i) & 3];
    maskOffset_ += take;
    remaining_ -= take;
    pos += take;
    if (opcode_ >= 0x8) {
      std::memcpy(control_ + controlSize_, payload, take);
      controlSize_ += take;
      if (remaining_ == 0) return FinishControl(pos);
      continue;
    }
    // At the frame's end the header state resets, yet its last piece is still returned as data.
    if (remaining_ == 0) {
      inPayload_ = false;
      headerSize_ = 0;
    }
    step.event = Event::kData;
    step.data = payload;
    step.dataSize = take;
    // consumed counts from the start of input, covering any header bytes taken before this
    // payload.
    step.consumed = pos;
    return step;
  }
  step.consumed = pos;
  return step;
}

}  // namespace qv
