#pragma once
// The modeless settings dialog (resource 117), opened from the notification
// icon. It lives on the window thread only.
#include <cstdint>

#include "platform/ui.h"

namespace qv {

constexpr int kSettingsDialogResource = 117;

// Controls of dialog 117.
constexpr int kControlEncoding = 5003;  // drop-down list "Hextile", "Raw"
constexpr int kControlSecurity = 5004;  // drop-down list "None", "Pwd"
constexpr int kControlPassword = 5007;  // edit, masked
constexpr int kControlName = 5008;      // edit
constexpr int kControlFreq = 5009;      // edit, milliseconds
constexpr int kControlDisplay = 5010;   // edit, display number
constexpr int kButtonOk = 2;
constexpr int kButtonSave = 1000;
constexpr int kButtonShutdown = 3;

// Opens the dialog when it is not open yet, filled from the current Settings.
void OpenSettingsDialog();

// The dialog while it is open (nullptr otherwise), and whether it is open.
platform::Window SettingsDialog();
bool SettingsDialogOpen();

// Fills the six controls of the open dialog from the current Settings.
void FillSettingsDialog();

// Returns 1 for a handled message and 0 otherwise.
intptr_t SettingsDialogProc(platform::Window dialog, uint32_t message, uintptr_t wParam,
                            intptr_t lParam);

}  // namespace qv
