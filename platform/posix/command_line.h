#pragma once
// The POSIX build's command line.
#include <string>
#include <vector>

namespace platform {
namespace posix {

struct CommandLine {
  std::string storeDirectory;  // empty: the default location
  int screenWidth = 640;
  int screenHeight = 480;
  std::string screenImage;
  std::string tracePath;
  std::string inputLogPath;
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
