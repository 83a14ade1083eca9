// The 8-bit texts of this build are Latin-1: each byte is the character of
// the same number, so every 8-bit text survives a round trip through wide text.
#include "platform/text.h"

namespace platform {

WString NarrowToWide(const std::string& text) {
  WString wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<WChar>(static_cast<unsigned char>(c)));
  return wide;
}

std::string WideToNarrow(const WString& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    WChar c = text[i];
    if (c <= 0xFF) {
      narrow.push_back(static_cast<char>(c));
      continue;
    }
    // A surrogate pair is one character, so it becomes one '?'.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    }
    narrow.push_back('?');
  }
  return narrow;
}

}  // namespace platform
