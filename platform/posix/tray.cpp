// The POSIX notification icon: there is no notification area, so the icon is
// a state (absent, or the image it shows) that `quorvalex status` reports.
// Win32's rules are kept: one icon per window and identifier, which must be
// added before it is changed and exists to be deleted.
#include "platform/tray.h"

#include <mutex>

#include "platform/posix/host.h"
#include "resources/resource.h"

namespace platform {

struct IconObject {
  int number;
};

namespace {

IconObject icons[] = {{IDI_APPLICATION_ICON}, {IDI_IDLE}, {IDI_CONNECTED}};

// The icon is switched by the listener, the update threads and the window
// thread, so its state is guarded.
struct TrayState {
  std::mutex lock;
  bool present = false;  // guarded by lock
  Window window = nullptr;
  uint32_t id = 0;
  int image = 0;
};

TrayState& State() {
  static TrayState* state = new TrayState;  // lives as long as the process
  return *state;
}

}  // namespace

Icon LoadIconImage(ModuleHandle module, int number, int width, int height) {
  if (module == nullptr || width != 16 || height != 16) return nullptr;
  for (IconObject& icon : icons) {
    if (icon.number == number) return &icon;
  }
  return nullptr;
}

bool NotifyIcon(TrayAction action, const NotifyIconData* data) {
  if (data == nullptr || data->size != kNotifyIconDataSize) return false;
  TrayState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  bool same = state.present && state.window == data->window && state.id == data->id;
  int image = (data->flags & kNifIcon) != 0 && data->icon != nullptr ? data->icon->number : 0;
  switch (action) {
    case kTrayAdd:
      if (same) return false;
      state.present = true;
      state.window = data->window;
      state.id = data->id;
      state.image = image;
      return true;
    case kTrayModify:
      if (!same) return false;
      if ((data->flags & kNifIcon) != 0) state.image = image;
      return true;
    case kTrayDelete:
      if (!same) return false;
      state.present = false;
      state.image = 0;
      return true;
  }
  return false;
}

namespace posix {

int NotificationIconImage() {
  TrayState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.present ? state.image : 0;
}

}  // namespace posix

}  // namespace platform
