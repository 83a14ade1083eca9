#pragma once
// The head of one HTTP/1.1 request, read as a pure function over bytes: the
// browser listener reads from the socket and asks this whether it has a whole
// head yet. Only what a browser sends to open a page or a WebSocket is taken;
// everything else is refused by its status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// No request head may be longer than this, the blank line included.
constexpr size_t kMaxRequestHead = 8192;

struct HttpHeader {
  std::string name;   // lower case
  std::string value;  // without the white space around it
};

struct HttpRequest {
  std::string method;
  std::string target;
  int minorVersion = 0;  // HTTP/1.minorVersion
  std::vector<HttpHeader> headers;
};

enum class HeadStatus {
  kIncomplete,  // no blank line yet, and room for more
  kComplete,    // *request holds the head; `size` bytes were its own
  kMalformed,   // not a request line and header lines as HTTP/1.x writes them (400)
  kTooLarge,    // the head does not end within kMaxRequestHead bytes (431)
  kBadVersion,  // a well-formed request of another major version (505)
};

struct HeadResult {
  HeadStatus status = HeadStatus::kIncomplete;
  size_t size = 0;
};

// Looks for a complete head at the start of data. Lines end in CR LF or in a
// lone LF; empty lines before the request line are skipped. The request line
// is METHOD SP TARGET SP HTTP/D.D with single spaces; header lines are
// NAME ":" VALUE, a token name and no control characters in the value; a
// line folded onto the next is malformed.
HeadResult ParseRequestHead(const uint8_t* data, size_t size, HttpRequest* request);

// The first header of this (lower-case) name, or nullptr.
const std::string* FindHeader(const HttpRequest& request, const char* name);
// How many headers of this name there are.
size_t CountHeaders(const HttpRequest& request, const char* name);
// True when a comma-separated list in any header of this name holds the
// token, compared without regard to case.
bool HeaderHasToken(const HttpRequest& request, const char* name, const char* token);

// Compares two texts without regard to ASCII case.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace qv
