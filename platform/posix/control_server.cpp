// The instance's end of the control channel: the socket in the user's private
// directory, its connections with their deadlines, and the requests they
// carry, run on the window's thread against the window and the open dialog.
#include "platform/posix/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/decimal.h"
#include "platform/posix/file_io.h"
#include "platform/posix/host.h"
#include "platform/posix/window.h"
#include "resources/resource.h"

namespace platform {
namespace posix {

namespace {

constexpr size_t kMaxControlClients = 8;
constexpr size_t kMaxRequestBytes = 8192;
constexpr int kControlClientTimeoutMs = 5000;
// The reply is small; a peer that does not take it within a second is dropped.
constexpr int kReplyTimeoutMs = 1000;

struct ControlConnection {
  int fd;
  std::string request;
  int64_t deadlineMs;  // on MonotonicMilliseconds
};

// The window thread's own state; no other thread touches it.
struct ControlServer {
  int listenFd = -1;
  std::string socketPath;
  std::vector<ControlConnection> connections;
  // Connections whose request ended the loop: left open so that their sender
  // sees the end of the stream only when this process is gone.
  std::vector<int> heldUntilExit;
};

ControlServer& Server() {
  static ControlServer* server = new ControlServer;  // lives as long as the process
  return *server;
}

// The reply of the control request that the window thread is running, if
// any: message boxes shown meanwhile are passed on to the requester.
thread_local std::string* relayedBoxes = nullptr;

ServerStatusSource statusSource = nullptr;
OptionalValueAccess optionalValues = {nullptr, nullptr};

// ---- where the socket lives ------------------------------------------------

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string CanonicalPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    std::string canonical = resolved;
    std::free(resolved);
    return canonical;
  }
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The per-user directory of control sockets; made 0700 and checked to be
// ours and private, so nobody else can reach or replace a socket in it.
std::string PrivateRuntimeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (runtime != nullptr && runtime[0] == '/') ? runtime : "/tmp";
  std::string directory = base + "/quorvalex-" + std::to_string(geteuid());
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat info;
  if (lstat(directory.c_str(), &info) != 0) return std::string();
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    std::fprintf(stderr, "quorvalex: %s is not a private directory of this user\n",
                 directory.c_str());
    return std::string();
  }
  return directory;
}

bool FillSocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsOwner(int fd) {
  ucred credentials;
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == geteuid();
}

// ---- the socket and its connections ----------------------------------------

void CloseControlConnections() {
  ControlServer& server = Server();
  for (ControlConnection& connection : server.connections) close(connection.fd);
  server.connections.clear();
}

void AcceptControlConnections() {
  ControlServer& server = Server();
  for (;;) {
    int fd = accept4(server.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!PeerIsOwner(fd) || server.connections.size() >= kMaxControlClients) {
      close(fd);
      continue;
    }
    server.connections.push_back(
        ControlConnection{fd, std::string(), MonotonicMilliseconds() + kControlClientTimeoutMs});
  }
}

// Reads what the connection has; at the end of its request runs it and
// answers. False when the connection is finished with.
bool ServeControlConnection(ControlConnection* connection) {
  char buffer[1024];
  for (;;) {
    ssize_t n = recv(connection->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      connection->request.append(buffer, static_cast<size_t>(n));
      if (connection->request.size() > kMaxRequestBytes) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return false;
    break;  // the whole request is in
  }
  Window window = MainWindow();
  std::string reply =
      ExecuteControlRequest(connection->request, window, IsLive(window) ? window->proc : nullptr);
  WriteAll(connection->fd, reply.data(), reply.size(), Descriptor::kSocket, kReplyTimeoutMs);
  if (QuitPending()) {
    Server().heldUntilExit.push_back(connection->fd);
    connection->fd = -1;
  }
  return false;
}

void ServeControlConnections(const std::vector<pollfd>& polled, size_t firstConnection) {
  ControlServer& server = Server();
  // Taken out of the server while they are served: a request may destroy the
  // window, and with it the control socket, under our feet.
  std::vector<ControlConnection> current;
  current.swap(server.connections);
  std::vector<ControlConnection> kept;
  const int64_t now = MonotonicMilliseconds();
  for (size_t i = 0; i < current.size(); ++i) {
    ControlConnection& connection = current[i];
    bool keep = !QuitPending() && server.listenFd >= 0;
    size_t slot = firstConnection + i;
    if (keep && slot < polled.size() && polled[slot].revents != 0) {
      keep = ServeControlConnection(&connection);
    }
    if (keep && connection.deadlineMs - now <= 0) keep = false;
    if (keep) {
      kept.push_back(connection);
    } else if (connection.fd >= 0) {
      close(connection.fd);
    }
  }
  server.connections.insert(server.connections.end(), kept.begin(), kept.end());
}

// ---- the requests ----------------------------------------------------------

// Splits "WORD REST": the rest starts after exactly one blank, so a text's
// own leading blanks are kept.
void SplitWord(const std::string& line, std::string* word, std::string* rest) {
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    *word = line;
    rest->clear();
  } else {
    *word = line.substr(0, blank);
    *rest = line.substr(blank + 1);
  }
}

// A text as one line of the reply: a line break in a name from a hand-edited
// store would otherwise split it.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = '?';
  }
  return text;
}

const char* IconName(int image) {
  switch (image) {
    case IDI_IDLE:
      return "112";
    case IDI_CONNECTED:
      return "113";
    default:
      return "absent";
  }
}

// Runs one operation; false with *error set when it failed.
bool RunOperation(const std::string& line, Window window, WindowProc windowProc,
                  std::string* out, std::string* error) {
  std::string op, rest;
  SplitWord(line, &op, &rest);
  if (op == "status") {
    *out += std::string("icon ") + IconName(NotificationIconImage()) + "\n";
    ServerStatus status{0, 0};
    if (statusSource != nullptr && statusSource(&status)) {
      *out += "connections " + std::to_string(status.liveConnections) + "\n";
      *out += "port " + std::to_string(status.port) + "\n";
    }
    return true;
  }
  if (op == "value") {
    std::string name, number;
    SplitWord(rest, &name, &number);
    int32_t value = 0;
    if (optionalValues.get == nullptr || !optionalValues.get(name, &value)) {
      *error = "no stored value '" + name + "'";
      return false;
    }
    if (number.empty()) {
      *out += "value " + name + " " + std::to_string(value) + "\n";
      return true;
    }
    long long wanted;
    if (!ParseSigned(number, INT32_MIN, INT32_MAX, &wanted)) {
      *error = "bad number for " + name;
      return false;
    }
    // A store that cannot take it has said so in a box, which the requester sees.
    optionalValues.set(name, static_cast<int32_t>(wanted));
    return true;
  }
  if (op == "post" || op == "send") {
    long long message;
    if (!ParseSigned(rest, 0, 0xFFFFFFFFLL, &message)) {
      *error = "bad message number";
      return false;
    }
    if (op == "post") {
      uint64_t number = PostNumbered(window, static_cast<uint32_t>(message), 0, 0);
      if (number == 0) {
        *error = "the message could not be posted";
        return false;
      }
      // The requester learns of it once it has been taken, not before.
      DispatchPostedThrough(number);
      return true;
    }
    if (windowProc == nullptr || (window != nullptr && !IsLive(window))) {
      *error = "no window";
      return false;
    }
    windowProc(window, static_cast<uint32_t>(message), 0, 0);
    ReleaseEndedWindows();
    return true;
  }
  Window dialog = OpenDialog();
  if (op == "read") {
    if (dialog == nullptr) {
      *error = "the settings dialog is not open";
      return false;
    }
    for (const Control& control : dialog->controls) {
      std::string id = std::to_string(control.id);
      switch (control.kind) {
        case ControlKind::kEdit:
          *out += "text " + id + " " + OneLine(WideToNarrow(control.text)) + "\n";
          break;
        case ControlKind::kPasswordEdit:
          *out += "masked " + id + (control.text.empty() ? " empty\n" : " set\n");
          break;
        case ControlKind::kList:
          *out += "list " + id + " " + std::to_string(control.selection) + "\n";
          break;
        case ControlKind::kButton:
          break;
      }
    }
    return true;
  }
  if (op == "text" || op == "select" || op == "press") {
    std::string idText, argument;
    SplitWord(rest, &idText, &argument);
    long long id;
    if (!ParseSigned(idText, 0, 0xFFFF, &id)) {
      *error = "bad control number";
      return false;
    }
    if (dialog == nullptr) {
      *error = "the settings dialog is not open";
      return false;
    }
    Control* control = FindControl(dialog, static_cast<int>(id));
    if (control == nullptr) {
      *error = "no control " + idText;
      return false;
    }
    if (op == "text") {
      if (!SetControlText(dialog, control->id, NarrowToWide(argument))) {
        *error = "control " + idText + " takes no text";
        return false;
      }
      return true;
    }
    if (op == "select") {
      long long index;
      if (control->kind != ControlKind::kList || !ParseSigned(argument, -1, 0x7FFFFFFF, &index)) {
        *error = "bad selection for control " + idText;
        return false;
      }
      ComboSetSelection(dialog, control->id, static_cast<int>(index));
      return true;
    }
    if (control->kind != ControlKind::kButton) {
      *error = "control " + idText + " is no button";
      return false;
    }
    dialog->proc(dialog, kWmCommand, static_cast<uintptr_t>(id), 0);
    ReleaseEndedWindows();
    return true;
  }
  *error = "unknown operation '" + op + "'";
  return false;
}

}  // namespace

std::string ControlSocketPathFor(const std::string& storeDirectory) {
  std::string directory = PrivateRuntimeDirectory();
  if (directory.empty()) return std::string();
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx",
                static_cast<unsigned long long>(Fnv1a(CanonicalPath(storeDirectory))));
  return directory + name;
}

int ConnectToInstance(const std::string& storeDirectory) {
  sockaddr_un address;
  if (!FillSocketAddress(ControlSocketPathFor(storeDirectory), &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || !PeerIsOwner(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ExecuteControlRequest(const std::string& request, Window window,
                                  WindowProc windowProc) {
  std::string out;
  std::string* outerRelay = relayedBoxes;
  relayedBoxes = &out;
  struct RelayEnd {
    std::string* outer;
    ~RelayEnd() { relayedBoxes = outer; }
  } relayEnd{outerRelay};
  size_t start = 0;
  while (start < request.size()) {
    size_t end = request.find('\n', start);
    if (end == std::string::npos) end = request.size();
    std::string line = request.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::string error;
    if (!RunOperation(line, window, windowProc, &out, &error)) {
      return out + "error " + error + "\n";
    }
  }
  return out + "ok\n";
}

void SetServerStatusSource(ServerStatusSource source) { statusSource = source; }

void SetOptionalValueAccess(OptionalValueAccess access) { optionalValues = access; }

void RelayMessageBox(const std::string& line) {
  if (relayedBoxes != nullptr) *relayedBoxes += "box " + line;
}

// The lock makes the check-then-bind free of races between two starts; with
// it held, a socket file left by a killed instance can be replaced safely.
bool OpenControlServer(const std::string& storeDirectory, InstanceLock* lock) {
  ControlServer& server = Server();
  for (int fd : server.heldUntilExit) close(fd);
  server.heldUntilExit.clear();
  std::string path = ControlSocketPathFor(storeDirectory);
  sockaddr_un address;
  if (!FillSocketAddress(path, &address)) return false;
  if (!lock->Take(path + ".lock")) return false;
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lock->Release();
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, static_cast<int>(kMaxControlClients)) != 0) {
    std::fprintf(stderr, "quorvalex: cannot open the control socket %s: %s\n", path.c_str(),
                 std::strerror(errno));
    close(fd);
    lock->Release();
    return false;
  }
  server.listenFd = fd;
  server.socketPath = path;
  return true;
}

// Nobody answers on the socket any more; the lock stays with its holder until
// the window is destroyed or the process ends, so no second instance starts
// while this one is still on its way out.
void CloseControlServer() {
  ControlServer& server = Server();
  CloseControlConnections();
  if (server.listenFd >= 0) {
    close(server.listenFd);
    server.listenFd = -1;
    unlink(server.socketPath.c_str());
  }
}

int AddControlServerPolls(std::vector<pollfd>* polled) {
  ControlServer& server = Server();
  if (server.listenFd >= 0) polled->push_back(pollfd{server.listenFd, POLLIN, 0});
  int timeoutMs = -1;
  const int64_t now = MonotonicMilliseconds();
  for (const ControlConnection& connection : server.connections) {
    polled->push_back(pollfd{connection.fd, POLLIN, 0});
    int64_t left = connection.deadlineMs - now;
    if (left < 0) left = 0;
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
  }
  return timeoutMs;
}

void ServeControlServer(const std::vector<pollfd>& polled, size_t first) {
  ControlServer& server = Server();
  // The same layout as AddControlServerPolls made: the socket, then the connections.
  const bool listening = server.listenFd >= 0;
  const size_t firstConnection = listening ? first + 1 : first;
  if (!server.connections.empty()) ServeControlConnections(polled, firstConnection);
  if (listening && !QuitPending() && first < polled.size() && polled[first].revents != 0) {
    AcceptControlConnections();
  }
}

}  // namespace posix
}  // namespace platform
