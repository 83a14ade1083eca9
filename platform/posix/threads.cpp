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
