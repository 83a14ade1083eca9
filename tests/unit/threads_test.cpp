// The platform lock: threads that take it never overlap in what it guards.
// Under ThreadSanitizer a lock that did not order the threads is a reported
// race; in any build a lock that did not exclude loses increments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "platform/threads.h"

namespace {

constexpr int kThreads = 4;
constexpr int kIncrements = 200000;
constexpr int kMaxWaitMs = 60000;

struct Shared {
  platform::Lock lock;
  long counter = 0;  // guarded by lock
  // True while some thread is inside the lock: a second one must never see it.
  bool inside = false;  // guarded by lock
  std::atomic<int> overlaps{0};
  std::atomic<int> ready{0};
  std::atomic<int> finished{0};
};

// Holds each thread back until all have started, so that they contend.
void WaitForAll(Shared& shared) {
  shared.ready.fetch_add(1);
  for (int waited = 0; shared.ready.load() < kThreads && waited < kMaxWaitMs; ++waited) {
    platform::SleepMs(1);
  }
}

uint32_t Increment(void* parameter) {
  Shared& shared = *static_cast<Shared*>(parameter);
  WaitForAll(shared);
  for (int i = 0; i < kIncrements; ++i) {
    platform::LockGuard guard(shared.lock);
    if (shared.inside) shared.overlaps.fetch_add(1);
    shared.inside = true;
    // Read, dawdle, write: two threads inside at once lose increments.
    long seen = shared.counter;
    for (volatile int k = 0; k < 20; k = k + 1) {
    }
    shared.counter = seen + 1;
    shared.inside = false;
  }
  shared.finished.fetch_add(1);
  return 0;
}

TEST(PlatformLock, ThreadsTakingItNeverOverlap) {
  Shared shared;
  int started = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (platform::StartDetachedThread(Increment, &shared)) ++started;
  }
  ASSERT_EQ(started, kThreads);
  for (int waited = 0; shared.finished.load() < kThreads && waited < kMaxWaitMs; ++waited) {
    platform::SleepMs(1);
  }
  ASSERT_EQ(shared.finished.load(), kThreads) << "the threads did not finish in time";
  platform::LockGuard guard(shared.lock);
  EXPECT_EQ(shared.counter, static_cast<long>(kThreads) * kIncrements);
  EXPECT_EQ(shared.overlaps.load(), 0);
}

// A guard lets go at the end of its scope: the same thread takes the lock
// again, and another thread can take it afterwards.
uint32_t TakeOnce(void* parameter) {
  Shared& shared = *static_cast<Shared*>(parameter);
  {
    platform::LockGuard guard(shared.lock);
    ++shared.counter;
  }
  shared.finished.fetch_add(1);
  return 0;
}

TEST(PlatformLock, GuardReleasesAtTheEndOfItsScope) {
  Shared shared;
  { platform::LockGuard first(shared.lock); }
  { platform::LockGuard second(shared.lock); }
  ASSERT_TRUE(platform::StartDetachedThread(TakeOnce, &shared));
  for (int waited = 0; shared.finished.load() < 1 && waited < kMaxWaitMs; ++waited) {
    platform::SleepMs(1);
  }
  ASSERT_EQ(shared.finished.load(), 1) << "the lock was still held";
  platform::LockGuard guard(shared.lock);
  EXPECT_EQ(shared.counter, 1);
}

}  // namespace
