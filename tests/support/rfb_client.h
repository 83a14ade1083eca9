#pragma once
// A small blocking RFB 3.3 viewer for the tests, written from RFC 6143 apart
// from the server. Every read is bounded by a time-out; every step returns
// true or false and leaves a one-line reason in LastError().
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/rfb_decode.h"

namespace rfbtest {

constexpr int kDefaultTimeoutMs = 10000;

constexpr int32_t kEncodingRaw = 0;
constexpr int32_t kEncodingHextile = 5;

// The first IPv4 address the machine's host name resolves to, dotted
// ("127.0.0.1" on most test machines): where the server listens. Empty when
// the name does not resolve.
std::string ServerAddress();

// The 16-byte answer to a security type 2 challenge: each 8-byte half DES
// enciphered under the key made of the password's first 8 bytes, zero-filled,
// every key byte with its bit order reversed. Computed with OpenSSL.
void ChallengeResponse(const uint8_t challenge[16], const std::string& password,
                       uint8_t response[16]);

// The 16 bytes of a PixelFormat on the wire, and back.
void EncodeFormat(const Format& format, uint8_t out[16]);
Format DecodeFormat(const uint8_t in[16]);

struct ServerInit {
  uint16_t width = 0;
  uint16_t height = 0;
  Format format;
  std::string name;
};

struct Colour {
  uint16_t red = 0, green = 0, blue = 0;
};

struct UpdateRect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  int32_t encoding = 0;
  // Where the rectangle's payload lies in Update::bytes.
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
  // The decoded pixel values, width x height, row-major.
  std::vector<uint32_t> pixels;
};

struct Update {
  // Every byte of the FramebufferUpdate message as received, type byte first.
  std::vector<uint8_t> bytes;
  std::vector<UpdateRect> rects;
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to host (dotted IPv4) at port within timeoutMs.
  bool Connect(const std::string& host, int port, int timeoutMs = kDefaultTimeoutMs);
  void Close();
  bool Connected() const { return fd_ >= 0; }

  // Raw I/O.
  bool SendBytes(const void* data, size_t size, int timeoutMs = kDefaultTimeoutMs);
  bool SendBytes(const std::vector<uint8_t>& bytes, int timeoutMs = kDefaultTimeoutMs) {
    return SendBytes(bytes.data(), bytes.size(), timeoutMs);
  }
  // Exactly n bytes, or false when the time runs out or the server closes first.
  bool ReadExact(size_t n, std::vector<uint8_t>* out, int timeoutMs = kDefaultTimeoutMs);
  // Whatever arrives within waitMs (nothing when nothing does); stops early
  // once the server has closed. Returns the bytes.
  std::vector<uint8_t> ReadAvailable(int waitMs = 0);
  // True when the server closes the connection within timeoutMs; whatever it
  // still sends meanwhile is read and dropped.
  bool WaitClosed(int timeoutMs = kDefaultTimeoutMs);
  // True once a read has seen the server's end of the stream.
  bool PeerClosed() const { return peerClosed_; }

  // The handshake as one step: version, security (answering the challenge
  // with `password`), ClientInit with the shared flag 1, ServerInit. Fails on
  // a security type other than 1 or 2 and on a non-zero security result.
  bool Handshake(const std::string& password, ServerInit* init, int timeoutMs = kDefaultTimeoutMs);

  // The handshake's single steps, for tests that send wrong things.
  bool ReadVersion(std::string* version, int timeoutMs = kDefaultTimeoutMs);
  bool SendVersion(const std::string& text = "RFB 003.003\n");
  bool ReadSecurityType(uint32_t* type, int timeoutMs = kDefaultTimeoutMs);
  bool ReadChallenge(uint8_t challenge[16], int timeoutMs = kDefaultTimeoutMs);
  bool SendChallengeResponse(const uint8_t response[16]);
  bool ReadSecurityResult(uint32_t* result, int timeoutMs = kDefaultTimeoutMs);
  bool SendClientInit(uint8_t shared = 1);
  // Also takes the announced size and format as this client's framebuffer
  // and decoding format.
  bool ReadServerInit(ServerInit* init, int timeoutMs = kDefaultTimeoutMs);

  // Client-to-server messages. SetPixelFormat also makes `format` the one
  // in which later updates are decoded.
  bool SetPixelFormat(const Format& format);
  bool SetEncodings(const std::vector<int32_t>& encodings);
  bool FramebufferUpdateRequest(bool incremental, uint16_t x, uint16_t y, uint16_t width,
                                uint16_t height);
  bool KeyEvent(bool down, uint32_t keysym);
  bool PointerEvent(uint8_t buttonMask, uint16_t x, uint16_t y);
  bool ClientCutText(const std::string& text);
  bool FixColourMapEntries(uint16_t firstColour, const std::vector<Colour>& colours);

  // Reads one server message, which must be a FramebufferUpdate (type 0),
  // with all its rectangles, within timeoutMs for the whole message. Raw
  // and Hextile rectangles are decoded in the current format and painted
  // into Framebuffer(); any other encoding, a rectangle outside the
  // framebuffer or a malformed payload fails.
  bool ReadFramebufferUpdate(Update* update, int timeoutMs = kDefaultTimeoutMs);

  // The viewer's picture: Width() x Height() pixel values, row-major.
  const std::vector<uint32_t>& Framebuffer() const { return framebuffer_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  const Format& CurrentFormat() const { return format_; }
  // Decoding format without telling the server, for a server that is known
  // to send another byte order than the one it was asked for.
  void SetDecodeFormat(const Format& format) { format_ = format; }
  // The last update's raw message bytes.
  const std::vector<uint8_t>& LastUpdateBytes() const { return lastUpdateBytes_; }

  const std::string& LastError() const { return error_; }

 private:
  bool Fail(const std::string& reason);
  // Fills the receive buffer until it holds n bytes or the deadline passes.
  bool Fill(size_t n, int64_t deadlineMs);
  bool Take(size_t n, std::vector<uint8_t>* out, int64_t deadlineMs);
  bool ReadU32(uint32_t* value, int timeoutMs);
  bool ReadRect(UpdateRect* rect, std::vector<uint8_t>* bytes, int64_t deadlineMs);
  bool ReadHextilePayload(UpdateRect* rect, std::vector<uint8_t>* bytes, int64_t deadlineMs);

  int fd_ = -1;
  bool peerClosed_ = false;
  std::vector<uint8_t> pending_;
  size_t pendingStart_ = 0;
  Format format_;
  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> framebuffer_;
  std::vector<uint8_t> lastUpdateBytes_;
  std::string error_;
};

}  // namespace rfbtest
