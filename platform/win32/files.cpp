// The web root on Windows: the `web` folder beside the executable. Nothing
// that is a link of any kind (a reparse point) is followed, and names that
// Windows treats specially (devices, trailing dots and blanks) are refused,
// so that every path served is a plain file inside the folder.
#include "platform/files.h"

#include "platform/win32/win32.h"

#include <new>
#include <string>

namespace platform {

struct WebFileObject {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

std::wstring WebRoot() {
  wchar_t module[MAX_PATH + 1];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring path(module, length);
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  return path.substr(0, slash) + L"\\web";
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices in any folder and with
// any extension.
bool IsDeviceName(const std::wstring& segment) {
  std::wstring base = segment.substr(0, segment.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = Upper(c);
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL") return true;
  if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
      base[3] >= L'1' && base[3] <= L'9') {
    return true;
  }
  return false;
}

// Windows drops trailing dots and blanks from a name, so such a segment would
// name another file than it says.
bool IsPlainSegment(const std::wstring& segment) {
  if (segment.empty() || segment.back() == L'.' || segment.back() == L' ') return false;
  if (segment.find_first_of(L"<>\"|?*") != std::wstring::npos) return false;
  for (wchar_t c : segment) {
    if (c < 32) return false;
  }
  return !IsDeviceName(segment);
}

}  // namespace

WebFile OpenWebFile(const std::string& relativePath, uint64_t* size) {
  std::wstring root = WebRoot();
  std::wstring relative = FromUtf8(relativePath);
  if (root.empty() || relative.empty()) return nullptr;
  DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;

  std::wstring path = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find(L'/', start);
    std::wstring segment = relative.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
    if (!IsPlainSegment(segment)) return nullptr;
    path += L"\\" + segment;
    attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return nullptr;
    }
    bool last = slash == std::wstring::npos;
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (last != !directory) return nullptr;
    if (last) break;
    start = slash + 1;
  }

  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  DWORD high = 0;
  DWORD low = GetFileSize(handle, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    CloseHandle(handle);
    return nullptr;
  }
  WebFileObject* file = new (std::nothrow) WebFileObject;
  if (file == nullptr) {
    CloseHandle(handle);
    return nullptr;
  }
  file->handle = handle;
  *size = (static_cast<uint64_t>(high) << 32) | low;
  return file;
}

int ReadWebFile(WebFile file, void* buffer, int size) {
  if (file == nullptr || size < 0) return -1;
  DWORD got = 0;
  if (!ReadFile(file->handle, buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
  return static_cast<int>(got);
}

void CloseWebFile(WebFile file) {
  if (file == nullptr) return;
  CloseHandle(file->handle);
  delete file;
}

}  // namespace platform
