#include "shell/main_window.h"

#include "core/listener.h"
#include "core/settings.h"
#include "shell/tray_icon.h"
#include "platform/threads.h"
#include "shell/settings_dialog.h"
#include "web/web_listener.h"

namespace qv {

const char16_t kMainWindowClass[] = u"Quorvalex";

namespace {

constexpr uint32_t kClassStyle = platform::kCsHRedraw | platform::kCsVRedraw;
// The window is never shown; these are the styles it is made with all the same.
constexpr uint32_t kMainWindowStyle = platform::kWsCaption | platform::kWsSysMenu;

}  // namespace

void RegisterMainWindowClass(platform::ModuleHandle module, const platform::WString& className) {
  platform::RegisterWindowClass(module, className, MainWindowProc, kIconApplication, kClassStyle);
}

bool CreateMainWindow(platform::ModuleHandle module) {
  if (platform::FindTopLevelWindow(kMainWindowClass, kMainWindowClass)) return false;
  SetHostWindow(module, nullptr);
  RegisterMainWindowClass(module, kMainWindowClass);
  platform::Window window =
      platform::CreateTopLevelWindow(module, kMainWindowClass, kMainWindowClass, kMainWindowStyle);
  return window != nullptr;
}

intptr_t MainWindowProc(platform::Window window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) {
  switch (message) {
    case platform::kWmCreate:
      // The window is known before the listener starts: the listener switches
      // the icon, and the icon belongs to this window.
      SetHostWindow(HostModule(), window);
      if (!platform::StartDetachedThread(ListenerThread, nullptr)) {
        platform::ShowMessageBox(u"Could not create Thread!", u"Quorvalex");
      }
      // Browsers are served only when asked for: the device's own server
      // has no such listener.
      if (CurrentSettings().http == 1 && !platform::StartDetachedThread(WebListenerThread, nullptr)) {
        platform::ShowMessageBox(u"Could not create Thread!", u"Quorvalex");
      }
      return 0;
    case platform::kWmDestroy:
      // Both images name the same icon; whichever call finds it removes it.
      UpdateTrayIcon(HostModule(), window, kIconConnected, platform::kTrayDelete);
      UpdateTrayIcon(HostModule(), window, kIconIdle, platform::kTrayDelete);
      platform::PostQuit(0);
      return 0;
    case platform::kWmActivate:
      return 0;
    case CLOSE_CONNECTION_MESSAGE:
      CloseCurrentConnection();
      return 0;
    case TRAY_NOTIFY_MESSAGE:
      OpenSettingsDialog();
      return 1;
    default:
      return platform::DefaultWindowProc(window, message, wParam, lParam);
  }
}

}  // namespace qv
