// The POSIX host's "window": the main thread's event loop. It waits on a
// self-pipe (posted messages, SIGINT and SIGTERM) and on the control socket
// (control_server.cpp), through which another `quorvalex` drives the window
// and the settings dialog the way a person drives them on the device. The
// dialog is a set of controls held in memory with the dialog's control
// numbers and Win32's semantics.
#include "platform/ui.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

#include "platform/posix/control_server.h"
#include "platform/posix/host.h"
#include "platform/posix/instance_lock.h"
#include "platform/posix/window.h"
#include "resources/resource.h"

namespace platform {

using posix::Control;
using posix::ControlKind;
using posix::FindControl;
using posix::IsLive;
using posix::ReleaseEndedWindows;

struct ModuleObject {
  int unused;
};

namespace {

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char16_t* text;
};

constexpr int kSettingsDialogResource = IDD_SETTINGS;

// The settings dialog's controls that have an identifier, in template order.
// The labels and the banner have none and do nothing, so they are left out.
constexpr ControlTemplate kSettingsDialogTemplate[] = {
    {IDC_ENCODING, ControlKind::kList, u""},         {IDC_OK, ControlKind::kButton, u"OK"},
    {IDC_SAVE, ControlKind::kButton, u"Save"},       {IDC_SHUTDOWN, ControlKind::kButton, u"Shutdown"},
    {IDC_PASSWORD, ControlKind::kPasswordEdit, u""}, {IDC_NAME, ControlKind::kEdit, u""},
    {IDC_SECURITY, ControlKind::kList, u""},         {IDC_FREQ, ControlKind::kEdit, u""},
    {IDC_DISPLAY, ControlKind::kEdit, u""},
};

ModuleObject theModule{0};

constexpr size_t kMaxPostedMessages = 10000;  // Win32's own limit per queue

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
  // Taken with the control socket, given up when the window is destroyed.
  posix::InstanceLock instanceLock;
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

void AddWindow(std::unique_ptr<WindowObject> window) {
  Host& host = TheHost();
  std::lock_guard<std::mutex> guard(host.windowsLock);
  host.windows.push_back(std::move(window));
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
    posix::CloseControlServer();
    host.instanceLock.Release();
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

void Dispatch(const PostedMessage& message) {
  if (IsLive(message.window)) {
    message.window->proc(message.window, message.message, message.wParam, message.lParam);
  }
  ReleaseEndedWindows();
}

// One wait of the loop: the self-pipe, the control socket and its connections.
void WaitForEvents() {
  Host& host = TheHost();
  std::vector<pollfd> polled;
  polled.push_back(pollfd{Queue().wakeRead, POLLIN, 0});
  const int timeoutMs = posix::AddControlServerPolls(&polled);
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int n = ppoll(polled.data(), polled.size(), timeoutMs < 0 ? nullptr : &timeout,
                host.signalsBlocked ? &host.loopMask : nullptr);
  if (n < 0) return;  // a signal: the loop looks at it next
  if (polled[0].revents != 0) DrainWakePipe();
  posix::ServeControlServer(polled, 1);
  ReleaseEndedWindows();
}

}  // namespace

// ---- what the control server drives -------------------------------------

namespace posix {

bool IsLive(Window window) {
  if (window == nullptr) return false;
  for (const auto& w : TheHost().windows) {
    if (w.get() == window) return !w->ended;
  }
  return false;
}

Window MainWindow() { return TheHost().mainWindow; }

Window OpenDialog() {
  for (auto it = TheHost().windows.rbegin(); it != TheHost().windows.rend(); ++it) {
    if ((*it)->isDialog && !(*it)->ended) return it->get();
  }
  return nullptr;
}

Control* FindControl(Window dialog, int controlId) {
  if (!IsLive(dialog)) return nullptr;
  for (Control& control : dialog->controls) {
    if (control.id == controlId) return &control;
  }
  return nullptr;
}

uint64_t PostNumbered(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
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

void DispatchPostedThrough(uint64_t number) {
  PostedMessage message;
  while (TakePostedMessage(&message)) {
    Dispatch(message);
    if (message.number >= number) return;
  }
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

bool QuitPending() { return TheHost().quitPending; }

}  // namespace posix

// ---- message boxes, classes, windows -------------------------------------

void ShowMessageBox(const WString& text, const WString& caption) {
  std::string line = WideToNarrow(caption) + ": " + WideToNarrow(text) + "\n";
  // One write, so lines from two threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The person who asked for the operation sees the box too.
  posix::RelayMessageBox(line);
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

  MakeWakePipe();
  if (!posix::OpenControlServer(posix::StoreDirectory(), &host.instanceLock)) return nullptr;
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
  posix::CloseControlServer();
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
  return posix::PostNumbered(window, message, wParam, lParam) != 0;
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

}  // namespace platform
