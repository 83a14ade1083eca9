// The trace log: trace.log beside the executable, in UTF-8, capped at 1 MiB.
// When a line would take it past the cap, the file becomes trace.log.1
// (replacing an older one) and a new file starts, so a device that runs the
// server for months never fills its store.
#include "platform/trace.h"

#include <climits>
#include <string>

#include "platform/win32/win32.h"

namespace platform {

namespace {

constexpr DWORD kCapBytes = 1024 * 1024;

// Guards everything below; any thread writes lines.
struct TraceState {
  CRITICAL_SECTION lock;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD size = 0;
  std::wstring path;
  bool pathKnown = false;
  TraceState() { InitializeCriticalSection(&lock); }
  ~TraceState() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteCriticalSection(&lock);
  }
};

TraceState state;

class Guard {
 public:
  Guard() { EnterCriticalSection(&state.lock); }
  ~Guard() { LeaveCriticalSection(&state.lock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

const std::wstring& PathLocked() {
  if (!state.pathKnown) {
    state.pathKnown = true;
    wchar_t module[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      std::wstring full(module, n);
      size_t slash = full.find_last_of(L"\\/");
      state.path = (slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1)) +
                   L"trace.log";
    }
  }
  return state.path;
}

bool OpenLocked() {
  if (state.file != INVALID_HANDLE_VALUE) return true;
  const std::wstring& path = PathLocked();
  if (path.empty()) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD size = GetFileSize(file, nullptr);
  if (size == INVALID_FILE_SIZE) size = 0;
  SetFilePointer(file, 0, nullptr, FILE_END);
  state.file = file;
  state.size = size;
  return true;
}

void RotateLocked() {
  CloseHandle(state.file);
  state.file = INVALID_HANDLE_VALUE;
  std::wstring old = state.path + L".1";
  DeleteFileW(old.c_str());
  MoveFileW(state.path.c_str(), old.c_str());
  OpenLocked();
}

std::string ToUtf8(const WString& line) {
  if (line.empty() || line.size() > static_cast<size_t>(INT_MAX)) return std::string();
  const wchar_t* source = reinterpret_cast<const wchar_t*>(line.data());
  int length = static_cast<int>(line.size());
  int needed = WideCharToMultiByte(CP_UTF8, 0, source, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string bytes(static_cast<size_t>(needed), '\0');
  int written = WideCharToMultiByte(CP_UTF8, 0, source, length, &bytes[0], needed, nullptr, nullptr);
  bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return bytes;
}

}  // namespace

void TraceWrite(const WString& line) {
  std::string bytes = ToUtf8(line);
  if (bytes.empty() || bytes.size() > kCapBytes) return;
  DWORD count = static_cast<DWORD>(bytes.size());
  Guard guard;
  if (!OpenLocked()) return;
  if (state.size > 0 && state.size + count > kCapBytes) RotateLocked();
  if (state.file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // Unbuffered: each line is in the file as soon as it is written, for a
  // person or a test reading it while the server runs.
  if (WriteFile(state.file, bytes.data(), count, &written, nullptr)) state.size += written;
}

void TraceClose() {
  Guard guard;
  if (state.file != INVALID_HANDLE_VALUE) FlushFileBuffers(state.file);
}

}  // namespace platform
