#include "shell/settings_dialog.h"

#include "core/security_types.h"
#include "core/settings.h"
#include "encoding/encoder.h"
#include "shell/tray_icon.h"
#include "shell/config_store.h"
#include "shell/save_configuration.h"

namespace qv {

namespace {

// Touched on the window thread only.
platform::Window settingsDialog = nullptr;
bool settingsDialogOpen = false;

}  // namespace

platform::Window SettingsDialog() { return settingsDialogOpen ? settingsDialog : nullptr; }

bool SettingsDialogOpen() { return settingsDialogOpen; }

void OpenSettingsDialog() {
  if (settingsDialogOpen) return;
  // Set before the attempt: a dialog that could not be made is not tried again.
  settingsDialogOpen = true;
  settingsDialog =
      platform::CreateDialogFromResource(HostModule(), kSettingsDialogResource, SettingsDialogProc);
  if (settingsDialog == nullptr) return;
  FillSettingsDialog();
  platform::ShowWindow(settingsDialog, platform::kSwShow);
  platform::UpdateWindow(settingsDialog);
  platform::BringToForeground(settingsDialog);
}

void FillSettingsDialog() {
  Settings settings = CurrentSettings();
  platform::SetControlText(settingsDialog, kControlDisplay, DecimalText(settings.port));
  platform::SetControlText(settingsDialog, kControlName, platform::NarrowToWide(settings.sName));
  platform::SetControlText(settingsDialog, kControlFreq, DecimalText(settings.uFreq));

  platform::ComboAddString(settingsDialog, kControlEncoding, u"Hextile");
  platform::ComboAddString(settingsDialog, kControlEncoding, u"Raw");
  if (settings.encoding == kEncodingHextile) {
    platform::ComboSetSelection(settingsDialog, kControlEncoding, kEncodingEntryHextile);
  } else if (settings.encoding == kEncodingRaw) {
    platform::ComboSetSelection(settingsDialog, kControlEncoding, kEncodingEntryRaw);
  }

  platform::ComboAddString(settingsDialog, kControlSecurity, u"None");
  platform::ComboAddString(settingsDialog, kControlSecurity, u"Pwd");
  platform::ComboSetSelection(settingsDialog, kControlSecurity,
                              settings.security == static_cast<int32_t>(kSecurityNone)
                                  ? kSecurityEntryNone
                                  : kSecurityEntryPassword);

  platform::SetControlText(settingsDialog, kControlPassword,
                           platform::NarrowToWide(settings.password));
}

intptr_t SettingsDialogProc(platform::Window dialog, uint32_t message, uintptr_t wParam,
                            intptr_t lParam) {
  (void)lParam;
  if (message == platform::kWmInitDialog) return 1;
  if (message != platform::kWmCommand) return 0;
  switch (static_cast<int>(wParam & 0xFFFF)) {
    case kButtonOk:
      platform::ShowWindow(dialog, platform::kSwHide);
      platform::EndDialog(dialog, kButtonOk);
      settingsDialogOpen = false;
      settingsDialog = nullptr;
      break;
    case kButtonSave:
      SaveConfiguration();
      break;
    case kButtonShutdown:
      UpdateTrayIcon(HostModule(), HostWindow(), kIconConnected, platform::kTrayDelete);
      UpdateTrayIcon(HostModule(), HostWindow(), kIconIdle, platform::kTrayDelete);
      platform::PostQuit(0);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace qv
