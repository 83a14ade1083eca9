#pragma once
// Addresses that keep failing the password check are refused for a while, so
// that a script cannot try passwords as fast as connections are accepted.
// Pure bookkeeping: the caller gives the time (monotonic milliseconds).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// Failed checks from one address before it is refused.
constexpr uint32_t kFailuresBeforeBlock = 5;
// Addresses remembered at the most; the one heard from least recently goes.
constexpr size_t kBlocklistCapacity = 1024;

class Blocklist {
 public:
  // firstBlockMs: the first block's length; every failure after a block has
  // ended doubles it, up to longestBlockMs.
  Blocklist(uint64_t firstBlockMs, uint64_t longestBlockMs);

  // True while the address is refused.
  bool IsBlocked(uint32_t address, uint64_t nowMs) const;
  // One failed check (a wrong answer, or none in time). Returns the length of
  // the block it starts, 0 when it starts none.
  uint64_t RecordFailure(uint32_t address, uint64_t nowMs);
  // A passed check: the address is forgotten.
  void RecordSuccess(uint32_t address);

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    uint32_t address;
    uint32_t failures;
    uint64_t blockMs;       // the last block's length; 0 before the first
    uint64_t blockedUntil;  // refused while now < this
    uint64_t lastSeenMs;
  };
  Entry* Find(uint32_t address);
  const Entry* Find(uint32_t address) const;

  uint64_t firstBlockMs_;
  uint64_t longestBlockMs_;
  std::vector<Entry> entries_;
};

}  // namespace qv
