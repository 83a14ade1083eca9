#pragma once
// The insides of the POSIX window emulation (ui.cpp) that the control server
// (control_server.cpp) drives: the windows and the dialog's controls, and the
// steps of the message loop that a request takes. Everything here belongs to
// the window thread unless it says otherwise. Internal to platform/posix.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/ui.h"

namespace platform {

namespace posix {

enum class ControlKind { kEdit, kPasswordEdit, kList, kButton };

struct Control {
  int id;
  ControlKind kind;
  WString text;
  std::vector<WString> items;
  int selection = -1;
};

}  // namespace posix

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
  std::vector<posix::Control> controls;
};

namespace posix {

// Whether the window exists and has not been destroyed or ended.
bool IsLive(Window window);
// The top-level window that owns the control socket; null when there is none.
// It may have been destroyed since: check IsLive.
Window MainWindow();
// The settings dialog that is open, the latest if more are; null when none is.
Window OpenDialog();
// The live dialog's control of that number; null when there is none.
Control* FindControl(Window dialog, int controlId);

// Posts as PostWindowMessage does, from any thread, and tells the message's
// number in the order of posting; 0 when it was not posted.
uint64_t PostNumbered(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Dispatches the queue in order up to and including message `number`, as a
// modal loop would; messages posted after it stay queued.
void DispatchPostedThrough(uint64_t number);
// Frees the windows that were destroyed and the dialogs that were ended, with
// the messages still queued for them. Only between messages, never under a
// procedure that may still run for one of them.
void ReleaseEndedWindows();
// The quit message is on its way: the loop ends once the posted messages are taken.
bool QuitPending();

}  // namespace posix
}  // namespace platform
