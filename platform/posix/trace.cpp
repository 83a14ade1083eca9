// The trace log: a file capped at 1 MiB. When a line would take it past the
// cap, the file becomes FILE.1 (replacing an older one) and a new file starts,
// so a server that runs for months never fills a disk.
#include "platform/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/posix/host.h"

namespace platform {

namespace {

constexpr long kCapBytes = 1024 * 1024;

std::mutex traceLock;  // guards everything below; any thread writes lines
std::string tracePath;
std::FILE* traceFile = nullptr;
long traceSize = 0;

std::string EffectivePath() {
  if (!tracePath.empty()) return tracePath;
  const std::string& dir = posix::StoreDirectory();
  return dir.empty() ? std::string() : dir + "/trace.log";
}

bool OpenLocked() {
  if (traceFile != nullptr) return true;
  std::string path = EffectivePath();
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  traceFile = fdopen(fd, "a");
  if (traceFile == nullptr) {
    close(fd);
    return false;
  }
  std::fseek(traceFile, 0, SEEK_END);
  traceSize = std::ftell(traceFile);
  return true;
}

void RotateLocked() {
  std::string path = EffectivePath();
  std::fclose(traceFile);
  traceFile = nullptr;
  std::rename(path.c_str(), (path + ".1").c_str());
  OpenLocked();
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
  std::lock_guard<std::mutex> guard(traceLock);
  if (traceFile != nullptr) {
    std::fclose(traceFile);
    traceFile = nullptr;
  }
  tracePath = path;
}
}  // namespace posix

void TraceWrite(const WString& line) {
  std::string bytes = ToUtf8(line);
  std::lock_guard<std::mutex> guard(traceLock);
  if (!OpenLocked()) return;
  if (traceSize > 0 && traceSize + static_cast<long>(bytes.size()) > kCapBytes) RotateLocked();
  if (traceFile == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), traceFile);
  traceSize += static_cast<long>(bytes.size());
  // Each line reaches the file at once: a person or a test reads it while we run.
  std::fflush(traceFile);
}

void TraceClose() {
  std::lock_guard<std::mutex> guard(traceLock);
  if (traceFile != nullptr) std::fflush(traceFile);
}

}  // namespace platform
