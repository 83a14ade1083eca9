#include "platform/threads.h"

#include <new>

#include "platform/win32/win32.h"

namespace platform {

namespace {

struct ThreadStart {
  ThreadProc proc;
  void* parameter;
};

// The system's thread procedures use the C calling convention; a thread
// start routine uses WINAPI's.
DWORD WINAPI Trampoline(LPVOID p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  return start.proc(start.parameter);
}

CRITICAL_SECTION* NativeSection(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

static_assert(sizeof(CRITICAL_SECTION) <= Lock::kStorageSize, "a section must fit in a Lock");
static_assert(alignof(CRITICAL_SECTION) <= Lock::kStorageAlign, "a section must fit in a Lock");

}  // namespace

bool StartDetachedThread(ThreadProc proc, void* parameter) {
  ThreadStart* start = new (std::nothrow) ThreadStart{proc, parameter};
  if (start == nullptr) return false;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, start, 0, &id);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

Lock::Lock() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

Lock::~Lock() { DeleteCriticalSection(NativeSection(storage_)); }

void Lock::Acquire() { EnterCriticalSection(NativeSection(storage_)); }

void Lock::Release() { LeaveCriticalSection(NativeSection(storage_)); }

Signal::Signal(bool manual) : object_(CreateEventW(nullptr, manual ? TRUE : FALSE, FALSE, nullptr)) {}

Signal::~Signal() {
  if (object_ != nullptr) CloseHandle(static_cast<HANDLE>(object_));
}

void Signal::Notify() {
  if (object_ != nullptr) SetEvent(static_cast<HANDLE>(object_));
}

bool Signal::Wait(uint32_t timeoutMs) {
  if (object_ == nullptr) {
    Sleep(timeoutMs);
    return false;
  }
  return WaitForSingleObject(static_cast<HANDLE>(object_), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace platform
