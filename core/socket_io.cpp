#include "core/socket_io.h"

#include <climits>

namespace qv {

bool ReadExact(platform::Socket s, void* buffer, size_t size, int timeoutMs) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    if (platform::WaitReadable(s, timeoutMs) != 1) return false;
    int ask = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    int n = platform::Receive(s, p, ask);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactBefore(platform::Socket s, void* buffer, size_t size,
                     std::chrono::steady_clock::time_point deadline) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (platform::WaitReadable(s, static_cast<int>(left.count())) != 1) return false;
    int ask = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    int n = platform::Receive(s, p, ask);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Discard(platform::Socket s, uint64_t count, uint8_t* buffer, size_t bufferSize,
             int timeoutMs) {
  while (count > 0) {
    size_t piece = count < bufferSize ? static_cast<size_t>(count) : bufferSize;
    if (platform::WaitReadable(s, timeoutMs) != 1) return false;
    int n = platform::Receive(s, buffer, static_cast<int>(piece));
    if (n <= 0) return false;
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

bool SendAll(platform::Socket s, const void* data, size_t size, int timeoutMs) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    int ask = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    int n = platform::Send(s, p, ask);
    if (n < 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    if (size > 0 && platform::WaitWritable(s, timeoutMs) != 1) return false;
  }
  return true;
}

}  // namespace qv
