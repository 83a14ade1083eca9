// The Windows entry point. The program takes no command line and ignores the
// show command: the main window is never shown.
#include "platform/win32/win32.h"
#include "shell/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  platform::win32::SetModuleInstance(instance);
  return qv::RunProgram();
}
