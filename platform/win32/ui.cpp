// Windows, the message loop, the settings dialog and message boxes over the
// Win32 API. The system's procedures have a calling convention of their own
// (and this project's handle types), so every window class and every dialog
// reaches its procedure through a thunk of ours.
#include "platform/ui.h"

#include "platform/win32/win32.h"

namespace platform {

namespace win32 {

namespace {
HINSTANCE moduleInstance = nullptr;
}

void SetModuleInstance(HINSTANCE instance) { moduleInstance = instance; }

HINSTANCE ModuleInstance() {
  return moduleInstance != nullptr ? moduleInstance : GetModuleHandleW(nullptr);
}

}  // namespace win32

// The platform's names for these numbers are ours; the values are the system's.
static_assert(kWmCreate == WM_CREATE && kWmDestroy == WM_DESTROY && kWmActivate == WM_ACTIVATE &&
                  kWmClose == WM_CLOSE && kWmInitDialog == WM_INITDIALOG &&
                  kWmCommand == WM_COMMAND,
              "window messages");
static_assert(kCsVRedraw == CS_VREDRAW && kCsHRedraw == CS_HREDRAW, "window class styles");
static_assert(kWsCaption == WS_CAPTION && kWsSysMenu == WS_SYSMENU, "window styles");
static_assert(kSwHide == SW_HIDE && kSwShow == SW_SHOW, "show commands");

namespace {

HWND Native(Window window) { return reinterpret_cast<HWND>(window); }
Window Ours(HWND window) { return reinterpret_cast<Window>(window); }

// One slot per registered window class. Classes are registered on the
// window thread before any window exists, so the slots need no lock; the
// program registers one.
constexpr int kClassSlots = 4;
WindowProc classProcs[kClassSlots] = {};
int classSlotsUsed = 0;

template <int Slot>
LRESULT CALLBACK ClassThunk(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowProc proc = classProcs[Slot];
  if (proc == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return proc(Ours(window), message, wParam, lParam);
}

WNDPROC ClassThunkFor(int slot) {
  static const WNDPROC thunks[kClassSlots] = {ClassThunk<0>, ClassThunk<1>, ClassThunk<2>,
                                              ClassThunk<3>};
  return thunks[slot];
}

// A dialog carries its system procedure in its user data, put there as the
// dialog initialises. Messages that come before that (the font) go unhandled,
// which is what the system's procedure would answer to them too.
INT_PTR CALLBACK DialogThunk(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    WindowProc proc = reinterpret_cast<WindowProc>(lParam);
    // The system created the dialog with the initial parameter 0; the
    // parameter that carried the procedure is ours.
    return proc != nullptr ? proc(Ours(dialog), message, wParam, 0) : TRUE;
  }
  WindowProc proc = reinterpret_cast<WindowProc>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (proc == nullptr) return FALSE;
  return proc(Ours(dialog), message, wParam, lParam);
}

}  // namespace

void ShowMessageBox(const WString& text, const WString& caption) {
  MessageBoxW(nullptr, win32::Wide(text), win32::Wide(caption), MB_OK);
}

ModuleHandle CurrentModule() { return reinterpret_cast<ModuleHandle>(win32::ModuleInstance()); }

bool FindTopLevelWindow(const WString& className, const WString& title) {
  return FindWindowW(win32::Wide(className), win32::Wide(title)) != nullptr;
}

bool RegisterWindowClass(ModuleHandle module, const WString& className, WindowProc proc,
                         int iconResource, uint32_t classStyle) {
  if (proc == nullptr || classSlotsUsed >= kClassSlots) return false;
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(module);
  int slot = classSlotsUsed;
  classProcs[slot] = proc;
  WNDCLASSW windowClass;
  ZeroMemory(&windowClass, sizeof windowClass);
  windowClass.style = classStyle;
  windowClass.lpfnWndProc = ClassThunkFor(slot);
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(iconResource));
  windowClass.hCursor = nullptr;
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = win32::Wide(className);
  if (RegisterClassW(&windowClass) == 0) {
    classProcs[slot] = nullptr;
    return false;
  }
  ++classSlotsUsed;
  return true;
}

Window CreateTopLevelWindow(ModuleHandle module, const WString& className, const WString& title,
                            uint32_t style) {
  HWND window = CreateWindowExW(0, win32::Wide(className), win32::Wide(title), style, 0, 0, 0, 0,
                                nullptr, nullptr, reinterpret_cast<HINSTANCE>(module), nullptr);
  return Ours(window);
}

intptr_t DefaultWindowProc(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return DefWindowProcW(Native(window), message, wParam, lParam);
}

int RunMessageLoop() {
  MSG message;
  for (;;) {
    BOOL r = GetMessageW(&message, nullptr, 0, 0);
    if (r == 0) return static_cast<int>(message.wParam);
    // -1: the queue itself failed; nothing more will come, so end as a quit would.
    if (r == -1) return 0;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void PostQuit(int code) { PostQuitMessage(code); }

bool PostWindowMessage(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return PostMessageW(Native(window), message, wParam, lParam) != FALSE;
}

Window CreateDialogFromResource(ModuleHandle module, int resourceId, WindowProc proc) {
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(module);
  // RT_DIALOG is a number in a pointer, the same in either character width.
  HRSRC found =
      FindResourceW(instance, MAKEINTRESOURCEW(resourceId), reinterpret_cast<LPCWSTR>(RT_DIALOG));
  if (found == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(instance, found);
  if (loaded == nullptr) return nullptr;
  const DLGTEMPLATE* dialogTemplate = static_cast<const DLGTEMPLATE*>(LockResource(loaded));
  if (dialogTemplate == nullptr) return nullptr;
  HWND dialog = CreateDialogIndirectParamW(instance, dialogTemplate, nullptr, DialogThunk,
                                           reinterpret_cast<LPARAM>(proc));
  return Ours(dialog);
}

bool SetControlText(Window dialog, int controlId, const WString& text) {
  return SetDlgItemTextW(Native(dialog), controlId, win32::Wide(text)) != FALSE;
}

int GetControlText(Window dialog, int controlId, WChar* buffer, int maxCount) {
  if (buffer == nullptr || maxCount <= 0) return 0;
  UINT n = GetDlgItemTextW(Native(dialog), controlId, reinterpret_cast<wchar_t*>(buffer), maxCount);
  if (n >= static_cast<UINT>(maxCount)) n = static_cast<UINT>(maxCount - 1);
  buffer[n] = 0;
  return static_cast<int>(n);
}

int ComboAddString(Window dialog, int controlId, const WString& text) {
  LRESULT r = SendDlgItemMessageW(Native(dialog), controlId, CB_ADDSTRING, 0,
                                  reinterpret_cast<LPARAM>(win32::Wide(text)));
  return static_cast<int>(r);
}

void ComboSetSelection(Window dialog, int controlId, int index) {
  SendDlgItemMessageW(Native(dialog), controlId, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int ComboGetSelection(Window dialog, int controlId) {
  LRESULT r = SendDlgItemMessageW(Native(dialog), controlId, CB_GETCURSEL, 0, 0);
  return r == CB_ERR ? -1 : static_cast<int>(r);
}

void ShowWindow(Window window, int showCommand) { ::ShowWindow(Native(window), showCommand); }

void UpdateWindow(Window window) { ::UpdateWindow(Native(window)); }

void BringToForeground(Window window) { SetForegroundWindow(Native(window)); }

void EndDialog(Window dialog, intptr_t result) {
  ::EndDialog(Native(dialog), result);
  // Ending a modeless dialog only hides it, and every dialog made here is
  // modeless: destroy it, and its controls with it.
  DestroyWindow(Native(dialog));
}

}  // namespace platform
