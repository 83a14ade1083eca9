// The POSIX host's "window": the main thread's event loop. It waits on a
// self-pipe (posted messages, SIGINT and SIGTERM) and on the control socket,
// through which another `quorvalex` drives the window and the settings dialog
// the way a person drives them on the device. The dialog is a set of controls
// held in memory with the dialog's control numbers and Win32's semantics.
#include "platform/ui.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/control_client.h"
#include "platform/posix/decimal.h"
#include "platform/posix/file_io.h"
#include "platform/posix/host.h"

namespace platform {

struct ModuleObject {
  int unused;
};

namespace {

enum class ControlKind { kEdit, kPasswordEdit, kList, kButton };

struct Control {
  int id;
  ControlKind kind;
  WString text;
  std::vector<WString> items;
  int selection = -1;
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char16_t* text;
};

constexpr int kSettingsDialogResource = 117;

// Dialog 117's controls that have an identifier, in template order. The
// labels and the banner have none and do nothing, so they are left out.
constexpr ControlTemplate kSettingsDialogTemplate[] = {
    {5003, ControlKind::kList, u""},         {2, ControlKind::kButton, u"OK"},
    {1000, ControlKind::kButton, u"Save"},   {3, ControlKind::kButton, u"Shutdown"},
    {5007, ControlKind::kPasswordEdit, u""}, {5008, ControlKind::kEdit, u""},
    {5004, ControlKind::kList, u""},         {5009, ControlKind::kEdit, u""},
    {5010, ControlKind::kEdit, u""},
};

}  // namespace

struct WindowObject {
  WindowProc proc = nullptr;
  bool isDialog = false;
  // Destroyed window, or ended dialog. Read by posting threads.
  std::atomic<bool> ended{false};
  bool visible = false;
  bool destroying = false;  // WM_DESTROY is on its way: it comes once
  intptr_t dialogResult = 0;
  WString className;
  WString title;
  std::vector<Control> controls;
};

namespace {

ModuleObject theModule{0};

constexpr size_t kMaxPostedMessages = 10000;  // Win32's own limit per queue
constexpr size_t kMaxControlClients = 8;
constexpr size_t kMaxRequestBytes = 8192;
constexpr int kControlClientTimeoutMs = 5000;
// The reply is small; a peer that does not take it within a second is dropped.
constexpr int kReplyTimeoutMs = 1000;

struct PostedMessage {
  Window window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint64_t number;  // order of posting
};

struct WindowClass {
  WString name;
  WindowProc proc;
};

struct ControlConnection {
  int fd;
  std::string request;
  timespec deadline;
};

// The posted-message queue: filled by any thread, emptied by the loop.
struct MessageQueue {
  std::mutex lock;
  std::deque<PostedMessage> messages;  // guarded by lock
  uint64_t posted = 0;                 // guarded by lock
  std::once_flag pipeMade;
  int wakeRead = -1;  // set once under pipeMade
};

MessageQueue& Queue() {
  static MessageQueue* queue = new MessageQueue;  // lives as long as the process
  return *queue;
}

// The reply of the control request that the window thread is running, if
// any: message boxes shown meanwhile are passed on to the requester.
thread_local std::string* relayedBoxes = nullptr;

// Written once before the signal handlers are installed; read by them.
std::atomic<int> wakeWrite{-1};
std::atomic<int> terminationRequested{0};

// The window thread's own state; no other thread touches it.
struct Host {
  std::vector<WindowClass> classes;
  // Changed by the window thread only, under windowsLock, so that a thread
  // that posts can tell whether the window it names still exists.
  std::mutex windowsLock;
  std::vector<std::unique_ptr<WindowObject>> windows;
  Window mainWindow = nullptr;  // the window that owns the control socket
  bool quitPending = false;
  int quitCode = 0;
  int lockFd = -1;
  int listenFd = -1;
  std::string socketPath;
  std::vector<ControlConnection> connections;
  // Connections whose request ended the loop: left open so that their sender
  // sees the end of the stream only when this process is gone.
  std::vector<int> heldUntilExit;
  bool signalsBlocked = false;
  sigset_t loopMask;  // the mask the loop waits with: termination signals let through
};

Host& TheHost() {
  static Host* host = new Host;
  return *host;
}

void MakeWakePipe() {
  MessageQueue& queue = Queue();
  std::call_once(queue.pipeMade, [&queue] {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::fprintf(stderr, "quorvalex: cannot make the event pipe: %s\n", std::strerror(errno));
      std::abort();
    }
    queue.wakeRead = fds[0];
    wakeWrite.store(fds[1]);
  });
}

void Wake() {
  char byte = 'm';
  // A full pipe already holds a wake-up; nothing more is needed.
  ssize_t ignored = write(wakeWrite.load(), &byte, 1);
  (void)ignored;
}

void DrainWakePipe() {
  char buffer[256];
  while (read(Queue().wakeRead, buffer, sizeof buffer) > 0) {
  }
}

void OnTerminationSignal(int) {
  int savedErrno = errno;
  terminationRequested.store(1);
  int fd = wakeWrite.load();
  if (fd >= 0) {
    char byte = 's';
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

// From here on SIGINT and SIGTERM reach the process only while the loop
// waits, on this thread; threads started later inherit the blocked mask, so
// their calls are never interrupted. A second signal, once the first has been
// taken, ends the process the default way, in case the end hangs.
void CatchTerminationSignals() {
  Host& host = TheHost();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  if (host.signalsBlocked) return;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &host.loopMask);
  sigdelset(&host.loopMask, SIGINT);
  sigdelset(&host.loopMask, SIGTERM);
  host.signalsBlocked = true;
}

void ReleaseTerminationSignals() {
  Host& host = TheHost();
  if (!host.signalsBlocked) return;
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  sigaddset(&unblock, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  host.signalsBlocked = false;
}

bool IsLive(Window window) {
  if (window == nullptr) return false;
  for (const auto& w : TheHost().windows) {
    if (w.get() == window) return !w->ended;
  }
  return false;
}

// Ended dialogs and destroyed windows are released only between messages,
// never under a procedure that may still be running for them. Messages still
// queued for them go too, so a later window at the same address never gets them.
void ReleaseEndedWindows() {
  Host& host = TheHost();
  std::lock_guard<std::mutex> guard(host.windowsLock);
  auto& windows = host.windows;
  for (size_t i = 0; i < windows.size();) {
    if (!windows[i]->ended) {
      ++i;
      continue;
    }
    Window gone = windows[i].get();
    {
      MessageQueue& queue = Queue();
      std::lock_guard<std::mutex> queueGuard(queue.lock);
      auto& messages = queue.messages;
      for (auto it = messages.begin(); it != messages.end();) {
        it = it->window == gone ? messages.erase(it) : it + 1;
      }
    }
    windows.erase(windows.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void AddWindow(std::unique_ptr<WindowObject> window) {
  Host& host = TheHost();
  std::lock_guard<std::mutex> guard(host.windowsLock);
  host.windows.push_back(std::move(window));
}

Control* FindControl(Window dialog, int controlId) {
  if (!IsLive(dialog)) return nullptr;
  for (Control& control : dialog->controls) {
    if (control.id == controlId) return &control;
  }
  return nullptr;
}

// ---- the control socket ------------------------------------------------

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

void CloseControlConnections() {
  Host& host = TheHost();
  for (ControlConnection& connection : host.connections) close(connection.fd);
  host.connections.clear();
}

// Nobody answers on the socket any more; the lock stays until the window is
// destroyed or the process ends, so no second instance starts while this one
// is still on its way out.
void CloseControlSocket() {
  Host& host = TheHost();
  CloseControlConnections();
  if (host.listenFd >= 0) {
    close(host.listenFd);
    host.listenFd = -1;
    unlink(host.socketPath.c_str());
  }
}

void ReleaseInstanceLock() {
  Host& host = TheHost();
  if (host.lockFd >= 0) {
    close(host.lockFd);
    host.lockFd = -1;
  }
}

// The lock makes the check-then-bind free of races between two starts; with
// it held, a socket file left by a killed instance can be replaced safely.
bool OpenControlSocket() {
  Host& host = TheHost();
  std::string path = posix::ControlSocketPathFor(posix::StoreDirectory());
  sockaddr_un address;
  if (!FillSocketAddress(path, &address)) return false;
  std::string lockPath = path + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return false;
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd);
    return false;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    close(lockFd);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, static_cast<int>(kMaxControlClients)) != 0) {
    std::fprintf(stderr, "quorvalex: cannot open the control socket %s: %s\n", path.c_str(),
                 std::strerror(errno));
    close(fd);
    close(lockFd);
    return false;
  }
  host.lockFd = lockFd;
  host.listenFd = fd;
  host.socketPath = path;
  return true;
}

timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long MillisecondsUntil(const timespec& deadline, const timespec& now) {
  return (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
}

void AcceptControlConnections() {
  Host& host = TheHost();
  for (;;) {
    int fd = accept4(host.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!PeerIsOwner(fd) || host.connections.size() >= kMaxControlClients) {
      close(fd);
      continue;
    }
    timespec deadline = Now();
    deadline.tv_sec += kControlClientTimeoutMs / 1000;
    host.connections.push_back(ControlConnection{fd, std::string(), deadline});
  }
}

// Reads what the connection has; at the end of its request runs it and
// answers. False when the connection is finished with.
bool ServeControlConnection(ControlConnection* connection) {
  Host& host = TheHost();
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
  std::string reply =
      posix::ExecuteControlRequest(connection->request, host.mainWindow,
                                   IsLive(host.mainWindow) ? host.mainWindow->proc : nullptr);
  posix::WriteAll(connection->fd, reply.data(), reply.size(), posix::Descriptor::kSocket,
                  kReplyTimeoutMs);
  if (host.quitPending) {
    host.heldUntilExit.push_back(connection->fd);
    connection->fd = -1;
  }
  return false;
}

void ServeControlSocket(const std::vector<pollfd>& polled, size_t firstConnection) {
  Host& host = TheHost();
  // Taken out of the host while they are served: a request may destroy the
  // window, and with it the control socket, under our feet.
  std::vector<ControlConnection> current;
  current.swap(host.connections);
  std::vector<ControlConnection> kept;
  timespec now = Now();
  for (size_t i = 0; i < current.size(); ++i) {
    ControlConnection& connection = current[i];
    bool keep = !host.quitPending && host.listenFd >= 0;
    size_t slot = firstConnection + i;
    if (keep && slot < polled.size() && polled[slot].revents != 0) {
      keep = ServeControlConnection(&connection);
    }
    if (keep && MillisecondsUntil(connection.deadline, now) <= 0) keep = false;
    if (keep) {
      kept.push_back(connection);
    } else if (connection.fd >= 0) {
      close(connection.fd);
    }
  }
  host.connections.insert(host.connections.end(), kept.begin(), kept.end());
}

// ---- window destruction ------------------------------------------------

void DestroyWindowNow(Window window) {
  if (!IsLive(window) || window->destroying) return;
  Host& host = TheHost();
  window->destroying = true;
  window->proc(window, kWmDestroy, 0, 0);
  window->ended = true;
  window->visible = false;
  if (window == host.mainWindow) {
    CloseControlSocket();
    ReleaseInstanceLock();
    host.mainWindow = nullptr;
  }
}

void DeliverTermination() {
  Host& host = TheHost();
  if (IsLive(host.mainWindow)) {
    DestroyWindowNow(host.mainWindow);
  } else {
    PostQuit(0);
  }
}

bool TakePostedMessage(PostedMessage* message) {
  MessageQueue& queue = Queue();
  std::lock_guard<std::mutex> guard(queue.lock);
  if (queue.messages.empty()) return false;
  *message = queue.messages.front();
  queue.messages.pop_front();
  return true;
}

// Posts and tells the message's number; 0 when it was not posted.
uint64_t Post(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (window == nullptr) return 0;
  MakeWakePipe();
  Host& host = TheHost();
  MessageQueue& queue = Queue();
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> windowsGuard(host.windowsLock);
    if (!IsLive(window)) return 0;
    std::lock_guard<std::mutex> guard(queue.lock);
    if (queue.messages.size() >= kMaxPostedMessages) return 0;
    number = ++queue.posted;
    queue.messages.push_back(PostedMessage{window, message, wParam, lParam, number});
  }
  Wake();
  return number;
}

void Dispatch(const PostedMessage& message) {
  if (IsLive(message.window)) {
    message.window->proc(message.window, message.message, message.wParam, message.lParam);
  }
  ReleaseEndedWindows();
}

// Dispatches the queue in order up to and including message `number`, as a
// modal loop would; messages posted after it stay queued.
void DispatchPostedThrough(uint64_t number) {
  PostedMessage message;
  while (TakePostedMessage(&message)) {
    Dispatch(message);
    if (message.number >= number) return;
  }
}


// One wait of the loop: the self-pipe, the control socket and its connections.
void WaitForEvents() {
  Host& host = TheHost();
  std::vector<pollfd> polled;
  polled.push_back(pollfd{Queue().wakeRead, POLLIN, 0});
  bool listening = host.listenFd >= 0;
  if (listening) polled.push_back(pollfd{host.listenFd, POLLIN, 0});
  size_t firstConnection = polled.size();
  long timeoutMs = -1;
  timespec now = Now();
  for (const ControlConnection& connection : host.connections) {
    polled.push_back(pollfd{connection.fd, POLLIN, 0});
    long left = MillisecondsUntil(connection.deadline, now);
    if (left < 0) left = 0;
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
  }
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int n = ppoll(polled.data(), polled.size(), timeoutMs < 0 ? nullptr : &timeout,
                host.signalsBlocked ? &host.loopMask : nullptr);
  if (n < 0) return;  // a signal: the loop looks at it next
  if (polled[0].revents != 0) DrainWakePipe();
  if (!host.connections.empty()) ServeControlSocket(polled, firstConnection);
  if (listening && !host.quitPending && polled[1].revents != 0) AcceptControlConnections();
  ReleaseEndedWindows();
}

}  // namespace

// ---- message boxes, classes, windows -------------------------------------

void ShowMessageBox(const WString& text, const WString& caption) {
  std::string line = WideToNarrow(caption) + ": " + WideToNarrow(text) + "\n";
  // One write, so lines from two threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The person who asked for the operation sees the box too.
  if (relayedBoxes != nullptr) *relayedBoxes += "box " + line;
}

ModuleHandle CurrentModule() { return &theModule; }

bool FindTopLevelWindow(const WString& className, const WString& title) {
  (void)className;
  (void)title;
  // One window per store answers on its control socket, and it is always the
  // program's own window, so the socket alone tells whether it exists.
  int fd = posix::ConnectToInstance(posix::StoreDirectory());
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool RegisterWindowClass(ModuleHandle module, const WString& className, WindowProc proc,
                         int iconResource, uint32_t classStyle) {
  (void)iconResource;
  (void)classStyle;
  if (module == nullptr || proc == nullptr || className.empty()) return false;
  Host& host = TheHost();
  for (const WindowClass& existing : host.classes) {
    if (existing.name == className) return false;  // as Win32: a class is registered once
  }
  host.classes.push_back(WindowClass{className, proc});
  return true;
}

Window CreateTopLevelWindow(ModuleHandle module, const WString& className, const WString& title,
                            uint32_t style) {
  (void)style;
  Host& host = TheHost();
  if (module == nullptr) return nullptr;
  WindowProc proc = nullptr;
  for (const WindowClass& registered : host.classes) {
    if (registered.name == className) proc = registered.proc;
  }
  if (proc == nullptr) return nullptr;
  if (IsLive(host.mainWindow)) return nullptr;  // one window owns the control socket
  for (int fd : host.heldUntilExit) close(fd);
  host.heldUntilExit.clear();

  MakeWakePipe();
  if (!OpenControlSocket()) return nullptr;
  CatchTerminationSignals();

  std::unique_ptr<WindowObject> window(new WindowObject);
  window->proc = proc;
  window->className = className;
  window->title = title;
  Window handle = window.get();
  AddWindow(std::move(window));
  host.mainWindow = handle;
  if (proc(handle, kWmCreate, 0, 0) == -1) {
    DestroyWindowNow(handle);
    ReleaseEndedWindows();
    return nullptr;
  }
  return handle;
}

intptr_t DefaultWindowProc(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  (void)wParam;
  (void)lParam;
  if (message == kWmClose) DestroyWindowNow(window);
  return 0;
}

int RunMessageLoop() {
  Host& host = TheHost();
  MakeWakePipe();
  for (;;) {
    if (terminationRequested.exchange(0) != 0) {
      DeliverTermination();
      ReleaseEndedWindows();
      continue;
    }
    PostedMessage message;
    if (TakePostedMessage(&message)) {
      Dispatch(message);
      continue;
    }
    // As GetMessage: the quit message comes once the posted ones are taken.
    if (host.quitPending) break;
    WaitForEvents();
  }
  CloseControlSocket();
  ReleaseTerminationSignals();
  host.quitPending = false;
  return host.quitCode;
}

void PostQuit(int code) {
  Host& host = TheHost();
  host.quitPending = true;
  host.quitCode = code;
}

bool PostWindowMessage(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return Post(window, message, wParam, lParam) != 0;
}

// ---- the settings dialog -------------------------------------------------

Window CreateDialogFromResource(ModuleHandle module, int resourceId, WindowProc proc) {
  if (module == nullptr || proc == nullptr || resourceId != kSettingsDialogResource) {
    return nullptr;
  }
  std::unique_ptr<WindowObject> dialog(new WindowObject);
  dialog->proc = proc;
  dialog->isDialog = true;
  dialog->visible = true;  // the template has the visible style
  for (const ControlTemplate& item : kSettingsDialogTemplate) {
    Control control;
    control.id = item.id;
    control.kind = item.kind;
    control.text = item.text;
    dialog->controls.push_back(control);
  }
  Window handle = dialog.get();
  AddWindow(std::move(dialog));
  proc(handle, kWmInitDialog, 0, 0);
  return handle;
}

bool SetControlText(Window dialog, int controlId, const WString& text) {
  Control* control = FindControl(dialog, controlId);
  if (control == nullptr || control->kind == ControlKind::kList) return false;
  control->text = text;
  return true;
}

int GetControlText(Window dialog, int controlId, WChar* buffer, int maxCount) {
  if (buffer == nullptr || maxCount <= 0) return 0;
  Control* control = FindControl(dialog, controlId);
  WString text;
  if (control != nullptr) {
    // A drop-down list's text is that of its selected entry.
    if (control->kind == ControlKind::kList) {
      if (control->selection >= 0) text = control->items[static_cast<size_t>(control->selection)];
    } else {
      text = control->text;
    }
  }
  size_t count = text.size();
  if (count > static_cast<size_t>(maxCount - 1)) count = static_cast<size_t>(maxCount - 1);
  text.copy(buffer, count);
  buffer[count] = 0;
  return static_cast<int>(count);
}

int ComboAddString(Window dialog, int controlId, const WString& text) {
  Control* control = FindControl(dialog, controlId);
  if (control == nullptr || control->kind != ControlKind::kList) return -1;
  control->items.push_back(text);
  return static_cast<int>(control->items.size()) - 1;
}

void ComboSetSelection(Window dialog, int controlId, int index) {
  Control* control = FindControl(dialog, controlId);
  if (control == nullptr || control->kind != ControlKind::kList) return;
  // As CB_SETCURSEL: an index outside the list clears the selection.
  bool inList = index >= 0 && static_cast<size_t>(index) < control->items.size();
  control->selection = inList ? index : -1;
}

int ComboGetSelection(Window dialog, int controlId) {
  Control* control = FindControl(dialog, controlId);
  if (control == nullptr || control->kind != ControlKind::kList) return -1;
  return control->selection;
}

void ShowWindow(Window window, int showCommand) {
  if (IsLive(window)) window->visible = showCommand != 0;
}

void UpdateWindow(Window window) { (void)window; }

void BringToForeground(Window window) { (void)window; }

void EndDialog(Window dialog, intptr_t result) {
  if (!IsLive(dialog) || !dialog->isDialog) return;
  dialog->dialogResult = result;
  dialog->ended = true;
  dialog->visible = false;
}

namespace posix {

namespace {

ServerStatusSource statusSource = nullptr;

Window OpenDialog() {
  for (auto it = TheHost().windows.rbegin(); it != TheHost().windows.rend(); ++it) {
    if ((*it)->isDialog && !(*it)->ended) return it->get();
  }
  return nullptr;
}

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
    case 112:
      return "112";
    case 113:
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
  if (op == "post" || op == "send") {
    long long message;
    if (!ParseSigned(rest, 0, 0xFFFFFFFFLL, &message)) {
      *error = "bad message number";
      return false;
    }
    if (op == "post") {
      uint64_t number = Post(window, static_cast<uint32_t>(message), 0, 0);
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

}  // namespace posix

}  // namespace platform
