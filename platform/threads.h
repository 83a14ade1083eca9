#pragma once
#include <cstdint>

namespace platform {

using ThreadProc = uint32_t (*)(void* parameter);

// Starts proc(parameter) on a new thread that nobody waits for: its handle is
// released at once. False when the thread could not be created.
bool StartDetachedThread(ThreadProc proc, void* parameter);

void SleepMs(uint32_t milliseconds);

// A lock over state that several threads share: a CRITICAL_SECTION on Win32,
// a pthread mutex on POSIX. Taking it twice on one thread is a programming
// error (it deadlocks on POSIX). The platform's object lives inside, so making
// and taking a lock never allocates and cannot fail; a lock cannot be copied
// or moved, since the platform's object must stay where it was made.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire();
  void Release();

  // Room for the largest platform object we build for (a 64-bit glibc mutex
  // and a 64-bit CRITICAL_SECTION both take 40 bytes); each platform checks
  // at compile time that its object fits.
  static constexpr unsigned kStorageSize = 64;
  static constexpr unsigned kStorageAlign = 8;

 private:
  alignas(kStorageAlign) unsigned char storage_[kStorageSize];
};

// Holds a lock for the rest of the enclosing scope.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~LockGuard() { lock_.Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// A wake-up call between threads (an event). Notify sets it; Wait returns true
// once it is set, false when timeoutMs pass first. An automatic signal is
// cleared by the Wait it ends; a manual one stays set for every Wait after.
// Should the platform not make one, Wait only sleeps its time-out.
class Signal {
 public:
  explicit Signal(bool manual);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Notify();
  bool Wait(uint32_t timeoutMs);

 private:
  void* object_;
};

}  // namespace platform
