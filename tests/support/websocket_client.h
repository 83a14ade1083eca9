#pragma once
// WebSocket (RFC 6455) from the browser's side, written from the RFC apart
// from the server: the opening request, masked client frames, the reading of
// server frames, a blocking client, and a tunnel that carries plain TCP
// viewers (the RFB test client, libvncclient) over the browser path.
// Every wait is bounded.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rfbtest {

constexpr uint8_t kWsContinuation = 0x0;
constexpr uint8_t kWsText = 0x1;
constexpr uint8_t kWsBinary = 0x2;
constexpr uint8_t kWsClose = 0x8;
constexpr uint8_t kWsPing = 0x9;
constexpr uint8_t kWsPong = 0xA;

using Bytes = std::vector<uint8_t>;

// The Sec-WebSocket-Accept a server must give for `key` (OpenSSL's SHA-1 and Base64).
std::string AcceptFor(const std::string& key);
// A fresh key: 16 random bytes in Base64.
std::string NewKey();

// A frame as a browser sends it: FIN as given, payload masked with `mask`
// unless masked is false (which a browser never does).
Bytes ClientFrame(uint8_t opcode, const Bytes& payload, bool fin = true, bool masked = true,
                  uint32_t mask = 0x37fa213d);
// A frame header alone, first byte as given, announcing `length` in the form
// of lengthBits (7, 16 or 64; 0 picks the shortest), masked with a fixed key.
// The payload that it announces is not part of it.
Bytes ClientFrameHeader(uint8_t firstByte, uint64_t length, int lengthBits = 0, bool masked = true);
// The payload of a close frame: the code, then the reason.
Bytes ClosePayload(uint16_t code, const std::string& reason = std::string());

struct Frame {
  bool fin = false;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  Bytes payload;  // unmasked
  // For a close frame with a code, else 0.
  uint16_t CloseCode() const {
    return opcode == kWsClose && payload.size() >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 0;
  }
};

// One whole frame at the start of data: the bytes it takes, 0 while it is
// incomplete.
size_t ParseFrame(const uint8_t* data, size_t size, Frame* frame);

// The opening request for host:port and path, with `key`; extraHeaders
// ("Name: value") are added after the standard ones.
std::string UpgradeRequest(const std::string& hostPort, const std::string& path,
                           const std::string& key,
                           const std::vector<std::string>& extraHeaders = {});

// One HTTP response head, parsed.
struct HttpResponse {
  int status = 0;
  std::string head;  // as received, up to and with the blank line
  // The first header of that name (compared without case), or "".
  std::string Header(const std::string& name) const;
};
bool ParseResponseHead(const std::string& head, HttpResponse* response);

class WebSocketClient {
 public:
  WebSocketClient() = default;
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and sends `request` (when empty: UpgradeRequest with a new key
  // and extraHeaders), then reads the response head. True when the head
  // arrived (whatever its status); Response() holds it. Upgraded() says
  // whether it was a 101 with the right accept value.
  bool Open(const std::string& host, int port, const std::string& path = "/websockify",
            const std::vector<std::string>& extraHeaders = {}, int timeoutMs = 10000,
            const std::string& request = std::string());
  bool Upgraded() const { return upgraded_; }
  const HttpResponse& Response() const { return response_; }
  int Fd() const { return fd_; }
  void Close();

  bool SendRaw(const Bytes& bytes, int timeoutMs = 10000);
  bool SendFrame(uint8_t opcode, const Bytes& payload, bool fin = true, bool masked = true) {
    return SendRaw(ClientFrame(opcode, payload, fin, masked));
  }
  // The next whole frame within timeoutMs.
  bool ReadFrame(Frame* frame, int timeoutMs = 10000);
  // Exactly n payload bytes of binary (and continuation) frames; pings are
  // answered on the way; any other frame fails.
  bool ReadBinary(size_t n, Bytes* out, int timeoutMs = 10000);
  // Reads frames until a close comes (*frame is it) within timeoutMs; the
  // binary frames before it are dropped.
  bool ReadUntilClose(Frame* frame, int timeoutMs = 10000);
  // True when the server ends the TCP connection within timeoutMs.
  bool WaitTcpClosed(int timeoutMs = 10000);

  const std::string& LastError() const { return error_; }

  // The bytes read past the last frame or the opening's head and not yet
  // parsed, handed over (a frame the server sent right behind its 101
  // answer arrives in the same read as the answer).
  Bytes TakeBuffered() {
    Bytes taken;
    taken.swap(buffer_);
    return taken;
  }

 private:
  bool Fail(const std::string& reason);
  // Reads more bytes into buffer_ until the deadline; false on end or time-out.
  bool Fill(int64_t deadline);

  int fd_ = -1;
  bool upgraded_ = false;
  HttpResponse response_;
  Bytes buffer_;
  Bytes binary_;  // payload bytes read but not yet taken by ReadBinary
  std::string error_;
};

// A local port (127.0.0.1, chosen by the system) that takes plain TCP
// connections and carries each over a WebSocket session of its own to the
// server. A TCP viewer pointed at it speaks to the server through the whole
// browser path: upgrade, frames both ways, the bridge.
class WebSocketTunnel {
 public:
  WebSocketTunnel() = default;
  ~WebSocketTunnel() { Stop(); }
  WebSocketTunnel(const WebSocketTunnel&) = delete;
  WebSocketTunnel& operator=(const WebSocketTunnel&) = delete;

  bool Start(const std::string& host, int httpPort, const std::string& path = "/websockify");
  int Port() const { return port_; }
  // Ends every session and waits for the threads (each notices within 100 ms).
  void Stop();

 private:
  void AcceptLoop();
  void Carry(int clientFd);

  std::string host_;
  int httpPort_ = 0;
  std::string path_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex threadsLock_;
  std::vector<std::thread> threads_;
};

}  // namespace rfbtest
