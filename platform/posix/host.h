#pragma once
// POSIX-only set-up of the platform layer from the command line, and the few
// things the virtual devices tell each other and the control server. System
// code never includes this.
#include <cstdint>
#include <string>

namespace platform {
namespace posix {

// Where the registry-equivalent store lives (DIR/registry, DIR/machine.key).
void SetStoreDirectory(const std::string& directory);
const std::string& StoreDirectory();

// Where trace lines go; empty: DIR/trace.log in the store directory.
void SetTracePath(const std::string& path);

// The virtual screen: a live test card of width x height, or exactly the
// picture of a binary PPM file when ppmPath is not empty (and then of the
// file as it is replaced, see PictureFile). False with a one-line reason when
// the file is missing or malformed.
bool ConfigureVirtualScreen(int width, int height, const std::string& ppmPath, std::string* error);

// Appends one line per injected input event to this file (empty: no log).
bool SetInputLogPath(const std::string& path, std::string* error);

// What the live test card shows of injected input.
void NotePointerPosition(int32_t absoluteX, int32_t absoluteY, uint32_t flags);
void NoteTypedCharacter(char16_t character);

// The notification icon's image: 112 or 113, or 0 while there is no icon.
int NotificationIconImage();

}  // namespace posix
}  // namespace platform

namespace platform {
namespace posix {

// The directory whose files the browser listener serves (empty: none, and
// every file request is answered 404). False with a one-line reason when it
// is not a directory.
bool SetWebRoot(const std::string& directory, std::string* error);
// Debian's noVNC, /usr/share/novnc, when it is there; else empty.
std::string DefaultWebRoot();

}  // namespace posix
}  // namespace platform
