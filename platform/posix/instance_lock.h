#pragma once
// The single-instance lock of the POSIX host: an exclusive lock on a file
// beside the control socket, held by the window that answers on the socket,
// from its creation until its destruction or the process's end. Holding it
// makes the check for another instance and the binding of the socket one
// step that two starts cannot interleave. Internal to platform/posix.
#include <string>

namespace platform {
namespace posix {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on path (made with mode 0600; a link there is refused).
  // False, holding nothing, when another process holds it or the file cannot
  // be opened.
  bool Take(const std::string& path);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace posix
}  // namespace platform
