#pragma once
// Win32-only glue between the entry point and the platform layer. System
// code never includes this.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace platform {
namespace win32 {

// shutdown's "both directions". Winsock 2 names it SD_BOTH; the Winsock 1.1
// header, the only one the socket code builds against, has no name for it.
constexpr int kShutdownBoth = 2;

// The program's module, recorded by the entry point before anything else runs.
void SetModuleInstance(HINSTANCE instance);
HINSTANCE ModuleInstance();

// char16_t and wchar_t are both UTF-16 code units on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide text must be UTF-16 here");
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

}  // namespace win32
}  // namespace platform
