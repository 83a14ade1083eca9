#pragma once
// Descriptor and file helpers that the POSIX layer and the POSIX program
// share, one for each job: writing a whole buffer, the clock of its
// time-outs, and a capped log file.
// System code never includes this.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
namespace posix {

// Milliseconds on a clock that never goes back; only differences mean anything.
int64_t MonotonicMilliseconds();

// What WriteAll writes to. A socket is written with MSG_NOSIGNAL, so a peer
// that has gone ends the write (EPIPE) and never the process (SIGPIPE).
enum class Descriptor { kFile, kSocket };

// Writes all `size` bytes of data to fd, going on after short writes and
// interrupted calls. A descriptor in non-blocking mode is waited on while it
// is full, for at most timeoutMs in all (negative: as long as it takes).
// False when a write fails (errno says why) or the time is up (ETIMEDOUT).
bool WriteAll(int fd, const void* data, size_t size, Descriptor kind, int timeoutMs = -1);

// A log file that only its owner can read (mode 0600; keystrokes and
// addresses go into logs), appended to one line per write, so that a reader
// never sees half a line and nothing waits in a buffer. It is capped: when a
// line would take a non-empty file past the cap, the file becomes PATH.1
// (replacing an older one) and PATH starts empty, so a long run never fills
// a disk. A file that cannot be moved aside is not cut either: the log stops.
// The first failure after Open is reported on standard error as
// "LABEL PATH: what: reason". Not thread-safe: the owner guards it.
class CappedLog {
 public:
  static constexpr uint64_t kDefaultCap = 1024 * 1024;

  explicit CappedLog(const char* label) : label_(label) {}
  ~CappedLog() { Close(); }
  CappedLog(const CappedLog&) = delete;
  CappedLog& operator=(const CappedLog&) = delete;

  // Opens path for appending (making it if need be) in place of what was
  // open. False with errno set when it cannot be opened; what was open then
  // stays open. The cap stays as it was set.
  bool Open(const std::string& path);
  void Close();
  // False before Open, after Close and once the log has stopped.
  bool IsOpen() const { return fd_ >= 0; }
  // 0 restores kDefaultCap.
  void SetCap(uint64_t bytes) { cap_ = bytes == 0 ? kDefaultCap : bytes; }

  // Appends one line (the caller ends it with '\n'); nothing when closed.
  void Append(const char* line, size_t size);

 private:
  void Rotate();
  void ReportOnce(const char* what);

  const char* label_;
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t cap_ = kDefaultCap;
  bool failureReported_ = false;
};

}  // namespace posix
}  // namespace platform
