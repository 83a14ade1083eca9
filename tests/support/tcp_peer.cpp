/*
 * Wraps one non-blocking IPv4 TCP socket for tests and samples a process's memory, threads,
 * descriptors and CPU time from /proc. Connect opens the socket, and every later call on the
 * TcpPeer uses that descriptor until Reset or the destructor closes it. Each read and write sets
 * one deadline when it starts, and every poll inside that call waits only for the time left, so
 * retries never stretch the overall limit.
 */
#include "tests/support/tcp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace rfbtest {

namespace {
// Milliseconds left until deadline, never negative; a poll given 0 returns at once, so an expired
// deadline ends the caller's loop.
int Left(int64_t deadline) { return static_cast<int>(std::max<int64_t>(0, deadline - NowMs())); }
}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitUntil(int timeoutMs, const std::function<bool()>& done) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (NowMs() >= deadline) return false;
    usleep(50000);
  }
}

int OpenDescriptors(int pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  // Skips the "." and ".." entries, so only descriptor links are counted.
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

ProcessFigures SampleProcess(int pid) {
  ProcessFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Fields whose keys never appear keep their -1 default.
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") f.rssKb = value;
    if (key == "VmHWM:") f.peakRssKb = value;
    if (key == "Threads:") f.threads = static_cast<int>(value);
  }
  f.fds = OpenDescriptors(pid);
  std::ifstream statLine("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statLine)),
                         std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after its
  // last ')' are plain: state is the 3rd, user and system time the 14th and
  // 15th, in clock ticks.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the first token after ')' is the state; tokens 14 and 15 are
    // summed.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    // Converts clock ticks to milliseconds, e.g. 250 ticks at 100 ticks per second give 2500 ms;
    // cpuMs stays -1 when /stat has no ')'.
    f.cpuMs = ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return f;
}

TcpPeer::~TcpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool TcpPeer::Connect(const std::string& host, int port, int waitMs, bool narrow) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  // Set before connect so that the segment size and receive buffer already apply to the handshake.
  if (narrow) {
    int segment = 536;
    int window = 4096;
    setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // With waitMs 0, an attempt still under way counts as success.
  if (waitMs == 0) return true;
  pollfd p{fd_, POLLOUT, 0};
  // A timeout or a poll error both give false; a writable socket only means the attempt finished,
  // so SO_ERROR decides whether it succeeded.
  if (poll(&p, 1, waitMs) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

bool TcpPeer::Send(const Bytes& bytes, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, Left(deadline)) != 1) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TcpPeer::ReadExact(size_t size, Bytes* out, int timeoutMs) {
  out->clear();
  const int64_t deadline = NowMs() + timeoutMs;
  uint8_t buffer[512];
  while (out->size() < size) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, Left(deadline)) != 1) return false;
    // Asks for no more than is still missing, so bytes after the requested size stay in the socket
    // for the next read.
    ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, size - out->size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // An end of stream before size bytes gives false, with the partial bytes left in *out.
    if (n <= 0) return false;
    out->insert(out->end(), buffer, buffer + n);
  }
  return true;
}

bool TcpPeer::ReadUntilClosed(Bytes* got, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  uint8_t buffer[16384];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, Left(deadline)) != 1) return false;
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // A reset counts as the server ending, just like an orderly close.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;
    if (got != nullptr) got->insert(got->end(), buffer, buffer + n);
  }
}

// Half-close: the server reads end of stream but can still send, and this peer can still read.
void TcpPeer::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void TcpPeer::Reset() {
  // Linger on with a zero timeout makes close send RST instead of FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  // Marks the descriptor gone so the destructor does not close it again.
  fd_ = -1;
}

}  // namespace rfbtest
