#pragma once
// Wide text as the system uses it: UTF-16 code units, whatever the platform's
// own wchar_t is. Conversions to and from the 8-bit texts of the protocol and
// the settings go through the platform's character conversion.
#include <cstddef>
#include <string>

namespace platform {

using WChar = char16_t;
using WString = std::u16string;

// Converts 8-bit text (the system's code page) to wide text.
WString NarrowToWide(const std::string& text);
// Converts wide text to 8-bit text; characters without an 8-bit form become '?'.
std::string WideToNarrow(const WString& text);

}  // namespace platform
