#include "shell/startup.h"

#include "core/listener.h"
#include "core/settings.h"
#include "shell/tray_icon.h"
#include "platform/ui.h"
#include "shell/config_store.h"
#include "shell/main_window.h"

namespace qv {

int RunProgram() {
  Settings settings;
  if (!LoadConfiguration(&settings)) settings = DefaultSettings();
  LoadOptionalNumber(kValueHttp, &settings.http);
  ReplaceSettings(settings);

  // The listener starts with the window; it must find the icon's listener set.
  SetConnectionCountListener(ShowConnectionCount);
  platform::ModuleHandle module = platform::CurrentModule();
  // Another instance, or no window: end at once with code 0, showing nothing.
  if (!CreateMainWindow(module)) return 0;
  UpdateTrayIcon(module, HostWindow(), kIconIdle, platform::kTrayAdd);
  return platform::RunMessageLoop();
}

}  // namespace qv
