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

}  // namespace platform
