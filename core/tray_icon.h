#pragma once
#include "platform/tray.h"
#include "platform/ui.h"

namespace qv {

constexpr int kIconApplication = 111;
constexpr int kIconIdle = 112;
constexpr int kIconConnected = 113;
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

}  // namespace qv
