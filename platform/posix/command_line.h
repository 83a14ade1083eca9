#pragma once
// The POSIX build's command line.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace posix {

struct CommandLine {
  std::string storeDirectory;  // empty: the default location
  int screenWidth = 640;
  int screenHeight = 480;
  std::string screenImage;
  // --screen x11[:NAME]: the live X display NAME (from DISPLAY when not named).
  bool x11Screen = false;
  std::string x11Display;
  std::string tracePath;
  std::string inputLogPath;
  // --listen: the IPv4 address to bind instead of the host name's first one.
  bool listenGiven = false;
  uint32_t listenAddress = 0;  // network byte order
  // The files the browser listener serves; unset: Debian's noVNC if present.
  std::string webRoot;
  bool help = false;
  bool version = false;
  // A control command (status, close, shutdown, settings) and its arguments.
  std::vector<std::string> command;
};

// False with a one-line reason for an unknown option or a bad value.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error);

// $XDG_CONFIG_HOME/quorvalex, else ~/.config/quorvalex.
std::string DefaultStoreDirectory();

extern const char kUsage[];

}  // namespace posix
}  // namespace platform
