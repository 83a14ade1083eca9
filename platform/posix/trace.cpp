// The trace log: a file capped at 1 MiB. When a line would take it past the
// cap, the file becomes FILE.1 (replacing an older one) and a new file starts,
// so a server that runs for months never fills a disk.
#include "platform/trace.h"

#include <mutex>
#include <string>

#include "platform/posix/file_io.h"
#include "platform/posix/host.h"

namespace platform {

namespace {

// Any thread writes lines. Made once and never destroyed: a detached
// connection thread may still trace while the process exits.
struct TraceState {
  std::mutex lock;
  std::string path;  // guarded by lock; empty: DIR/trace.log in the store
  posix::CappedLog log{"trace log"};  // guarded by lock
  // The log stopped (it could not be rotated): no new start until the path is set again.
  bool stopped = false;  // guarded by lock
};

TraceState& State() {
  static TraceState* state = new TraceState;
  return *state;
}

std::string EffectivePathLocked(const TraceState& state) {
  if (!state.path.empty()) return state.path;
  const std::string& dir = posix::StoreDirectory();
  return dir.empty() ? std::string() : dir + "/trace.log";
}

// Opened at the first line, not before: the store directory may be set, or
// made, after the path.
bool OpenLocked(TraceState& state) {
  if (state.log.IsOpen()) return true;
  if (state.stopped) return false;
  std::string path = EffectivePathLocked(state);
  return !path.empty() && state.log.Open(path);
}

std::string ToUtf8(const WString& line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    uint32_t c = line[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < line.size() && line[i + 1] >= 0xDC00 &&
        line[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (line[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

namespace posix {
void SetTracePath(const std::string& path) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.log.Close();
  state.stopped = false;
  state.path = path;
}
}  // namespace posix

void TraceWrite(const WString& line) {
  std::string bytes = ToUtf8(line);
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!OpenLocked(state)) return;
  state.log.Append(bytes.data(), bytes.size());
  if (!state.log.IsOpen()) state.stopped = true;
}

// Each line is in the file once TraceWrite returns; nothing waits in a buffer.
void TraceClose() {}

}  // namespace platform
