#pragma once
// What a request's target names: the start page, a file under the web root,
// or nothing we serve. Pure; the file itself is looked up by the platform,
// which also refuses every link that leads out of the root.
#include <string>

namespace qv {

// Where the WebSocket is opened, noVNC's own default.
extern const char kWebSocketPath[];        // "/websockify"
// Where "/" sends a browser: noVNC, connecting at once, to kWebSocketPath.
extern const char kStartPageLocation[];    // "/vnc.html?autoconnect=true&path=websockify"

enum class TargetKind {
  kStartPage,  // "/"
  kFile,       // a file path: `path` holds its segments joined by '/'
  kRefused,    // anything that cannot name a file inside the root
};

struct RequestTarget {
  TargetKind kind = TargetKind::kRefused;
  // Percent-decoded, without the leading '/', for kFile.
  std::string path;
  // The target's path as sent (the query and an absolute form's scheme and
  // authority taken off), for comparisons such as the WebSocket's path.
  std::string rawPath;
};

// Accepts the origin form ("/a/b?q") and the absolute form
// ("http://host/a/b"). A file path is refused when, after percent-decoding
// each segment, a segment is empty, "." or "..", or holds a zero byte, '/',
// '\\' or ':'; and when an escape is not '%' and two hexadecimal digits.
RequestTarget ResolveTarget(const std::string& target);

// The Content-Type for a file, from its extension (compared without regard
// to case); "application/octet-stream" for any other.
const char* ContentTypeFor(const std::string& path);

}  // namespace qv
