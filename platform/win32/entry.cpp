// The Windows entry point. The program takes no command line and ignores the
// show command: the main window is never shown.
#include "platform/win32/win32.h"
#include "shell/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  platform::win32::SetModuleInstance(instance);
  const int code = qv::RunProgram();
  // Connections end with the process, as on the device. Returning would have
  // the C run time destroy the static objects (the trace log's state, the
  // icon cache, the settings) while connection threads still send updates
  // and use them; ExitProcess stops those threads before anything is torn
  // down.
  ExitProcess(static_cast<UINT>(code));
}
