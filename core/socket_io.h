#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include "platform/sockets.h"

namespace qv {

// How long a viewer may pause inside one message once its type byte is in.
constexpr int kMessageReadTimeoutMs = 5000;
// The silence allowed between messages, and the wait for a socket to take data.
constexpr int kIdleTimeoutMs = 5000;

// Reads exactly `size` bytes. TCP may deliver a message in several segments, so
// this waits for the rest, but never longer than timeoutMs without progress.
// False when the peer closed, an error occurred or the time ran out.
bool ReadExact(platform::Socket s, void* buffer, size_t size, int timeoutMs);

// Like ReadExact, but everything must have arrived by `deadline`, however the
// peer spreads its bytes out.
bool ReadExactBefore(platform::Socket s, void* buffer, size_t size,
                     std::chrono::steady_clock::time_point deadline);

// Reads and forgets `count` bytes in pieces of at most bufferSize, with the same
// rules as ReadExact; nothing is allocated whatever the count.
bool Discard(platform::Socket s, uint64_t count, uint8_t* buffer, size_t bufferSize,
             int timeoutMs);

// Sends every byte: a socket may take part of a buffer in one call, so this
// goes on with the rest, waiting for the socket to take more for at most
// timeoutMs at a time. False when the socket failed or stayed full that long;
// how much went out is then unknown, and the stream can only be ended.
bool SendAll(platform::Socket s, const void* data, size_t size, int timeoutMs = kIdleTimeoutMs);

}  // namespace qv
