#pragma once
// The modeless settings dialog (resource 117), opened from the notification
// icon. It lives on the window thread only.
#include <cstdint>

#include "platform/ui.h"
#include "resources/resource.h"

namespace qv {

constexpr int kSettingsDialogResource = IDD_SETTINGS;

// Controls of the dialog.
constexpr int kControlEncoding = IDC_ENCODING;  // drop-down list "Hextile", "Raw"
constexpr int kControlSecurity = IDC_SECURITY;  // drop-down list "None", "Pwd"
constexpr int kControlPassword = IDC_PASSWORD;  // edit, masked
constexpr int kControlName = IDC_NAME;          // edit
constexpr int kControlFreq = IDC_FREQ;          // edit, milliseconds
constexpr int kControlDisplay = IDC_DISPLAY;    // edit, display number
constexpr int kButtonOk = IDC_OK;
constexpr int kButtonSave = IDC_SAVE;
constexpr int kButtonShutdown = IDC_SHUTDOWN;

// The drop-down lists' entries, in list order.
constexpr int kEncodingEntryHextile = 0;
constexpr int kEncodingEntryRaw = 1;
constexpr int kSecurityEntryNone = 0;
constexpr int kSecurityEntryPassword = 1;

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
