#include "tests/support/rfb_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/des.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace rfbtest {

namespace {

// A server message larger than this is taken as garbage rather than allocated.
constexpr uint32_t kMaxNameLength = 1u << 20;
constexpr size_t kReceiveChunk = 64 * 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int RemainingMs(int64_t deadlineMs) {
  const int64_t left = deadlineMs - NowMs();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r = static_cast<uint8_t>((r << 1) | ((b >> i) & 1));
  }
  return r;
}

}  // namespace

std::string ServerAddress() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(result);
  return ok ? std::string(text) : std::string();
}

void ChallengeResponse(const uint8_t challenge[16], const std::string& password,
                       uint8_t response[16]) {
  DES_cblock key;
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t b = i < password.size() ? static_cast<uint8_t>(password[i]) : 0;
    key[i] = ReverseBits(b);
  }
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  for (int half = 0; half < 2; ++half) {
    DES_cblock in;
    DES_cblock out;
    std::memcpy(in, challenge + 8 * half, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    std::memcpy(response + 8 * half, out, 8);
  }
}

void EncodeFormat(const Format& format, uint8_t out[16]) {
  out[0] = format.bitsPerPixel;
  out[1] = format.depth;
  out[2] = format.bigEndian ? 1 : 0;
  out[3] = format.trueColour ? 1 : 0;
  out[4] = static_cast<uint8_t>(format.redMax >> 8);
  out[5] = static_cast<uint8_t>(format.redMax);
  out[6] = static_cast<uint8_t>(format.greenMax >> 8);
  out[7] = static_cast<uint8_t>(format.greenMax);
  out[8] = static_cast<uint8_t>(format.blueMax >> 8);
  out[9] = static_cast<uint8_t>(format.blueMax);
  out[10] = format.redShift;
  out[11] = format.greenShift;
  out[12] = format.blueShift;
  out[13] = out[14] = out[15] = 0;
}

Format DecodeFormat(const uint8_t in[16]) {
  Format f;
  f.bitsPerPixel = in[0];
  f.depth = in[1];
  f.bigEndian = in[2] != 0;
  f.trueColour = in[3] != 0;
  f.redMax = GetU16(in + 4);
  f.greenMax = GetU16(in + 6);
  f.blueMax = GetU16(in + 8);
  f.redShift = in[10];
  f.greenShift = in[11];
  f.blueShift = in[12];
  return f;
}

Client::~Client() { Close(); }

bool Client::Fail(const std::string& reason) {
  error_ = reason;
  return false;
}

bool Client::Connect(const std::string& host, int port, int timeoutMs) {
  Close();
  peerClosed_ = false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return Fail("bad address '" + host + "' port " + std::to_string(port));
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, timeoutMs);
    if (rc == 1) {
      int error = 0;
      socklen_t length = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      errno = error;
      rc = error == 0 ? 0 : -1;
    } else {
      errno = rc == 0 ? ETIMEDOUT : errno;
      rc = -1;
    }
  }
  if (rc != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return Fail("connect to " + host + ":" + std::to_string(port) + ": " + reason);
  }
  fcntl(fd, F_SETFL, flags);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fd_ = fd;
  pending_.clear();
  pendingStart_ = 0;
  return true;
}

void Client::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Client::SendBytes(const void* data, size_t size, int timeoutMs) {
  if (fd_ < 0) return Fail("not connected");
  const int64_t deadline = NowMs() + timeoutMs;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < size) {
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Fail("send timed out");
    if (ready < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    const ssize_t n = send(fd_, p + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Client::Fill(size_t n, int64_t deadlineMs) {
  if (fd_ < 0) return Fail("not connected");
  if (pendingStart_ > 0 && pendingStart_ * 2 >= pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pendingStart_));
    pendingStart_ = 0;
  }
  while (pending_.size() - pendingStart_ < n) {
    if (peerClosed_) return Fail("server closed the connection");
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, RemainingMs(deadlineMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return Fail("timed out waiting for " + std::to_string(n) + " bytes (have " +
                  std::to_string(pending_.size() - pendingStart_) + ")");
    }
    if (ready < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    const size_t old = pending_.size();
    const size_t want = std::max(kReceiveChunk, n - (old - pendingStart_));
    pending_.resize(old + want);
    const ssize_t got = recv(fd_, pending_.data() + old, want, MSG_DONTWAIT);
    pending_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0) {
      peerClosed_ = true;
    } else if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) {
        peerClosed_ = true;
      } else {
        return Fail(std::string("recv: ") + std::strerror(errno));
      }
    }
  }
  return true;
}

bool Client::Take(size_t n, std::vector<uint8_t>* out, int64_t deadlineMs) {
  if (!Fill(n, deadlineMs)) return false;
  const auto begin = pending_.begin() + static_cast<ptrdiff_t>(pendingStart_);
  out->insert(out->end(), begin, begin + static_cast<ptrdiff_t>(n));
  pendingStart_ += n;
  return true;
}

bool Client::ReadExact(size_t n, std::vector<uint8_t>* out, int timeoutMs) {
  out->clear();
  return Take(n, out, NowMs() + timeoutMs);
}

std::vector<uint8_t> Client::ReadAvailable(int waitMs) {
  std::vector<uint8_t> out(pending_.begin() + static_cast<ptrdiff_t>(pendingStart_),
                           pending_.end());
  pending_.clear();
  pendingStart_ = 0;
  if (fd_ < 0 || peerClosed_) return out;
  const int64_t deadline = NowMs() + waitMs;
  // Bounded: at most this many receive calls, each of one chunk.
  for (int round = 0; round < 256; ++round) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, out.empty() ? RemainingMs(deadline) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const size_t old = out.size();
    out.resize(old + kReceiveChunk);
    const ssize_t got = recv(fd_, out.data() + old, kReceiveChunk, MSG_DONTWAIT);
    out.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      peerClosed_ = true;
      break;
    }
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
  return out;
}

bool Client::WaitClosed(int timeoutMs) {
  pending_.clear();
  pendingStart_ = 0;
  if (peerClosed_) return true;
  if (fd_ < 0) return Fail("not connected");
  const int64_t deadline = NowMs() + timeoutMs;
  std::vector<uint8_t> scratch(kReceiveChunk);
  while (true) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Fail("server kept the connection open");
    if (ready < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    const ssize_t got = recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
      peerClosed_ = true;
      return true;
    }
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(std::string("recv: ") + std::strerror(errno));
    }
    if (RemainingMs(deadline) == 0) return Fail("server kept the connection open");
  }
}

bool Client::ReadU32(uint32_t* value, int timeoutMs) {
  std::vector<uint8_t> bytes;
  if (!ReadExact(4, &bytes, timeoutMs)) return false;
  *value = GetU32(bytes.data());
  return true;
}

bool Client::ReadVersion(std::string* version, int timeoutMs) {
  std::vector<uint8_t> bytes;
  if (!ReadExact(12, &bytes, timeoutMs)) return false;
  version->assign(bytes.begin(), bytes.end());
  return true;
}

bool Client::SendVersion(const std::string& text) { return SendBytes(text.data(), text.size()); }

bool Client::ReadSecurityType(uint32_t* type, int timeoutMs) { return ReadU32(type, timeoutMs); }

bool Client::ReadChallenge(uint8_t challenge[16], int timeoutMs) {
  std::vector<uint8_t> bytes;
  if (!ReadExact(16, &bytes, timeoutMs)) return false;
  std::memcpy(challenge, bytes.data(), 16);
  return true;
}

bool Client::SendChallengeResponse(const uint8_t response[16]) { return SendBytes(response, 16); }

bool Client::ReadSecurityResult(uint32_t* result, int timeoutMs) {
  return ReadU32(result, timeoutMs);
}

bool Client::SendClientInit(uint8_t shared) { return SendBytes(&shared, 1); }

bool Client::ReadServerInit(ServerInit* init, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  std::vector<uint8_t> bytes;
  if (!Take(24, &bytes, deadline)) return false;
  const uint32_t nameLength = GetU32(bytes.data() + 20);
  if (nameLength > kMaxNameLength) {
    return Fail("ServerInit name length " + std::to_string(nameLength) + " is not plausible");
  }
  std::vector<uint8_t> name;
  if (!Take(nameLength, &name, deadline)) return false;
  init->width = GetU16(bytes.data());
  init->height = GetU16(bytes.data() + 2);
  init->format = DecodeFormat(bytes.data() + 4);
  init->name.assign(name.begin(), name.end());
  width_ = init->width;
  height_ = init->height;
  format_ = init->format;
  framebuffer_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0);
  return true;
}

bool Client::Handshake(const std::string& password, ServerInit* init, int timeoutMs) {
  std::string version;
  if (!ReadVersion(&version, timeoutMs)) return false;
  if (version.compare(0, 4, "RFB ") != 0) return Fail("not an RFB server: '" + version + "'");
  if (!SendVersion()) return false;
  uint32_t type = 0;
  if (!ReadSecurityType(&type, timeoutMs)) return false;
  if (type == 2) {
    uint8_t challenge[16];
    uint8_t response[16];
    if (!ReadChallenge(challenge, timeoutMs)) return false;
    ChallengeResponse(challenge, password, response);
    if (!SendChallengeResponse(response)) return false;
    uint32_t result = 1;
    if (!ReadSecurityResult(&result, timeoutMs)) return false;
    if (result != 0) return Fail("security result " + std::to_string(result));
  } else if (type != 1) {
    return Fail("unsupported security type " + std::to_string(type));
  }
  if (!SendClientInit(1)) return false;
  return ReadServerInit(init, timeoutMs);
}

bool Client::SetPixelFormat(const Format& format) {
  uint8_t message[20] = {0, 0, 0, 0};
  EncodeFormat(format, message + 4);
  if (!SendBytes(message, sizeof(message))) return false;
  format_ = format;
  return true;
}

bool Client::SetEncodings(const std::vector<int32_t>& encodings) {
  if (encodings.size() > 0xffff) return Fail("too many encodings for one message");
  std::vector<uint8_t> message = {2, 0};
  PutU16(&message, static_cast<uint16_t>(encodings.size()));
  for (int32_t e : encodings) PutU32(&message, static_cast<uint32_t>(e));
  return SendBytes(message);
}

bool Client::FramebufferUpdateRequest(bool incremental, uint16_t x, uint16_t y, uint16_t width,
                                      uint16_t height) {
  std::vector<uint8_t> message = {3, static_cast<uint8_t>(incremental ? 1 : 0)};
  PutU16(&message, x);
  PutU16(&message, y);
  PutU16(&message, width);
  PutU16(&message, height);
  return SendBytes(message);
}

bool Client::KeyEvent(bool down, uint32_t keysym) {
  std::vector<uint8_t> message = {4, static_cast<uint8_t>(down ? 1 : 0), 0, 0};
  PutU32(&message, keysym);
  return SendBytes(message);
}

bool Client::PointerEvent(uint8_t buttonMask, uint16_t x, uint16_t y) {
  std::vector<uint8_t> message = {5, buttonMask};
  PutU16(&message, x);
  PutU16(&message, y);
  return SendBytes(message);
}

bool Client::ClientCutText(const std::string& text) {
  std::vector<uint8_t> message = {6, 0, 0, 0};
  PutU32(&message, static_cast<uint32_t>(text.size()));
  message.insert(message.end(), text.begin(), text.end());
  return SendBytes(message);
}

bool Client::FixColourMapEntries(uint16_t firstColour, const std::vector<Colour>& colours) {
  if (colours.size() > 0xffff) return Fail("too many colours for one message");
  std::vector<uint8_t> message = {1, 0};
  PutU16(&message, firstColour);
  PutU16(&message, static_cast<uint16_t>(colours.size()));
  for (const Colour& c : colours) {
    PutU16(&message, c.red);
    PutU16(&message, c.green);
    PutU16(&message, c.blue);
  }
  return SendBytes(message);
}

bool Client::ReadHextilePayload(UpdateRect* rect, std::vector<uint8_t>* bytes,
                                int64_t deadlineMs) {
  const int bpp = format_.bitsPerPixel / 8;
  HextileState state;
  uint32_t tile[16 * 16];
  for (int ty = 0; ty < rect->height; ty += 16) {
    const int th = std::min(16, rect->height - ty);
    for (int tx = 0; tx < rect->width; tx += 16) {
      const int tw = std::min(16, rect->width - tx);
      const size_t start = bytes->size();
      size_t needed = 1;
      // Each round reads what the tile is known to need next; a tile has a
      // bounded number of fields, so the loop ends.
      while (true) {
        if (!Take(needed - (bytes->size() - start), bytes, deadlineMs)) return false;
        const long used = DecodeHextileTile(bytes->data() + start, bytes->size() - start, tw, th,
                                            bpp, format_.bigEndian, &state, tile, &needed);
        if (used < 0) {
          return Fail("malformed Hextile tile at " + std::to_string(tx) + "," +
                      std::to_string(ty) + " of the rectangle");
        }
        if (used > 0) break;
      }
      for (int row = 0; row < th; ++row) {
        std::copy(tile + row * tw, tile + row * tw + tw,
                  rect->pixels.begin() + static_cast<size_t>(ty + row) * rect->width + tx);
      }
    }
  }
  return true;
}

bool Client::ReadRect(UpdateRect* rect, std::vector<uint8_t>* bytes, int64_t deadlineMs) {
  const size_t headerAt = bytes->size();
  if (!Take(12, bytes, deadlineMs)) return false;
  const uint8_t* h = bytes->data() + headerAt;
  rect->x = GetU16(h);
  rect->y = GetU16(h + 2);
  rect->width = GetU16(h + 4);
  rect->height = GetU16(h + 6);
  rect->encoding = static_cast<int32_t>(GetU32(h + 8));
  if (rect->x + rect->width > width_ || rect->y + rect->height > height_) {
    return Fail("rectangle " + std::to_string(rect->x) + "," + std::to_string(rect->y) + " " +
                std::to_string(rect->width) + "x" + std::to_string(rect->height) +
                " lies outside the framebuffer");
  }
  const int bpp = format_.bitsPerPixel / 8;
  if (bpp < 1 || bpp > 4 || format_.bitsPerPixel % 8 != 0) {
    return Fail("cannot decode " + std::to_string(format_.bitsPerPixel) + " bits per pixel");
  }
  rect->pixels.assign(static_cast<size_t>(rect->width) * rect->height, 0);
  rect->payloadOffset = bytes->size();
  if (rect->encoding == kEncodingRaw) {
    const size_t size = static_cast<size_t>(rect->width) * rect->height * bpp;
    if (!Take(size, bytes, deadlineMs)) return false;
    if (DecodeRaw(bytes->data() + rect->payloadOffset, size, rect->width, rect->height, bpp,
                  format_.bigEndian, &rect->pixels) < 0) {
      return Fail("malformed Raw payload");
    }
  } else if (rect->encoding == kEncodingHextile) {
    if (!ReadHextilePayload(rect, bytes, deadlineMs)) return false;
  } else {
    return Fail("unsupported encoding " + std::to_string(rect->encoding));
  }
  rect->payloadSize = bytes->size() - rect->payloadOffset;
  for (int row = 0; row < rect->height; ++row) {
    std::copy(rect->pixels.begin() + static_cast<ptrdiff_t>(row) * rect->width,
              rect->pixels.begin() + static_cast<ptrdiff_t>(row + 1) * rect->width,
              framebuffer_.begin() + static_cast<size_t>(rect->y + row) * width_ + rect->x);
  }
  return true;
}

bool Client::ReadFramebufferUpdate(Update* update, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  update->bytes.clear();
  update->rects.clear();
  if (!Take(1, &update->bytes, deadline)) return false;
  if (update->bytes[0] != 0) {
    return Fail("expected FramebufferUpdate, got message type " +
                std::to_string(update->bytes[0]));
  }
  if (!Take(3, &update->bytes, deadline)) return false;
  const uint16_t count = GetU16(update->bytes.data() + 2);
  for (uint16_t i = 0; i < count; ++i) {
    UpdateRect rect;
    if (!ReadRect(&rect, &update->bytes, deadline)) {
      lastUpdateBytes_ = update->bytes;
      return false;
    }
    update->rects.push_back(std::move(rect));
  }
  lastUpdateBytes_ = update->bytes;
  return true;
}

}  // namespace rfbtest
