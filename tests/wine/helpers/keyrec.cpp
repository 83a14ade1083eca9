// A window that takes the keyboard focus and writes every key, character and
// button message it receives to a file, one line each, as it arrives:
//   keydown VK / keyup VK / syskeydown VK / syskeyup VK   (hex)
//   char CODE                                           (hex)
//   lbuttondown X Y / lbuttonup X Y / rbuttondown X Y / rbuttonup X Y
// It places itself at 100,100, 300 x 200 pixels, writes "ready" once shown
// and focused, and ends on WM_CLOSE or after two minutes.
#include <windows.h>

#include <cstdio>

namespace {

FILE* out = nullptr;
constexpr UINT_PTR kLifeTimer = 1;
constexpr UINT kLifeMs = 120000;

void Line(const char* format, unsigned a, int x = -1, int y = -1) {
  if (out == nullptr) return;
  if (x >= 0) {
    fprintf(out, format, a, x, y);
  } else {
    fprintf(out, format, a);
  }
  fflush(out);
}

LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  int x = static_cast<short>(LOWORD(lParam));
  int y = static_cast<short>(HIWORD(lParam));
  switch (message) {
    case WM_KEYDOWN: Line("keydown %02x\n", static_cast<unsigned>(wParam)); return 0;
    case WM_KEYUP: Line("keyup %02x\n", static_cast<unsigned>(wParam)); return 0;
    case WM_SYSKEYDOWN: Line("syskeydown %02x\n", static_cast<unsigned>(wParam)); return 0;
    case WM_SYSKEYUP: Line("syskeyup %02x\n", static_cast<unsigned>(wParam)); return 0;
    case WM_CHAR: Line("char %04x\n", static_cast<unsigned>(wParam)); return 0;
    case WM_LBUTTONDOWN: Line("lbuttondown %u %d %d\n", 0, x, y); return 0;
    case WM_LBUTTONUP: Line("lbuttonup %u %d %d\n", 0, x, y); return 0;
    case WM_RBUTTONDOWN: Line("rbuttondown %u %d %d\n", 0, x, y); return 0;
    case WM_RBUTTONUP: Line("rbuttonup %u %d %d\n", 0, x, y); return 0;
    case WM_TIMER:
      if (wParam == kLifeTimer) DestroyWindow(window);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT r;
      GetClientRect(window, &r);
      HBRUSH brush = CreateSolidBrush(RGB(255, 128, 0));
      FillRect(dc, &r, brush);
      DeleteObject(brush);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
  out = _wfopen(commandLine, L"wb");
  if (out == nullptr) return 2;
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = Proc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"QvKeyRecorder";
  // IDC_ARROW is a number in a pointer, the same in either character width.
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (!RegisterClassW(&windowClass)) return 3;
  HWND window = CreateWindowExW(WS_EX_TOPMOST, L"QvKeyRecorder", L"Key recorder", WS_POPUP | WS_VISIBLE,
                                100, 100, 300, 200, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 4;
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  SetForegroundWindow(window);
  SetFocus(window);
  SetTimer(window, kLifeTimer, kLifeMs, nullptr);
  fprintf(out, "ready\n");
  fflush(out);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  fclose(out);
  return 0;
}
