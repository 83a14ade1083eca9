/*
 * Parses a request head as a pure function over bytes. FindLine splits lines within the size
 * limit; the first non-empty line goes to ParseRequestLine, later lines go to ParseHeaderLine, and
 * a blank line ends the head. The result's size tells the caller where the head's bytes stop, so
 * anything after them can be passed on. The lookup helpers walk the parsed header list in order
 * and compare names exactly.
 */
#include "web/http_request.h"

namespace qv {

namespace {

// Only A to Z are folded; bytes above 0x7F pass unchanged, so non-ASCII letters never match across
// case.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters of a token (a method or a header name).
bool IsTokenChar(uint8_t c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Empty text is not a token, so a line starting with ':' has no valid name and is refused.
bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are stripped; text that is all blanks becomes empty.
std::string Trimmed(const std::string& text) {
  size_t start = 0, end = text.size();
  while (start < end && IsBlank(text[start])) ++start;
  while (end > start && IsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// Where the line that starts at `start` ends (its terminator excluded), and
// where the next one starts. False when no terminator lies before `limit`.
bool FindLine(const uint8_t* data, size_t start, size_t limit, size_t* end, size_t* next) {
  // A CR counts only just before the LF, so "a\r\n" ends after 'a'; any other CR stays in the line
  // for the caller to refuse.
  for (size_t i = start; i < limit; ++i) {
    if (data[i] != '\n') continue;
    *end = i > start && data[i - 1] == '\r' ? i - 1 : i;
    *next = i + 1;
    return true;
  }
  return false;
}

// failure is written only for kBadVersion; every other refusal leaves the caller's kMalformed in
// place.
bool ParseRequestLine(const std::string& line, HttpRequest* request, HeadStatus* failure) {
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  // Exactly two spaces are allowed: "GET  / HTTP/1.1" has a third space and is refused.
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return false;
  request->method = line.substr(0, first);
  request->target = line.substr(first + 1, second - first - 1);
  std::string version = line.substr(second + 1);
  if (!IsToken(request->method) || request->target.empty()) return false;
  for (char c : request->target) {
    uint8_t u = static_cast<uint8_t>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  // The version must be exactly eight characters: "HTTP/1.10" is malformed, while "HTTP/2.0"
  // passes here and then gets kBadVersion.
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return false;
  }
  if (version[5] != '1') {
    *failure = HeadStatus::kBadVersion;
    return false;
  }
  request->minorVersion = version[7] - '0';
  return true;
}

bool ParseHeaderLine(const std::string& line, HttpHeader* header) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = line.substr(0, colon);
  if (!IsToken(name)) return false;
  for (size_t i = colon + 1; i < line.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(line[i]);
    // Tabs are allowed in a value, but any other control byte, and DEL, is refused.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  for (char& c : name) c = LowerAscii(c);
  header->name = name;
  header->value = Trimmed(line.substr(colon + 1));
  return true;
}

}  // namespace

HeadResult ParseRequestHead(const uint8_t* data, size_t size, HttpRequest* request) {
  HeadResult result;
  // The search never goes past kMaxRequestHead. When no line ends within it and at least that many
  // bytes are present, the head is too large; with fewer bytes, more can still come.
  const size_t limit = size < kMaxRequestHead ? size : kMaxRequestHead;
  HttpRequest parsed;
  size_t pos = 0;
  size_t end = 0, next = 0;
  bool haveRequestLine = false;
  for (;;) {
    if (!FindLine(data, pos, limit, &end, &next)) {
      result.status = size >= kMaxRequestHead ? HeadStatus::kTooLarge : HeadStatus::kIncomplete;
      return result;
    }
    std::string line(reinterpret_cast<const char*>(data + pos), end - pos);
    pos = next;
    if (!haveRequestLine) {
      // Empty lines before the request line are skipped.
      if (line.empty()) continue;
      HeadStatus failure = HeadStatus::kMalformed;
      if (!ParseRequestLine(line, &parsed, &failure)) {
        result.status = failure;
        return result;
      }
      haveRequestLine = true;
      continue;
    }
    // pos already lies past the blank line, so result.size includes it.
    if (line.empty()) break;
    // A continuation line (obsolete folding) and a stray carriage return
    // are refused rather than guessed at.
    HttpHeader header;
    if (IsBlank(line[0]) || line.find('\r') != std::string::npos || !ParseHeaderLine(line, &header)) {
      result.status = HeadStatus::kMalformed;
      return result;
    }
    parsed.headers.push_back(header);
  }
  *request = parsed;
  result.status = HeadStatus::kComplete;
  // Bytes past this point, such as a client's first WebSocket frames, belong to whatever follows
  // the head.
  result.size = pos;
  return result;
}

const std::string* FindHeader(const HttpRequest& request, const char* name) {
  for (const HttpHeader& header : request.headers) {
    // The comparison is exact, so callers must pass the name in lower case, as stored.
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

size_t CountHeaders(const HttpRequest& request, const char* name) {
  size_t count = 0;
  for (const HttpHeader& header : request.headers) {
    if (header.name == name) ++count;
  }
  return count;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool HeaderHasToken(const HttpRequest& request, const char* name, const char* token) {
  for (const HttpHeader& header : request.headers) {
    if (header.name != name) continue;
    size_t start = 0;
    // Using <= visits a trailing empty element. "a, b" yields "a" and "b", and an empty value
    // yields one empty element.
    while (start <= header.value.size()) {
      size_t comma = header.value.find(',', start);
      if (comma == std::string::npos) comma = header.value.size();
      if (EqualsIgnoringCase(Trimmed(header.value.substr(start, comma - start)), token)) return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace qv
