#include "platform/posix/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/decimal.h"

namespace platform {
namespace posix {

const char kUsage[] =
    "Usage: quorvalex [OPTIONS]                run the server in the foreground\n"
    "       quorvalex status|close|shutdown    ask the running server\n"
    "       quorvalex settings [--display N] [--name TEXT] [--freq MS]\n"
    "                          [--security none|pwd] [--encoding hextile|raw] [--password-stdin]\n"
    "                          [--updates push|changed]\n"
    "                          [--http on|off]\n"
    "\n"
    "Options:\n"
    "  --store DIR             settings store (default $XDG_CONFIG_HOME/quorvalex or ~/.config/quorvalex)\n"
    "  --screen virtual[:WxH]  the virtual screen, a live test card (default virtual:640x480)\n"
    "  --screen x11[:DISPLAY]  share a live X display (default: the one in $DISPLAY)\n"
    "  --screen-image FILE     show exactly this binary PPM (P6) picture, and the next one\n"
    "                          of the same size that is renamed over the file\n"
    "  --trace FILE            trace log (default DIR/trace.log; capped at 1 MiB, one old file kept)\n"
    "  --input-log FILE        append one line per injected mouse or key event\n"
    "  --listen ADDR           listen on this IPv4 address (127.0.0.1: only through a tunnel)\n"
    "  --web-root DIR          files for browsers when http is on (default /usr/share/novnc)\n"
    "  --help, --version\n";

namespace {

constexpr int kMaxScreenSide = 8192;

// A side is written in at most five digits.
bool ParseSide(const std::string& text, int* value) {
  uint64_t side = 0;
  if (text.size() > 5 || !ParseUnsigned(text, kMaxScreenSide, &side) || side < 1) return false;
  *value = static_cast<int>(side);
  return true;
}

// x11 alone takes the display from DISPLAY; after "x11:" comes the name as
// X writes it, so x11::1 is display :1 and x11:host:0 is host:0.
bool ParseX11Screen(const std::string& spec, CommandLine* line, std::string* error) {
  std::string name;
  if (spec.size() > 4) {
    name = spec.substr(4);
  } else {
    const char* fromEnvironment = std::getenv("DISPLAY");
    if (fromEnvironment != nullptr) name = fromEnvironment;
    if (name.empty()) {
      *error = "--screen x11: no X display (DISPLAY is not set; name one as x11:NAME, e.g. x11::0)";
      return false;
    }
  }
  line->x11Screen = true;
  line->x11Display = name;
  return true;
}

bool ParseScreen(const std::string& spec, CommandLine* line, std::string* error) {
  const std::string kVirtual = "virtual";
  line->x11Screen = false;
  if (spec == "x11" || spec.compare(0, 4, "x11:") == 0) {
    if (spec == "x11:") {
      *error = "--screen x11: empty display name (expected x11 or x11:NAME, e.g. x11::0)";
      return false;
    }
    return ParseX11Screen(spec, line, error);
  }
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
  *error = "--screen: unknown screen '" + spec + "' (expected virtual[:WIDTHxHEIGHT] or x11[:DISPLAY])";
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
    std::string listenText;
    if (word == "--store") target = &line->storeDirectory;
    else if (word == "--listen") target = &listenText;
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
    if (target == &listenText) {
      in_addr address;
      // inet_pton takes the four dotted decimal parts and nothing else: no
      // host names, no shortened or octal forms that name another address.
      if (inet_pton(AF_INET, value.c_str(), &address) != 1) {
        *error = "--listen: bad IPv4 address '" + value + "' (expected four numbers like 127.0.0.1)";
        return false;
      }
      line->listenGiven = true;
      line->listenAddress = address.s_addr;
    }
  }
  if (line->x11Screen && !line->screenImage.empty()) {
    *error = "--screen-image shows a picture on the virtual screen, not on --screen x11";
    return false;
  }
  return true;
}

}  // namespace posix
}  // namespace platform
