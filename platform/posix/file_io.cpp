#include "platform/posix/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace posix {

int64_t MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool WriteAll(int fd, const void* data, size_t size, Descriptor kind, int timeoutMs) {
  const char* next = static_cast<const char*>(data);
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMilliseconds() + timeoutMs;
  while (size > 0) {
    const ssize_t n = kind == Descriptor::kSocket ? send(fd, next, size, MSG_NOSIGNAL)
                                                  : write(fd, next, size);
    if (n > 0) {
      next += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int waitMs = -1;
      if (deadline >= 0) {
        const int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0) {
          errno = ETIMEDOUT;
          return false;
        }
        waitMs = static_cast<int>(left);
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, waitMs);
      continue;
    }
    return false;
  }
  return true;
}

namespace {

int OpenForAppending(const std::string& path, int extraFlags) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0600);
}

}  // namespace

bool CappedLog::Open(const std::string& path) {
  const int fd = OpenForAppending(path, 0);
  if (fd < 0) return false;
  Close();
  struct stat info;
  fd_ = fd;
  path_ = path;
  size_ = fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  failureReported_ = false;
  return true;
}

void CappedLog::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void CappedLog::Append(const char* line, size_t size) {
  if (fd_ < 0 || size == 0) return;
  if (size_ > 0 && size_ + size > cap_) Rotate();
  if (fd_ < 0) return;
  if (!WriteAll(fd_, line, size, Descriptor::kFile)) {
    ReportOnce("cannot write");
    return;
  }
  size_ += size;
}

void CappedLog::Rotate() {
  Close();
  // Truncating a file that could not be moved aside would lose it: the log
  // stops instead.
  if (std::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
    ReportOnce("cannot rotate, logging stopped");
    return;
  }
  fd_ = OpenForAppending(path_, O_TRUNC);
  size_ = 0;
  if (fd_ < 0) ReportOnce("cannot reopen");
}

void CappedLog::ReportOnce(const char* what) {
  if (failureReported_) return;
  failureReported_ = true;
  std::fprintf(stderr, "%s %s: %s: %s\n", label_, path_.c_str(), what, std::strerror(errno));
}

}  // namespace posix
}  // namespace platform
