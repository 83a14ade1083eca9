/*
 * Shuts our sending side, then drains whatever the peer still sends until it closes, fails, stays
 * quiet past the deadline or reaches kMaxDrained bytes.
 */
#include "web/finish_sending.h"

#include <chrono>

namespace qv {

namespace {
constexpr size_t kMaxDrained = 65536;
}  // namespace

void FinishSending(platform::Socket s, int waitMs) {
  platform::ShutdownSend(s);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  uint8_t buffer[4096];
  size_t drained = 0;
  while (drained < kMaxDrained) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so waitMs bounds the whole drain, not each single
    // read.
    if (left.count() <= 0 || platform::WaitReadable(s, static_cast<int>(left.count())) != 1) return;
    int n = platform::Receive(s, buffer, sizeof buffer);
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace qv
