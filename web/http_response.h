#pragma once
// The few responses the browser listener gives, as bytes.
#include <string>
#include <vector>

namespace qv {

// "Not Found" for 404 and so on; "Unknown" for a status we never send.
const char* ReasonPhrase(int status);

// A response head: the status line, the given header lines ("Name: value",
// without line ends) and the blank line.
std::string ResponseHead(int status, const std::vector<std::string>& headerLines);

// A whole short answer with a plain-text body naming the status; the
// connection closes after it. extraHeaderLines come before the standard ones.
std::string PlainResponse(int status, const std::vector<std::string>& extraHeaderLines = {});

}  // namespace qv
