#include "platform/posix/decimal.h"

namespace platform {
namespace posix {

bool AppendDecimalDigit(char c, uint64_t high, uint64_t* value) {
  if (c < '0' || c > '9') return false;
  const uint64_t digit = static_cast<uint64_t>(c - '0');
  // Checked before multiplying, so that no step can wrap around.
  if (*value > high / 10 || *value * 10 > high - digit) return false;
  *value = *value * 10 + digit;
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t high, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (!AppendDecimalDigit(c, high, &result)) return false;
  }
  *value = result;
  return true;
}

bool ParseSigned(const std::string& text, long long low, long long high, long long* value) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool sign = negative || (!text.empty() && text[0] == '+');
  // The magnitude may go as far as the farther end of the range; the range
  // itself is checked once the sign is applied. -(low + 1) + 1 keeps the
  // most negative number from wrapping around.
  const uint64_t lowMagnitude = low < 0 ? static_cast<uint64_t>(-(low + 1)) + 1 : 0;
  const uint64_t highMagnitude = high > 0 ? static_cast<uint64_t>(high) : 0;
  uint64_t magnitude = 0;
  if (!ParseUnsigned(sign ? text.substr(1) : text, negative ? lowMagnitude : highMagnitude,
                     &magnitude)) {
    return false;
  }
  long long result;
  if (negative) {
    result = magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
  } else {
    result = static_cast<long long>(magnitude);
  }
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

}  // namespace posix
}  // namespace platform
