#include "platform/posix/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace posix {

const char kUsage[] =
    "Usage: quorvalex [OPTIONS]                run the server in the foreground\n"
    "       quorvalex status|close|shutdown    ask the running server\n"
    "       quorvalex settings [--display N] [--name TEXT] [--freq MS]\n"
    "                          [--security none|pwd] [--encoding hextile|raw] [--password-stdin]\n"
    "                          [--http on|off]\n"
    "\n"
    "Options:\n"
    "  --store DIR             settings store (default $XDG_CONFIG_HOME/quorvalex or ~/.config/quorvalex)\n"
    "  --screen virtual[:WxH]  the virtual screen, a live test card (default virtual:640x480)\n"
    "  --screen-image FILE     show exactly this binary PPM (P6) picture\n"
    "  --trace FILE            trace log (default DIR/trace.log; capped at 1 MiB, one old file kept)\n"
    "  --input-log FILE        append one line per injected mouse or key event\n"
    "  --web-root DIR          files for browsers when http is on (default /usr/share/novnc)\n"
    "  --help, --version\n";

namespace {

constexpr int kMaxScreenSide = 8192;

bool ParseSide(const std::string& text, int* value) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < 1 || v > kMaxScreenSide) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseScreen(const std::string& spec, CommandLine* line, std::string* error) {
  const std::string kVirtual = "virtual";
  if (spec == kVirtual) return true;
  if (spec.compare(0, kVirtual.size() + 1, kVirtual + ":") == 0) {
    std::string size = spec.substr(kVirtual.size() + 1);
    size_t x = size.find('x');
    if (x != std::string::npos && ParseSide(size.substr(0, x), &line->screenWidth) &&
        ParseSide(size.substr(x + 1), &line->screenHeight)) {
      return true;
    }
    *error = "--screen: bad size '" + size + "' (expected WIDTHxHEIGHT, each 1 to 8192)";
    return false;
  }
  *error = "--screen: unknown screen '" + spec + "' (expected virtual[:WIDTHxHEIGHT])";
  return false;
}

bool IsCommand(const std::string& word) {
  return word == "status" || word == "close" || word == "shutdown" || word == "settings";
}

}  // namespace

std::string DefaultStoreDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/quorvalex";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/quorvalex";
  return "./quorvalex";
}

bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (!line->command.empty()) {
      // --store belongs to every command; the rest is the command's own.
      if (word == "--store" && i + 1 < argc) {
        line->storeDirectory = argv[++i];
        continue;
      }
      line->command.push_back(word);
      continue;
    }
    if (IsCommand(word)) {
      line->command.push_back(word);
      continue;
    }
    if (word == "--help" || word == "-h") {
      line->help = true;
      continue;
    }
    if (word == "--version") {
      line->version = true;
      continue;
    }
    std::string* target = nullptr;
    if (word == "--store") target = &line->storeDirectory;
    else if (word == "--screen-image") target = &line->screenImage;
    else if (word == "--trace") target = &line->tracePath;
    else if (word == "--input-log") target = &line->inputLogPath;
    else if (word == "--web-root") target = &line->webRoot;
    else if (word != "--screen") {
      *error = "unknown option '" + word + "' (see --help)";
      return false;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      *error = word + " needs a value";
      return false;
    }
    std::string value = argv[++i];
    if (target != nullptr) {
      *target = value;
    } else if (!ParseScreen(value, line, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace posix
}  // namespace platform
