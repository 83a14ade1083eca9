#pragma once
// The hidden main window: it starts the listener when it is created, takes
// the close-connection request and the notification icon's messages, and
// removes the icon and ends the message loop when it is destroyed.
#include <cstdint>

#include "platform/ui.h"

namespace qv {

// Posted by any program to end the connection accepted last.
constexpr uint32_t CLOSE_CONNECTION_MESSAGE = 1023;

extern const char16_t kMainWindowClass[];  // u"Quorvalex", also the window's title

// Registers the main window's class (MainWindowProc, icon 111).
void RegisterMainWindowClass(platform::ModuleHandle module, const platform::WString& className);

// False when another instance's window exists (it is left alone) or the
// window cannot be created. On true the listener has been started and
// HostWindow() is the new window.
bool CreateMainWindow(platform::ModuleHandle module);

intptr_t MainWindowProc(platform::Window window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam);

}  // namespace qv
