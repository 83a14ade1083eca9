// Drives a running server from outside, the way another program on the
// device would: finds its window by class and title, posts it messages, and
// works the settings dialog's controls. Commands run in the order given:
//
//   wait-window MS          until the window "Quorvalex" exists
//   wait-no-window MS       until it is gone
//   post MESSAGE            PostMessage to the window (decimal number)
//   wait-dialog MS          until the settings dialog is shown
//   wait-no-dialog MS       until no settings dialog is shown
//   set ID TEXT             a control's text
//   get ID                  prints "ID=TEXT"
//   select ID INDEX         a drop-down list's selection
//   selection ID            prints "ID=INDEX"
//   count ID                prints "ID=COUNT" (entries of a drop-down list)
//   press ID                the button's command, as a click sends it
//   cursor                  prints "cursor X Y", the pointer position
//                           as the system's input knows it
//   windows                 prints "windows N": the top-level windows of the
//                           window's process, hidden ones included
//   regdump                 prints each value of HKLM\Software\Quorvalex as
//                           "NAME TYPE HEXBYTES"
//
// Exit code 0 when every command succeeded; otherwise 1 and a reason on
// standard error.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <string>
#include <vector>

#include "resources/resource.h"

namespace {

// The display field: only our dialog has it.
constexpr int kDialogControl = IDC_DISPLAY;
constexpr UINT kSendTimeoutMs = 10000;

HWND MainWindow() { return FindWindowW(L"Quorvalex", L"Quorvalex"); }

struct ProcessWindows {
  DWORD process;
  std::vector<HWND> windows;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM p) {
  ProcessWindows* search = reinterpret_cast<ProcessWindows*>(p);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == search->process) search->windows.push_back(window);
  return TRUE;
}

// Every top-level window of the main window's process, shown or hidden (a
// dialog that was hidden but never destroyed is among them). False when
// there is no main window.
bool ServerWindows(std::vector<HWND>* windows) {
  HWND main = MainWindow();
  if (main == nullptr) return false;
  ProcessWindows search{0, {}};
  GetWindowThreadProcessId(main, &search.process);
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
  *windows = search.windows;
  return true;
}

// The settings dialog while it is shown, or nullptr.
HWND SettingsDialog() {
  std::vector<HWND> windows;
  if (!ServerWindows(&windows)) return nullptr;
  for (HWND window : windows) {
    wchar_t className[64];
    const int classLength = sizeof className / sizeof className[0];
    if (IsWindowVisible(window) && GetClassNameW(window, className, classLength) != 0 &&
        wcscmp(className, L"#32770") == 0 && GetDlgItem(window, kDialogControl) != nullptr) {
      return window;
    }
  }
  return nullptr;
}

template <typename Predicate>
bool WaitFor(int ms, Predicate predicate) {
  for (int waited = 0;; waited += 50) {
    if (predicate()) return true;
    if (waited >= ms) return false;
    Sleep(50);
  }
}

int Fail(const wchar_t* what, const wchar_t* detail) {
  fwprintf(stderr, L"qvctl: %ls %ls\n", what, detail ? detail : L"");
  return 1;
}

bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD_PTR* result) {
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendTimeoutMs, &r)) {
    return false;
  }
  if (result) *result = r;
  return true;
}

void RegDump() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvalex", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    wprintf(L"no key\n");
    return;
  }
  for (DWORD i = 0; i < 64; ++i) {
    wchar_t name[256];
    DWORD nameLength = 256;
    BYTE data[4096];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    wprintf(L"%ls %lu ", name, static_cast<unsigned long>(type));
    for (DWORD b = 0; b < dataSize; ++b) wprintf(L"%02x", data[b]);
    wprintf(L"\n");
  }
  RegCloseKey(key);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring command = argv[i];
    auto next = [&](const wchar_t* what) -> const wchar_t* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (command == L"wait-window" || command == L"wait-no-window") {
      const wchar_t* ms = next(L"ms");
      if (!ms) return Fail(L"missing time for", command.c_str());
      bool present = command == L"wait-window";
      if (!WaitFor(_wtoi(ms), [&] { return (MainWindow() != nullptr) == present; })) {
        return Fail(L"timed out:", command.c_str());
      }
    } else if (command == L"post") {
      const wchar_t* message = next(L"message");
      if (!message) return Fail(L"missing message", nullptr);
      HWND main = MainWindow();
      if (main == nullptr) return Fail(L"no window", nullptr);
      if (!PostMessageW(main, static_cast<UINT>(_wtoi(message)), 0, 0)) return Fail(L"post failed", message);
    } else if (command == L"wait-dialog" || command == L"wait-no-dialog") {
      const wchar_t* ms = next(L"ms");
      if (!ms) return Fail(L"missing time for", command.c_str());
      bool present = command == L"wait-dialog";
      if (!WaitFor(_wtoi(ms), [&] { return (SettingsDialog() != nullptr) == present; })) {
        return Fail(L"timed out:", command.c_str());
      }
    } else if (command == L"set" || command == L"get" || command == L"select" ||
               command == L"selection" || command == L"count" || command == L"press") {
      const wchar_t* id = next(L"id");
      if (!id) return Fail(L"missing control id for", command.c_str());
      HWND dialog = SettingsDialog();
      if (dialog == nullptr) return Fail(L"no dialog for", command.c_str());
      int controlId = _wtoi(id);
      HWND control = GetDlgItem(dialog, controlId);
      if (control == nullptr) return Fail(L"no control", id);
      DWORD_PTR result = 0;
      if (command == L"set") {
        const wchar_t* text = next(L"text");
        if (!text) return Fail(L"missing text", nullptr);
        if (!Send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), &result)) {
          return Fail(L"set failed", id);
        }
      } else if (command == L"get") {
        wchar_t text[256] = {0};
        if (!Send(control, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), &result)) {
          return Fail(L"get failed", id);
        }
        wprintf(L"%d=%ls\n", controlId, text);
      } else if (command == L"select") {
        const wchar_t* index = next(L"index");
        if (!index) return Fail(L"missing index", nullptr);
        if (!Send(control, CB_SETCURSEL, static_cast<WPARAM>(_wtoi(index)), 0, &result)) {
          return Fail(L"select failed", id);
        }
      } else if (command == L"selection" || command == L"count") {
        UINT message = command == L"count" ? CB_GETCOUNT : CB_GETCURSEL;
        if (!Send(control, message, 0, 0, &result)) return Fail(L"query failed", id);
        wprintf(L"%d=%d\n", controlId, static_cast<int>(static_cast<LRESULT>(result)));
      } else {
        if (!Send(dialog, WM_COMMAND, MAKEWPARAM(controlId, BN_CLICKED),
                  reinterpret_cast<LPARAM>(control), &result)) {
          return Fail(L"press failed", id);
        }
      }
    } else if (command == L"cursor") {
      POINT p;
      if (!GetCursorPos(&p)) return Fail(L"no cursor position", nullptr);
      wprintf(L"cursor %ld %ld\n", static_cast<long>(p.x), static_cast<long>(p.y));
    } else if (command == L"windows") {
      std::vector<HWND> windows;
      if (!ServerWindows(&windows)) return Fail(L"no window", nullptr);
      wprintf(L"windows %d\n", static_cast<int>(windows.size()));
    } else if (command == L"regdump") {
      RegDump();
    } else {
      return Fail(L"unknown command", command.c_str());
    }
    fflush(stdout);
  }
  return 0;
}
