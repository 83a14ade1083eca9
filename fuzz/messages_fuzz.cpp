// The client message decoder alone, over bytes: a stream of messages parsed
// one after another, as a reader holding the whole stream would. Every parsed
// message must account for exactly the bytes it claims, never more than it
// was given, and a stream cut anywhere must ask for more, never misparse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/client_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    qv::ClientMessage message;
    int64_t taken = qv::ParseClientMessage(data + at, size - at, &message);
    if (taken <= 0) break;
    if (static_cast<uint64_t>(taken) > size - at) std::abort();
    if (static_cast<uint64_t>(taken) != 1u + message.shape->fixedSize + message.tailSize) {
      std::abort();
    }
    // One byte short of the whole message is always "more, please".
    qv::ClientMessage partial;
    if (qv::ParseClientMessage(data + at, static_cast<size_t>(taken) - 1, &partial) != 0) {
      std::abort();
    }
    at += static_cast<size_t>(taken);
  }
  return 0;
}
