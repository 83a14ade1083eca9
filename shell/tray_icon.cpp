#include "shell/tray_icon.h"

#include <atomic>

namespace qv {

namespace {

// Written by the window thread before any other thread starts; atomic so that
// a later reader on another thread never needs more than that ordering.
std::atomic<platform::ModuleHandle> hostModule{nullptr};
std::atomic<platform::Window> mainWindow{nullptr};

constexpr uint32_t kNotifyIconId = 1;
constexpr int kTrayIconSize = 16;

}  // namespace

void SetHostWindow(platform::ModuleHandle module, platform::Window window) {
  hostModule.store(module);
  mainWindow.store(window);
}

platform::ModuleHandle HostModule() { return hostModule.load(); }

platform::Window HostWindow() { return mainWindow.load(); }

bool UpdateTrayIcon(platform::ModuleHandle module, platform::Window window, int icon,
                    platform::TrayAction action) {
  platform::Icon image = platform::LoadIconImage(module, icon, kTrayIconSize, kTrayIconSize);
  if (image == nullptr) {
    platform::ShowMessageBox(u"Image Loading failed", u"Quorvalex");
    return false;
  }
  platform::NotifyIconData data{};
  data.size = platform::kNotifyIconDataSize;
  data.window = window;
  data.id = kNotifyIconId;
  data.flags = platform::kNifIcon;
  data.callbackMessage = TRAY_NOTIFY_MESSAGE;
  data.icon = image;
  data.tip[0] = 0;
  return platform::NotifyIcon(action, &data);
}

}  // namespace qv

namespace qv {

void ShowConnectionCount(int32_t live, int32_t change) {
  if (change > 0) {
    UpdateTrayIcon(HostModule(), HostWindow(), kIconConnected, platform::kTrayModify);
  } else if (live == 0) {
    UpdateTrayIcon(HostModule(), HostWindow(), kIconIdle, platform::kTrayModify);
  }
}

}  // namespace qv
