// The web root on POSIX: a directory named on the command line, every file
// checked by its real path, so that no link leads a request out of it.
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/posix/host.h"

namespace platform {

struct WebFileObject {
  int fd = -1;
};

namespace {

// Written once at start-up, before any thread that serves files exists.
std::string& RealRoot() {
  static std::string root;
  return root;
}

// The path with every link followed; empty when it does not exist.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

namespace posix {

const char kDefaultWebRoot[] = "/usr/share/novnc";

bool SetWebRoot(const std::string& directory, std::string* error) {
  RealRoot().clear();
  if (directory.empty()) return true;
  std::string real = RealPath(directory);
  struct stat info;
  if (real.empty() || stat(real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "--web-root: " + directory + " is not a directory";
    return false;
  }
  RealRoot() = real;
  return true;
}

std::string DefaultWebRoot() {
  struct stat info;
  if (stat(kDefaultWebRoot, &info) == 0 && S_ISDIR(info.st_mode)) return kDefaultWebRoot;
  return std::string();
}

}  // namespace posix

WebFile OpenWebFile(const std::string& relativePath, uint64_t* size) {
  const std::string& root = RealRoot();
  if (root.empty() || relativePath.empty()) return nullptr;
  std::string real = RealPath(root + "/" + relativePath);
  // "/" as the root contains everything; any other root only what lies below it.
  std::string prefix = root == "/" ? root : root + "/";
  if (real.size() <= prefix.size() || real.compare(0, prefix.size(), prefix) != 0) return nullptr;
  // The real path has no links left, unless one was put there since: the last
  // part is not followed, and a FIFO or device never blocks or serves.
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  WebFileObject* file = new (std::nothrow) WebFileObject;
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  file->fd = fd;
  *size = static_cast<uint64_t>(info.st_size);
  return file;
}

int ReadWebFile(WebFile file, void* buffer, int size) {
  if (file == nullptr || size < 0) return -1;
  for (;;) {
    ssize_t n = read(file->fd, buffer, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

void CloseWebFile(WebFile file) {
  if (file == nullptr) return;
  close(file->fd);
  delete file;
}

}  // namespace platform
