#pragma once
// The files that the browser listener serves: one folder, the web root, and
// nothing outside it. Where the root is belongs to the platform (a command-line
// option on POSIX, the `web` folder beside the executable on Windows).
#include <cstdint>
#include <string>

namespace platform {

struct WebFileObject;
using WebFile = WebFileObject*;

// Opens root/relativePath for reading. relativePath is '/'-separated UTF-8
// whose segments the caller has checked: none empty, ".", "..", or holding a
// zero byte, '\\' or ':'. nullptr unless there is a root and the path names a
// regular file whose real place, with every link on the way followed, lies
// inside it. *size is the file's size.
WebFile OpenWebFile(const std::string& relativePath, uint64_t* size);
// One read: the bytes read, 0 at the end of the file, -1 on an error.
int ReadWebFile(WebFile file, void* buffer, int size);
void CloseWebFile(WebFile file);

}  // namespace platform
