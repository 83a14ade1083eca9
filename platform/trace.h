#pragma once
#include "platform/text.h"

namespace platform {

// Appends one line (already ending in a newline) to the trace log.
// Safe to call from any thread.
void TraceWrite(const WString& line);
// The trace log's closing step: what has been written reaches its destination.
void TraceClose();

}  // namespace platform
