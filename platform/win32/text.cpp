// Wide text is already UTF-16 here; the 8-bit texts are in the system's ANSI
// code page, as the device's other programs see them.
#include "platform/text.h"

#include <climits>

#include "platform/win32/win32.h"

namespace platform {

WString NarrowToWide(const std::string& text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return WString();
  int length = static_cast<int>(text.size());
  int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return WString();
  WString wide(static_cast<size_t>(needed), u'\0');
  int written = MultiByteToWideChar(CP_ACP, 0, text.data(), length,
                                    reinterpret_cast<wchar_t*>(&wide[0]), needed);
  wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return wide;
}

std::string WideToNarrow(const WString& text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return std::string();
  const wchar_t* source = reinterpret_cast<const wchar_t*>(text.data());
  int length = static_cast<int>(text.size());
  // The default character is the code page's own, '?' in every ANSI page.
  int needed = WideCharToMultiByte(CP_ACP, 0, source, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string narrow(static_cast<size_t>(needed), '\0');
  int written = WideCharToMultiByte(CP_ACP, 0, source, length, &narrow[0], needed, nullptr, nullptr);
  narrow.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return narrow;
}

}  // namespace platform
