/*
 * Keeps one entry per failing address in an unsorted vector that is searched linearly.
 * RecordFailure counts failures and, from the kFailuresBeforeBlock-th on, sets blockedUntil.
 * IsBlocked compares that time with the caller's, and RecordSuccess drops the entry.
 */
#include "core/blocklist.h"

namespace qv {

Blocklist::Blocklist(uint64_t firstBlockMs, uint64_t longestBlockMs)
    : firstBlockMs_(firstBlockMs), longestBlockMs_(longestBlockMs) {}

Blocklist::Entry* Blocklist::Find(uint32_t address) {
  for (Entry& entry : entries_) {
    if (entry.address == address) return &entry;
  }
  return nullptr;
}

const Blocklist::Entry* Blocklist::Find(uint32_t address) const {
  for (const Entry& entry : entries_) {
    if (entry.address == address) return &entry;
  }
  return nullptr;
}

bool Blocklist::IsBlocked(uint32_t address, uint64_t nowMs) const {
  const Entry* entry = Find(address);
  return entry != nullptr && nowMs < entry->blockedUntil;
}

uint64_t Blocklist::RecordFailure(uint32_t address, uint64_t nowMs) {
  Entry* entry = Find(address);
  if (entry == nullptr) {
    if (entries_.size() >= kBlocklistCapacity) {
      // The table stays bounded whatever a spread of addresses does to it.
      size_t oldest = 0;
      // When the table is full, the entry with the smallest lastSeenMs is overwritten by the last
      // entry and the last is popped, so order is not kept.
      for (size_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i].lastSeenMs < entries_[oldest].lastSeenMs) oldest = i;
      }
      entries_[oldest] = entries_.back();
      entries_.pop_back();
    }
    entries_.push_back(Entry{address, 0, 0, 0, nowMs});
    entry = &entries_.back();
  }
  entry->lastSeenMs = nowMs;
  entry->failures++;
  // With firstBlockMs 1000 and longestBlockMs 8000: failures one to four return 0, the fifth
  // blocks for 1000, then 2000, 4000, 8000, and 8000 after that.
  if (entry->blockMs == 0) {
    if (entry->failures < kFailuresBeforeBlock) return 0;
    entry->blockMs = firstBlockMs_;
  } else {
    entry->blockMs = entry->blockMs * 2 < longestBlockMs_ ? entry->blockMs * 2 : longestBlockMs_;
  }
  entry->blockedUntil = nowMs + entry->blockMs;
  return entry->blockMs;
}

void Blocklist::RecordSuccess(uint32_t address) {
  Entry* entry = Find(address);
  if (entry == nullptr) return;
  *entry = entries_.back();
  entries_.pop_back();
}

}  // namespace qv
