// BSD sockets behind the platform's socket operations.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

NetError FromErrno(int error) {
  switch (error) {
    case EINTR:
      return NetError::Interrupted;
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
      return NetError::ConnectionAborted;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return NetError::OutOfDescriptors;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
      return NetError::InvalidSocket;
    default:
      return NetError::Other;
  }
}

int Wait(Socket s, short events, int timeoutMs) {
  if (s < 0) return -1;
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = events;
  for (;;) {
    int r = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // A closed or failed socket counts as ready: the call that follows reports it.
    if (p.revents & POLLNVAL) return -1;
    return 1;
  }
}

}  // namespace

bool SocketsStartup() { return true; }
bool SocketsCleanup() { return true; }

Socket CreateStreamSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  // A restarted server must be able to take its port again at once, while
  // connections of the previous run linger in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

bool GetHostName(char* buf, size_t size) {
  if (size == 0 || gethostname(buf, size) != 0) return false;
  buf[size - 1] = '\0';
  return true;
}

bool ResolveFirstIpv4(const char* name, uint32_t* addressNetworkOrder) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  sockaddr_in address;
  std::memcpy(&address, result->ai_addr, sizeof address);
  *addressNetworkOrder = address.sin_addr.s_addr;
  freeaddrinfo(result);
  return true;
}

bool BindIpv4(Socket s, uint32_t addressNetworkOrder, uint16_t portNetworkOrder) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = portNetworkOrder;
  address.sin_addr.s_addr = addressNetworkOrder;
  return bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(Socket s, int backlog) { return listen(static_cast<int>(s), backlog) == 0; }

Socket Accept(Socket listening, NetError* error) {
  sockaddr_in peer;
  socklen_t length = sizeof peer;
  int fd = accept4(static_cast<int>(listening), reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_CLOEXEC);
  if (fd < 0) {
    if (error) *error = FromErrno(errno);
    return kInvalidSocket;
  }
  if (error) *error = NetError::None;
  return fd;
}

bool PeerIpv4(Socket s, uint32_t* addressNetworkOrder) {
  sockaddr_in peer;
  socklen_t length = sizeof peer;
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.sin_family != AF_INET) return false;
  *addressNetworkOrder = peer.sin_addr.s_addr;
  return true;
}

int Send(Socket s, const void* data, int length) {
  if (length < 0) return -1;
  for (;;) {
    // MSG_NOSIGNAL: a viewer that has gone must end its connection, not the process.
    ssize_t n = send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

int Receive(Socket s, void* data, int length) {
  if (length < 0) return -1;
  for (;;) {
    ssize_t n = recv(static_cast<int>(s), data, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

int WaitReadable(Socket s, int timeoutMs) { return Wait(s, POLLIN, timeoutMs); }
int WaitWritable(Socket s, int timeoutMs) { return Wait(s, POLLOUT, timeoutMs); }

bool MakeStreamPair(Socket* first, Socket* second) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  *first = fds[0];
  *second = fds[1];
  return true;
}

bool SetNonBlocking(Socket s, bool on) {
  int flags = fcntl(static_cast<int>(s), F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(static_cast<int>(s), F_SETFL, flags) == 0;
}

void ShutdownBoth(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void ShutdownSend(Socket s) { shutdown(static_cast<int>(s), SHUT_WR); }
void CloseSocket(Socket s) {
  if (s >= 0) close(static_cast<int>(s));
}

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint32_t HostToNet32(uint32_t v) { return htonl(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }
uint32_t NetToHost32(uint32_t v) { return ntohl(v); }

bool SecureRandomBytes(void* buf, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
