// The POSIX entry: the command line sets up the platform layer, then either a
// control command runs or the program starts as it does on the device.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/command_line.h"
#include "platform/posix/control_client.h"
#include "platform/posix/host.h"
#include "platform/posix/x11_display.h"
#include "core/listener.h"
#include "shell/optional_values.h"
#include "web/web_listener.h"
#include "shell/startup.h"

// Present only in sanitizer builds. _exit skips LeakSanitizer's own check at
// exit, so the program runs it itself.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace platform {
namespace posix {

namespace {

constexpr int kExitBadUsage = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "quorvalex: %s\n", message.c_str());
  return kExitBadUsage;
}

// mkdir -p, the directories we make readable by the owner only: the store
// holds the protected password and its key.
bool MakeDirectories(const std::string& path, std::string* error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + prefix + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, &line, &error)) return Fail(error);
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line.version) {
    std::puts("quorvalex " QV_VERSION);
    return 0;
  }
  std::string store = line.storeDirectory.empty() ? DefaultStoreDirectory() : line.storeDirectory;
  if (!MakeDirectories(store, &error)) return Fail(error);
  SetStoreDirectory(store);
  // The optional stored values, for the running instance and for `settings`
  // on the store alike.
  SetOptionalValueAccess({qv::GetOptionalValue, qv::SetOptionalValue});
  if (!line.command.empty()) return RunControlCommand(line.command);

  SetTracePath(line.tracePath);
  if (line.listenGiven) qv::SetListenAddress(line.listenAddress);
  if (line.x11Screen) {
    if (!ConfigureX11Display(line.x11Display, &error)) return Fail(error);
  } else if (!ConfigureVirtualScreen(line.screenWidth, line.screenHeight, line.screenImage,
                                     &error)) {
    return Fail(error);
  }
  if (!SetInputLogPath(line.inputLogPath, &error)) return Fail(error);
  if (!SetWebRoot(line.webRoot.empty() ? DefaultWebRoot() : line.webRoot, &error)) {
    return Fail(error);
  }
  qv::SetWebAddressListener([](const std::string& url) {
    std::printf("quorvalex: browsers open %s\n", url.c_str());
    std::fflush(stdout);
  });
  SetServerStatusSource([](ServerStatus* status) {
    status->liveConnections = qv::LiveConnections();
    status->port = qv::ListeningPort();
    return true;
  });
  int code = qv::RunProgram();
  // The X display went away under us: the program ended as if asked to, but
  // did not finish its job.
  if (X11DisplayLost()) code = 1;
  // Connections end with the process, as on the device: the threads still
  // running must not meet static objects being destroyed under them.
  std::fflush(nullptr);
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  _exit(code);
}

}  // namespace posix
}  // namespace platform
