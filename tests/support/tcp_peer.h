#pragma once
// TCP-level behaviour that the RFB test client does not offer: a connection
// made as over a slow link, the orderly close of the sending side only, the
// abortive close (RST), and reading until the server ends. Every wait is bounded.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rfbtest {

int64_t NowMs();

// Asks `done` every 50 ms until it holds (true) or timeoutMs have passed (false).
bool WaitUntil(int timeoutMs, const std::function<bool()>& done);

// Open descriptors of a process, from /proc; -1 when it cannot be read.
int OpenDescriptors(int pid);

// Resident memory, its peak and the thread count of a process, from /proc.
struct ProcessFigures {
  long rssKb = -1;
  long peakRssKb = -1;
  int threads = -1;
  int fds = -1;
  double cpuMs = -1;  // user and system time so far
};
ProcessFigures SampleProcess(int pid);

class TcpPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  TcpPeer() = default;
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  // Starts a connection; waits up to waitMs for it to be established (with
  // waitMs 0 the attempt may still be under way when this returns). With
  // `narrow`, the connection is made as over a slow link far away: small
  // segments and a small receive window, so that the server's side buffers
  // kilobytes, not the megabytes a loopback connection buffers.
  bool Connect(const std::string& host, int port, int waitMs, bool narrow = false);
  bool Send(const Bytes& bytes, int timeoutMs = 20000);
  bool ReadExact(size_t size, Bytes* out, int timeoutMs = 20000);
  // Everything the server sends until it closes (kept in *got when given);
  // false when it has not closed within timeoutMs.
  bool ReadUntilClosed(Bytes* got, int timeoutMs);
  bool DrainUntilClosed(int timeoutMs) { return ReadUntilClosed(nullptr, timeoutMs); }
  void ShutdownWrite();
  // Closes with a reset: the server learns of it as an abort, not an end.
  void Reset();

 private:
  int fd_ = -1;
};

}  // namespace rfbtest
