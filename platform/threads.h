#pragma once
#include <cstdint>

namespace platform {

using ThreadProc = uint32_t (*)(void* parameter);

// Starts proc(parameter) on a new thread that nobody waits for: its handle is
// released at once. False when the thread could not be created.
bool StartDetachedThread(ThreadProc proc, void* parameter);

void SleepMs(uint32_t milliseconds);

}  // namespace platform
