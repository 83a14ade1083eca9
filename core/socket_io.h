#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include "platform/sockets.h"

namespace qv {

// How long a viewer's whole handshake may take: long enough for a person to
// type a password at the prompt, short enough that a silent or trickling peer
// does not hold the listener (and so every other viewer) for long.
constexpr int kHandshakeReadTimeoutMs = 30000;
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

// One send call; true only when all bytes were taken.
bool SendAll(platform::Socket s, const void* data, size_t size);

}  // namespace qv
