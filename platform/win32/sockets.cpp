// Windows Sockets 1.1 behind the platform's socket operations. Only calls
// that version offers are used, so the same code serves Windows CE.
#include "platform/sockets.h"

#include "platform/win32/win32.h"

#include <winsock.h>
#include <wincrypt.h>

#include <climits>
#include <cstring>

namespace platform {

namespace {

NetError FromWinsock(int error) {
  switch (error) {
    case WSAEINTR:
      return NetError::Interrupted;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return NetError::ConnectionAborted;
    case WSAEMFILE:
    case WSAENOBUFS:
      return NetError::OutOfDescriptors;
    case WSAENOTSOCK:
    case WSAEINVAL:
      return NetError::InvalidSocket;
    case WSANOTINITIALISED:
      return NetError::LibraryGone;
    default:
      return NetError::Other;
  }
}

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

int Wait(Socket s, bool forWriting, int timeoutMs) {
  if (s == kInvalidSocket) return -1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(s), &set);
  timeval limit;
  timeval* limitPointer = nullptr;
  if (timeoutMs >= 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    limitPointer = &limit;
  }
  for (;;) {
    // The first argument is ignored by Winsock; it exists for BSD's sake.
    int r = select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr,
                   limitPointer);
    if (r == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return -1;
    }
    return r > 0 ? 1 : 0;
  }
}

}  // namespace

bool SocketsStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

bool SocketsCleanup() { return WSACleanup() == 0; }

Socket CreateStreamSocket() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  return static_cast<Socket>(s);
}

bool GetHostName(char* buf, size_t size) {
  if (buf == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return false;
  if (gethostname(buf, static_cast<int>(size)) != 0) return false;
  buf[size - 1] = '\0';
  return true;
}

bool ResolveFirstIpv4(const char* name, uint32_t* addressNetworkOrder) {
  if (name == nullptr || addressNetworkOrder == nullptr) return false;
  // The result lives in storage Winsock keeps per thread: copy it at once.
  hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
      host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
    return false;
  }
  std::memcpy(addressNetworkOrder, host->h_addr_list[0], 4);
  return true;
}

bool BindIpv4(Socket s, uint32_t addressNetworkOrder, uint16_t portNetworkOrder) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = portNetworkOrder;
  address.sin_addr.s_addr = addressNetworkOrder;
  return bind(Native(s), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(Socket s, int backlog) { return listen(Native(s), backlog) == 0; }

Socket Accept(Socket listening, NetError* error) {
  sockaddr_in peer;
  int length = sizeof peer;
  SOCKET s = accept(Native(listening), reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) {
    if (error) *error = FromWinsock(WSAGetLastError());
    return kInvalidSocket;
  }
  if (error) *error = NetError::None;
  return static_cast<Socket>(s);
}

bool PeerIpv4(Socket s, uint32_t* addressNetworkOrder) {
  sockaddr_in peer;
  int length = sizeof peer;
  if (getpeername(Native(s), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.sin_family != AF_INET) return false;
  *addressNetworkOrder = peer.sin_addr.s_addr;
  return true;
}

int Send(Socket s, const void* data, int length) {
  if (length < 0) return -1;
  int n = send(Native(s), static_cast<const char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int Receive(Socket s, void* data, int length) {
  if (length < 0) return -1;
  int n = recv(Native(s), static_cast<char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int WaitReadable(Socket s, int timeoutMs) { return Wait(s, false, timeoutMs); }
int WaitWritable(Socket s, int timeoutMs) { return Wait(s, true, timeoutMs); }

// Winsock has no socketpair: a connection over loopback stands in for one.
// Another local program could connect to the short-lived listening socket
// first, so the accepted end must be our own connecting socket, address and
// port alike, or the pair is not made.
bool MakeStreamPair(Socket* first, Socket* second) {
  SOCKET listening = socket(AF_INET, SOCK_STREAM, 0);
  if (listening == INVALID_SOCKET) return false;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  SOCKET connecting = INVALID_SOCKET;
  SOCKET accepted = INVALID_SOCKET;
  bool ok = bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listening, 1) == 0 &&
            getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok) {
    connecting = socket(AF_INET, SOCK_STREAM, 0);
    ok = connecting != INVALID_SOCKET &&
         connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (ok) {
    sockaddr_in peer;
    int peerLength = sizeof peer;
    accepted = accept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    sockaddr_in mine;
    int mineLength = sizeof mine;
    ok = accepted != INVALID_SOCKET &&
         getsockname(connecting, reinterpret_cast<sockaddr*>(&mine), &mineLength) == 0 &&
         peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr;
  }
  closesocket(listening);
  if (ok) {
    // Bytes cross the pair as they are written; Nagle's wait would only add
    // the delay of an acknowledgement to every small message.
    BOOL on = TRUE;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(connecting, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  if (!ok) {
    if (connecting != INVALID_SOCKET) closesocket(connecting);
    if (accepted != INVALID_SOCKET) closesocket(accepted);
    return false;
  }
  *first = static_cast<Socket>(accepted);
  *second = static_cast<Socket>(connecting);
  return true;
}

bool SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(Native(s), FIONBIO, &mode) == 0;
}

void ShutdownBoth(Socket s) { shutdown(Native(s), win32::kShutdownBoth); }

void ShutdownSend(Socket s) {
  // 1 is "sends" (SD_SEND in later headers).
  shutdown(Native(s), 1);
}

void CloseSocket(Socket s) {
  if (s != kInvalidSocket) closesocket(Native(s));
}

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint32_t HostToNet32(uint32_t v) { return htonl(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }
uint32_t NetToHost32(uint32_t v) { return ntohl(v); }

bool SecureRandomBytes(void* buf, size_t size) {
  if (size == 0) return true;
  if (buf == nullptr) return false;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return false;
  }
  bool ok = true;
  BYTE* p = static_cast<BYTE*>(buf);
  while (ok && size > 0) {
    DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    ok = CryptGenRandom(provider, chunk, p) != FALSE;
    p += chunk;
    size -= chunk;
  }
  CryptReleaseContext(provider, 0);
  return ok;
}

}  // namespace platform
