#pragma once
#include <cstdint>

#include "platform/tray.h"
#include "platform/ui.h"
#include "resources/resource.h"

namespace qv {

constexpr int kIconApplication = IDI_APPLICATION_ICON;
constexpr int kIconIdle = IDI_IDLE;
constexpr int kIconConnected = IDI_CONNECTED;
constexpr uint32_t TRAY_NOTIFY_MESSAGE = 1024;

// The module and hidden main window that own the notification icon. Set once
// at start-up, before any other thread runs; read by any thread afterwards.
void SetHostWindow(platform::ModuleHandle module, platform::Window window);
platform::ModuleHandle HostModule();
platform::Window HostWindow();

// Adds, changes or removes the one notification icon (identifier 1) with image
// `icon`. Shows "Image Loading failed" when the image cannot be loaded. Returns
// whether the platform took the operation. Callable from any thread.
bool UpdateTrayIcon(platform::ModuleHandle module, platform::Window window, int icon,
                    platform::TrayAction action);

// The core's count of live connections, shown on the icon: connected after
// every accept, idle when the last connection has ended. Given to the core at
// start-up (SetConnectionCountListener); any thread.
void ShowConnectionCount(int32_t live, int32_t change);

}  // namespace qv
