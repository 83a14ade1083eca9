#include "web/request_target.h"

#include <cstddef>

#include "web/http_request.h"

namespace qv {

const char kWebSocketPath[] = "/websockify";
const char kStartPageLocation[] = "/vnc.html?autoconnect=true&path=websockify";

namespace {

// -1 marks a non-hex character, which makes the caller refuse the segment.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One segment, percent-decoded and checked; false when it cannot name a
// file inside the root.
bool DecodeSegment(const std::string& raw, std::string* segment) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape needs two more characters: in "a%4", i+2 equals the size, so it is refused.
      if (i + 2 >= raw.size()) return false;
      int high = HexValue(raw[i + 1]);
      int low = HexValue(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Checks run after decoding, so "%2F" is refused like '/', and "%2e%2e" fails below like "..".
    if (c == '\0' || c == '/' || c == '\\' || c == ':') return false;
    out.push_back(c);
  }
  if (out.empty() || out == "." || out == "..") return false;
  *segment = out;
  return true;
}

}  // namespace

RequestTarget ResolveTarget(const std::string& target) {
  RequestTarget result;
  std::string path = target;
  const std::string kHttp = "http://";
  if (path.size() >= kHttp.size() && EqualsIgnoringCase(path.substr(0, kHttp.size()), kHttp)) {
    size_t slash = path.find('/', kHttp.size());
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  result.rawPath = path;
  // A target such as "*" that does not start with '/' stays kRefused, but rawPath is kept.
  if (path.empty() || path[0] != '/') return result;
  if (path == "/") {
    result.kind = TargetKind::kStartPage;
    return result;
  }
  std::string joined;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string segment;
    if (!DecodeSegment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start),
                       &segment)) {
      return result;
    }
    // For example, "/a%20b/c.js" joins to "a b/c.js"; "/a/" ends in an empty segment and is
    // refused.
    if (!joined.empty()) joined += '/';
    joined += segment;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  result.kind = TargetKind::kFile;
  result.path = joined;
  return result;
}

const char* ContentTypeFor(const std::string& path) {
  struct Type {
    const char* extension;
    const char* contentType;
  };
  // noVNC's pages load their scripts as modules, which a browser runs only
  // when they come with a JavaScript type.
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (const Type& type : kTypes) {
    std::string extension = type.extension;
    // The name must be longer than the suffix, so a file named just ".js" gets
    // application/octet-stream; the first matching entry wins.
    if (path.size() > extension.size() &&
        EqualsIgnoringCase(path.substr(path.size() - extension.size()), extension)) {
      return type.contentType;
    }
  }
  return "application/octet-stream";
}

}  // namespace qv
