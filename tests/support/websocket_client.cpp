#include "tests/support/websocket_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/support/tcp_peer.h"

namespace rfbtest {

namespace {

int Left(int64_t deadline) { return static_cast<int>(std::max<int64_t>(0, deadline - NowMs())); }

std::string Base64(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool SendAllFd(int fd, const uint8_t* data, size_t size, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, Left(deadline)) != 1) return false;
  }
  return true;
}

int ConnectTo(const std::string& host, int port, int timeoutMs) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string AcceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof digest);
}

std::string NewKey() {
  uint8_t bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return Base64(bytes, sizeof bytes);
}

Bytes ClientFrameHeader(uint8_t firstByte, uint64_t length, int lengthBits, bool masked) {
  if (lengthBits == 0) lengthBits = length < 126 ? 7 : length <= 0xFFFF ? 16 : 64;
  Bytes out = {firstByte};
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (lengthBits == 7) {
    out.push_back(static_cast<uint8_t>(maskBit | (length & 0x7F)));
  } else if (lengthBits == 16) {
    out.push_back(maskBit | 126);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (masked) {
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.insert(out.end(), key, key + 4);
  }
  return out;
}

Bytes ClientFrame(uint8_t opcode, const Bytes& payload, bool fin, bool masked, uint32_t mask) {
  const uint8_t first = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  Bytes out = ClientFrameHeader(first, payload.size(), 0, false);
  if (!masked) {
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  out[1] |= 0x80;
  const uint8_t key[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                          static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
  out.insert(out.end(), key, key + 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ key[i % 4]);
  return out;
}

Bytes ClosePayload(uint16_t code, const std::string& reason) {
  Bytes out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<uint8_t>(code >> 8));
  out.push_back(static_cast<uint8_t>(code));
  for (char c : reason) out.push_back(static_cast<uint8_t>(c));
  return out;
}

size_t ParseFrame(const uint8_t* data, size_t size, Frame* frame) {
  if (size < 2) return 0;
  size_t pos = 2;
  uint64_t length = data[1] & 0x7F;
  if (length == 126) {
    if (size < 4) return 0;
    length = static_cast<uint64_t>(data[2]) << 8 | data[3];
    pos = 4;
  } else if (length == 127) {
    if (size < 10) return 0;
    length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | data[2 + i];
    pos = 10;
  }
  const bool masked = (data[1] & 0x80) != 0;
  uint8_t key[4] = {0, 0, 0, 0};
  if (masked) {
    if (size < pos + 4) return 0;
    std::memcpy(key, data + pos, 4);
    pos += 4;
  }
  if (size - pos < length) return 0;
  frame->fin = (data[0] & 0x80) != 0;
  frame->rsv = static_cast<uint8_t>((data[0] >> 4) & 0x07);
  frame->opcode = data[0] & 0x0F;
  frame->masked = masked;
  frame->payload.assign(data + pos, data + pos + length);
  if (masked) {
    for (size_t i = 0; i < frame->payload.size(); ++i) frame->payload[i] ^= key[i % 4];
  }
  return pos + static_cast<size_t>(length);
}

std::string UpgradeRequest(const std::string& hostPort, const std::string& path,
                           const std::string& key, const std::vector<std::string>& extraHeaders) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& line : extraHeaders) request += line + "\r\n";
  return request + "\r\n";
}

std::string HttpResponse::Header(const std::string& name) const {
  size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    size_t end = head.find("\r\n", start + 2);
    if (end == std::string::npos) break;
    std::string line = head.substr(start + 2, end - start - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos && SameIgnoringCase(line.substr(0, colon), name)) {
      size_t value = line.find_first_not_of(" \t", colon + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    start = end;
  }
  return std::string();
}

bool ParseResponseHead(const std::string& head, HttpResponse* response) {
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12) return false;
  response->status = std::atoi(head.c_str() + 9);
  response->head = head;
  return response->status >= 100 && response->status <= 599;
}

WebSocketClient::~WebSocketClient() { Close(); }

void WebSocketClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
  binary_.clear();
  upgraded_ = false;
}

bool WebSocketClient::Fail(const std::string& reason) {
  error_ = reason;
  return false;
}

bool WebSocketClient::Fill(int64_t deadline) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, Left(deadline)) != 1) return Fail("nothing arrived in time");
  uint8_t chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return Fail("the server closed the connection");
  buffer_.insert(buffer_.end(), chunk, chunk + n);
  return true;
}

bool WebSocketClient::Open(const std::string& host, int port, const std::string& path,
                           const std::vector<std::string>& extraHeaders, int timeoutMs,
                           const std::string& request) {
  Close();
  const int64_t deadline = NowMs() + timeoutMs;
  fd_ = ConnectTo(host, port, timeoutMs);
  if (fd_ < 0) return Fail("cannot connect to " + host + ":" + std::to_string(port));
  std::string key = NewKey();
  std::string text = request.empty()
                         ? UpgradeRequest(host + ":" + std::to_string(port), path, key, extraHeaders)
                         : request;
  if (!SendRaw(Bytes(text.begin(), text.end()), timeoutMs)) return Fail("cannot send the request");
  for (;;) {
    std::string have(buffer_.begin(), buffer_.end());
    size_t end = have.find("\r\n\r\n");
    if (end != std::string::npos) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(end + 4));
      if (!ParseResponseHead(have.substr(0, end + 4), &response_)) return Fail("not an HTTP response");
      upgraded_ = response_.status == 101 && response_.Header("Sec-WebSocket-Accept") == AcceptFor(key);
      return true;
    }
    if (!Fill(deadline)) return false;
  }
}

bool WebSocketClient::SendRaw(const Bytes& bytes, int timeoutMs) {
  if (fd_ < 0) return Fail("not connected");
  if (!SendAllFd(fd_, bytes.data(), bytes.size(), timeoutMs)) return Fail("send failed");
  return true;
}

bool WebSocketClient::ReadFrame(Frame* frame, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    size_t used = ParseFrame(buffer_.data(), buffer_.size(), frame);
    if (used > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(used));
      return true;
    }
    if (!Fill(deadline)) return false;
  }
}

bool WebSocketClient::ReadBinary(size_t n, Bytes* out, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (binary_.size() < n) {
    Frame frame;
    if (!ReadFrame(&frame, Left(deadline))) return false;
    if (frame.opcode == kWsPing) {
      if (!SendFrame(kWsPong, frame.payload)) return false;
      continue;
    }
    if (frame.opcode != kWsBinary && frame.opcode != kWsContinuation) {
      return Fail("a frame of opcode " + std::to_string(frame.opcode) + " among the data");
    }
    binary_.insert(binary_.end(), frame.payload.begin(), frame.payload.end());
  }
  out->assign(binary_.begin(), binary_.begin() + static_cast<long>(n));
  binary_.erase(binary_.begin(), binary_.begin() + static_cast<long>(n));
  return true;
}

bool WebSocketClient::ReadUntilClose(Frame* frame, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (!ReadFrame(frame, Left(deadline))) return false;
    if (frame->opcode == kWsClose) return true;
  }
}

bool WebSocketClient::WaitTcpClosed(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, Left(deadline)) != 1) return Fail("still open");
    uint8_t chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    if (n > 0) buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
}

bool WebSocketTunnel::Start(const std::string& host, int httpPort, const std::string& path) {
  host_ = host;
  httpPort_ = httpPort;
  path_ = path;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port_ = ntohs(address.sin_port);
  stop_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void WebSocketTunnel::Stop() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void WebSocketTunnel::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(threadsLock_);
    threads_.emplace_back([this, fd] { Carry(fd); });
  }
}

void WebSocketTunnel::Carry(int clientFd) {
  int one = 1;
  setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  WebSocketClient ws;
  if (!ws.Open(host_, httpPort_, path_) || !ws.Upgraded()) {
    close(clientFd);
    return;
  }
  Bytes pending = ws.TakeBuffered();
  uint8_t chunk[65536];
  bool going = true;
  // Hands every whole frame in `pending` on; false once the session is over.
  auto deliver = [&]() {
    for (;;) {
      Frame frame;
      size_t used = ParseFrame(pending.data(), pending.size(), &frame);
      if (used == 0) return true;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
      if (frame.opcode == kWsBinary || frame.opcode == kWsContinuation) {
        if (!SendAllFd(clientFd, frame.payload.data(), frame.payload.size(), 10000)) return false;
      } else if (frame.opcode == kWsPing) {
        ws.SendFrame(kWsPong, frame.payload);
      } else if (frame.opcode == kWsClose) {
        ws.SendFrame(kWsClose, frame.payload);
        return false;
      }
    }
  };
  going = deliver();
  while (going && !stop_) {
    pollfd p[2] = {{clientFd, POLLIN, 0}, {ws.Fd(), POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents) {
      ssize_t n = recv(clientFd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        ws.SendFrame(kWsClose, ClosePayload(1000));
        break;
      }
      if (!ws.SendFrame(kWsBinary, Bytes(chunk, chunk + n))) break;
    }
    if (p[1].revents) {
      ssize_t n = recv(ws.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      pending.insert(pending.end(), chunk, chunk + n);
      going = deliver();
    }
  }
  close(clientFd);
}

}  // namespace rfbtest
