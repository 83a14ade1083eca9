#pragma once
// The trace log takes wide lines; ours are ASCII (or bytes from the viewer,
// each taken as one character), formatted here once.
#include <cstdarg>
#include <cstdio>
#include "platform/trace.h"

namespace qv {

inline void TraceBytes(const char* bytes, size_t count) {
  platform::WString line;
  line.reserve(count);
  for (size_t i = 0; i < count; ++i) line.push_back(static_cast<unsigned char>(bytes[i]));
  platform::TraceWrite(line);
}

inline void TraceText(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  TraceBytes(text, n);
}

__attribute__((format(printf, 1, 2))) inline void TraceFormat(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  TraceBytes(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

}  // namespace qv
