#pragma once
// The one decimal reader of the POSIX layer and the POSIX program: numbers in
// the store file, on the command line, in control requests and in picture
// headers all go through it. No locale, no blanks, no base prefixes; any
// number of leading zeros. System code never includes this.
#include <cstdint>
#include <string>

namespace platform {
namespace posix {

// Appends the decimal digit c to *value. False, with *value untouched, when c
// is no digit or the result would pass `high`.
bool AppendDecimalDigit(char c, uint64_t high, uint64_t* value);

// The whole of text as a number from 0 to high: one or more digits and
// nothing else. False, with *value untouched, otherwise.
bool ParseUnsigned(const std::string& text, uint64_t high, uint64_t* value);

// As ParseUnsigned, with an optional '+' or '-' before the digits, for a
// number from low to high (low <= high).
bool ParseSigned(const std::string& text, long long low, long long high, long long* value);

}  // namespace posix
}  // namespace platform
