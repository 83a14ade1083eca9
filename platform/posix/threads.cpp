#include "platform/threads.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace platform {

namespace {

struct ThreadStart {
  ThreadProc proc;
  void* parameter;
};

void* Trampoline(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.proc(start.parameter);
  return nullptr;
}

pthread_mutex_t* NativeMutex(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

static_assert(sizeof(pthread_mutex_t) <= Lock::kStorageSize, "a mutex must fit in a Lock");
static_assert(alignof(pthread_mutex_t) <= Lock::kStorageAlign, "a mutex must fit in a Lock");

}  // namespace

bool StartDetachedThread(ThreadProc proc, void* parameter) {
  ThreadStart* start = new (std::nothrow) ThreadStart{proc, parameter};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int r = pthread_create(&thread, &attributes, Trampoline, start);
  pthread_attr_destroy(&attributes);
  if (r != 0) {
    delete start;
    return false;
  }
  return true;
}

namespace {

struct SignalState {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  bool manual;
  bool set;
};

}  // namespace

Signal::Signal(bool manual) : object_(nullptr) {
  SignalState* state = new (std::nothrow) SignalState;
  if (state == nullptr) return;
  state->manual = manual;
  state->set = false;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Time-outs measured on the clock that never jumps.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  const bool made = pthread_mutex_init(&state->lock, nullptr) == 0 &&
                    pthread_cond_init(&state->changed, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!made) {
    delete state;
    return;
  }
  object_ = state;
}

Signal::~Signal() {
  SignalState* state = static_cast<SignalState*>(object_);
  if (state == nullptr) return;
  pthread_cond_destroy(&state->changed);
  pthread_mutex_destroy(&state->lock);
  delete state;
}

void Signal::Notify() {
  SignalState* state = static_cast<SignalState*>(object_);
  if (state == nullptr) return;
  pthread_mutex_lock(&state->lock);
  state->set = true;
  pthread_cond_broadcast(&state->changed);
  pthread_mutex_unlock(&state->lock);
}

bool Signal::Wait(uint32_t timeoutMs) {
  SignalState* state = static_cast<SignalState*>(object_);
  if (state == nullptr) {
    SleepMs(timeoutMs);
    return false;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  pthread_mutex_lock(&state->lock);
  while (!state->set) {
    if (pthread_cond_timedwait(&state->changed, &state->lock, &deadline) == ETIMEDOUT) break;
  }
  const bool set = state->set;
  if (set && !state->manual) state->set = false;
  pthread_mutex_unlock(&state->lock);
  return set;
}

void SleepMs(uint32_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

// Default attributes: a normal mutex, which cannot fail to initialise except
// for lack of memory, and glibc's takes none.
Lock::Lock() { pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr); }

Lock::~Lock() { pthread_mutex_destroy(NativeMutex(storage_)); }

void Lock::Acquire() { pthread_mutex_lock(NativeMutex(storage_)); }

void Lock::Release() { pthread_mutex_unlock(NativeMutex(storage_)); }

}  // namespace platform
