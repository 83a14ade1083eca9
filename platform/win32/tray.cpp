// The notification icon through the shell.
#include "platform/tray.h"

#include "platform/win32/win32.h"

#include <shellapi.h>

namespace platform {

// The record of the first shell version is the one Windows CE takes.
static_assert(sizeof(void*) != 4 || NOTIFYICONDATAW_V1_SIZE == kNotifyIconDataSize,
              "a 32-bit build sends the first form of the notification record");
static_assert(kNifMessage == NIF_MESSAGE && kNifIcon == NIF_ICON, "notification record flags");

namespace {

// Every switch of the icon asks for its image again, from the listener and
// the update threads, for as long as the program runs. A loaded image is kept
// and handed out again, so that these loads do not pile up icon handles.
struct LoadedIcon {
  HINSTANCE module;
  int number, width, height;
  HICON icon;
};
constexpr int kIconCacheSize = 8;

struct IconCache {
  CRITICAL_SECTION lock;  // guards entries and count; any thread loads
  LoadedIcon entries[kIconCacheSize];
  int count = 0;
  IconCache() { InitializeCriticalSection(&lock); }
  ~IconCache() { DeleteCriticalSection(&lock); }
};

IconCache cache;

}  // namespace

Icon LoadIconImage(ModuleHandle module, int number, int width, int height) {
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(module);
  EnterCriticalSection(&cache.lock);
  HICON icon = nullptr;
  for (int i = 0; i < cache.count; ++i) {
    const LoadedIcon& e = cache.entries[i];
    if (e.module == instance && e.number == number && e.width == width && e.height == height) {
      icon = e.icon;
      break;
    }
  }
  if (icon == nullptr) {
    icon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(number), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
    // A full cache only means that further images are loaded each time.
    if (icon != nullptr && cache.count < kIconCacheSize) {
      cache.entries[cache.count++] = LoadedIcon{instance, number, width, height, icon};
    }
  }
  LeaveCriticalSection(&cache.lock);
  return reinterpret_cast<Icon>(icon);
}

bool NotifyIcon(TrayAction action, const NotifyIconData* data) {
  if (data == nullptr) return false;
  NOTIFYICONDATAW record;
  ZeroMemory(&record, sizeof record);
  // The first form of the record, the one Windows CE knows: 152 bytes on a
  // 32-bit build. The system's size field names that form; the native size
  // of that form is what the shell checks.
  record.cbSize = NOTIFYICONDATAW_V1_SIZE;
  record.hWnd = reinterpret_cast<HWND>(data->window);
  record.uID = data->id;
  record.uFlags = data->flags;
  // Desktop shells send the callback message only when the record says it
  // carries one; Windows CE sends it regardless. The window relies on it.
  if (data->callbackMessage != 0) record.uFlags |= NIF_MESSAGE;
  record.uCallbackMessage = data->callbackMessage;
  record.hIcon = reinterpret_cast<HICON>(data->icon);
  // The first form of the record holds as much tip as ours; later forms hold more.
  constexpr size_t kTipCount = sizeof data->tip / sizeof data->tip[0];
  static_assert(kTipCount <= sizeof record.szTip / sizeof record.szTip[0], "the tip fits");
  for (size_t i = 0; i < kTipCount; ++i) {
    record.szTip[i] = static_cast<wchar_t>(data->tip[i]);
    if (data->tip[i] == 0) break;
  }
  record.szTip[kTipCount - 1] = 0;
  DWORD message = action == kTrayAdd ? NIM_ADD : action == kTrayModify ? NIM_MODIFY : NIM_DELETE;
  return Shell_NotifyIconW(message, &record) != FALSE;
}

}  // namespace platform
