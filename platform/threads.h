#pragma once
#include <cstdint>

namespace platform {

using ThreadProc = uint32_t (*)(void* parameter);

// Starts proc(parameter) on a new thread that nobody waits for: its handle is
// released at once. False when the thread could not be created.
bool StartDetachedThread(ThreadProc proc, void* parameter);

void SleepMs(uint32_t milliseconds);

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
