// The command side of the control channel: `quorvalex status | close |
// shutdown | settings ...` turned into requests for the running instance, and
// `settings` run on the store itself, with the same dialog code, when no
// instance runs.
#include "platform/posix/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "shell/tray_icon.h"
#include "platform/posix/decimal.h"
#include "platform/posix/file_io.h"
#include "platform/posix/host.h"
#include "shell/config_store.h"
#include "shell/main_window.h"
#include "shell/optional_values.h"
#include "shell/settings_dialog.h"

namespace platform {
namespace posix {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUsage = 2;
constexpr int kExchangeTimeoutMs = 15000;
constexpr long kMaxReplyBytes = 65536;

// The largest display number whose port (5900 + display) exists.
constexpr long long kMaxDisplay = 65535 - 5900;
// The Freq field keeps 9 characters.
constexpr long long kMaxFreq = 999999999;

int BadUsage(const std::string& message) {
  std::fprintf(stderr, "quorvalex: %s\n", message.c_str());
  return kExitBadUsage;
}

int Failed(const std::string& message) {
  std::fprintf(stderr, "quorvalex: %s\n", message.c_str());
  return kExitFailed;
}

bool HasLineBreakOrZero(const std::string& text) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return true;
  }
  return false;
}

// What `settings` was asked to set; an empty optional field is left alone.
struct SettingsChange {
  bool any = false;
  // The dialog's fields; `updates` is a stored value that the dialog does not show.
  bool dialog = false;
  bool updates = false;
  int32_t updatesValue = 0;
  bool display = false, name = false, freq = false, security = false, encoding = false;
  bool password = false;
  long long displayNumber = 0, freqMs = 0;
  std::string nameText;
  int securityIndex = 0, encodingIndex = 0;
  // Not a field of the dialog: written to the store itself.
  bool http = false;
  int32_t httpValue = 0;
};

// Splits "--option=value" or takes the value from the next argument.
bool OptionValue(const std::vector<std::string>& args, size_t* i, const std::string& option,
                 std::string* value, std::string* error) {
  const std::string& arg = args[*i];
  if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
      arg[option.size()] == '=') {
    *value = arg.substr(option.size() + 1);
    return true;
  }
  if (*i + 1 >= args.size()) {
    *error = option + " needs a value";
    return false;
  }
  ++*i;
  *value = args[*i];
  return true;
}

bool Matches(const std::string& arg, const std::string& option) {
  return arg == option || (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
                           arg[option.size()] == '=');
}

bool ParseSettingsArguments(const std::vector<std::string>& args, SettingsChange* change,
                            std::string* error) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (Matches(arg, "--http")) {
      if (!OptionValue(args, &i, "--http", &value, error)) return false;
      if (value != "on" && value != "off") {
        *error = "--http takes on or off, not '" + value + "'";
        return false;
      }
      change->http = true;
      change->httpValue = value == "on" ? 1 : 0;
      continue;
    }
    if (arg == "--password-stdin") {
      change->password = true;
    } else if (Matches(arg, "--display")) {
      if (!OptionValue(args, &i, "--display", &value, error)) return false;
      if (!ParseSigned(value, 0, kMaxDisplay, &change->displayNumber)) {
        *error = "--display takes a number from 0 to " + std::to_string(kMaxDisplay) + ", not '" +
                 value + "'";
        return false;
      }
      change->display = true;
    } else if (Matches(arg, "--name")) {
      if (!OptionValue(args, &i, "--name", &value, error)) return false;
      if (HasLineBreakOrZero(value)) {
        *error = "--name cannot hold a line break";
        return false;
      }
      change->nameText = value;
      change->name = true;
    } else if (Matches(arg, "--freq")) {
      if (!OptionValue(args, &i, "--freq", &value, error)) return false;
      if (!ParseSigned(value, 0, kMaxFreq, &change->freqMs)) {
        *error = "--freq takes milliseconds from 0 to " + std::to_string(kMaxFreq) + ", not '" +
                 value + "'";
        return false;
      }
      change->freq = true;
    } else if (Matches(arg, "--security")) {
      if (!OptionValue(args, &i, "--security", &value, error)) return false;
      if (value == "none") {
        change->securityIndex = qv::kSecurityEntryNone;
      } else if (value == "pwd") {
        change->securityIndex = qv::kSecurityEntryPassword;
      } else {
        *error = "--security takes none or pwd, not '" + value + "'";
        return false;
      }
      change->security = true;
    } else if (Matches(arg, "--encoding")) {
      if (!OptionValue(args, &i, "--encoding", &value, error)) return false;
      if (value == "hextile") {
        change->encodingIndex = qv::kEncodingEntryHextile;
      } else if (value == "raw") {
        change->encodingIndex = qv::kEncodingEntryRaw;
      } else {
        *error = "--encoding takes hextile or raw, not '" + value + "'";
        return false;
      }
      change->encoding = true;
    } else if (Matches(arg, "--updates")) {
      if (!OptionValue(args, &i, "--updates", &value, error)) return false;
      if (value == "push") {
        change->updatesValue = qv::kUpdatesPush;
      } else if (value == "changed") {
        change->updatesValue = qv::kUpdatesChanged;
      } else {
        *error = "--updates takes push or changed, not '" + value + "'";
        return false;
      }
      change->updates = true;
      change->any = true;
      continue;
    } else {
      *error = "settings: unknown argument '" + arg + "'";
      return false;
    }
    change->any = true;
    change->dialog = true;
  }
  return true;
}

// One line from standard input, without its line break; the password never
// appears on the command line, where other users could see it.
bool ReadPasswordLine(std::string* password, std::string* error) {
  std::string line;
  // Typed at a terminal, it is not shown either.
  termios saved;
  bool terminal = isatty(0) != 0 && tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
  }
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(0, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!got && line.empty()) {
    *error = "--password-stdin: no password on standard input";
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find('\0') != std::string::npos) {
    *error = "--password-stdin: the password cannot hold a zero byte";
    return false;
  }
  *password = line;
  return true;
}

std::string OpenDialogRequest() {
  return "send " + std::to_string(qv::TRAY_NOTIFY_MESSAGE) + "\n";
}

std::string PressRequest(int button) { return "press " + std::to_string(button) + "\n"; }

std::string UpdatesValueRequest(const SettingsChange& change) {
  if (!change.updates) return std::string();
  return "value " + platform::WideToNarrow(qv::kValueUpdates) + " " +
         std::to_string(change.updatesValue) + "\n";
}

// The dialog filled the way a person fills it, then Save and OK; the
// optional value after it.
std::string ChangeRequest(const SettingsChange& change, const std::string& password) {
  if (!change.dialog) return UpdatesValueRequest(change);
  std::string request = OpenDialogRequest();
  if (change.display) {
    request += "text " + std::to_string(qv::kControlDisplay) + " " +
               std::to_string(change.displayNumber) + "\n";
  }
  if (change.name) {
    request += "text " + std::to_string(qv::kControlName) + " " + change.nameText + "\n";
  }
  if (change.freq) {
    request += "text " + std::to_string(qv::kControlFreq) + " " + std::to_string(change.freqMs) +
               "\n";
  }
  if (change.security) {
    request += "select " + std::to_string(qv::kControlSecurity) + " " +
               std::to_string(change.securityIndex) + "\n";
  }
  if (change.encoding) {
    request += "select " + std::to_string(qv::kControlEncoding) + " " +
               std::to_string(change.encodingIndex) + "\n";
  }
  if (change.password) {
    request += "text " + std::to_string(qv::kControlPassword) + " " + password + "\n";
  }
  return request + PressRequest(qv::kButtonSave) + PressRequest(qv::kButtonOk) +
         UpdatesValueRequest(change);
}

std::string ReadRequest() {
  return OpenDialogRequest() + "read\n" + PressRequest(qv::kButtonOk) + "value " +
         platform::WideToNarrow(qv::kValueUpdates) + "\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The reply's boxes go to standard error (unless they were shown here
// already); true when the reply ends in "ok" and no box was shown.
bool CheckReply(const std::string& reply, bool boxesShownHere) {
  std::vector<std::string> lines = Lines(reply);
  bool boxes = false;
  for (const std::string& line : lines) {
    if (!StartsWith(line, "box ")) continue;
    boxes = true;
    if (!boxesShownHere) std::fprintf(stderr, "%s\n", line.c_str() + 4);
  }
  if (lines.empty()) {
    std::fprintf(stderr, "quorvalex: the instance gave no answer\n");
    return false;
  }
  if (StartsWith(lines.back(), "error ")) {
    std::fprintf(stderr, "quorvalex: %s\n", lines.back().c_str() + 6);
    return false;
  }
  if (lines.back() != "ok") {
    std::fprintf(stderr, "quorvalex: the instance's answer broke off\n");
    return false;
  }
  return !boxes;
}

void PrintStatus(const std::string& reply) {
  for (const std::string& line : Lines(reply)) {
    if (StartsWith(line, "icon ")) {
      std::string image = line.substr(5);
      const char* meaning = image == "112"   ? " (idle)"
                            : image == "113" ? " (connected)"
                                             : "";
      std::printf("icon: %s%s\n", image.c_str(), meaning);
    } else if (StartsWith(line, "connections ")) {
      std::printf("connections: %s\n", line.c_str() + 12);
    } else if (StartsWith(line, "port ")) {
      std::printf("port: %s\n", line.c_str() + 5);
    }
  }
}

std::string ListName(int controlId, const std::string& index) {
  auto is = [&index](int entry) { return index == std::to_string(entry); };
  if (controlId == qv::kControlEncoding) {
    if (is(qv::kEncodingEntryHextile)) return "hextile";
    if (is(qv::kEncodingEntryRaw)) return "raw";
  } else {
    if (is(qv::kSecurityEntryNone)) return "none";
    if (is(qv::kSecurityEntryPassword)) return "pwd";
  }
  return "(no selection)";
}

// Any stored number but the one of changed regions runs the device's scheme.
std::string UpdatesName(const std::string& stored) {
  long long number = 0;
  if (!ParseSigned(stored, INT32_MIN, INT32_MAX, &number)) return "(unreadable)";
  if (number == qv::kUpdatesChanged) return "changed";
  if (number == qv::kUpdatesPush) return "push";
  return "push (stored " + stored + ")";
}

void PrintSettings(const std::string& reply) {
  std::string display, name, freq, encoding = "(no selection)", security = "(no selection)";
  std::string password, updates = "push";
  const std::string updatesLine = "value " + platform::WideToNarrow(qv::kValueUpdates) + " ";
  for (const std::string& line : Lines(reply)) {
    if (StartsWith(line, updatesLine)) {
      updates = UpdatesName(line.substr(updatesLine.size()));
      continue;
    }
    std::string kind, rest;
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    kind = line.substr(0, blank);
    rest = line.substr(blank + 1);
    size_t blank2 = rest.find(' ');
    std::string idText = rest.substr(0, blank2);
    std::string value = blank2 == std::string::npos ? std::string() : rest.substr(blank2 + 1);
    long long number = 0;
    if (!ParseSigned(idText, 0, 0xFFFF, &number)) continue;
    const int id = static_cast<int>(number);
    if (kind == "text" && id == qv::kControlDisplay) display = value;
    if (kind == "text" && id == qv::kControlName) name = value;
    if (kind == "text" && id == qv::kControlFreq) freq = value;
    if (kind == "list" && id == qv::kControlEncoding) encoding = ListName(id, value);
    if (kind == "list" && id == qv::kControlSecurity) security = ListName(id, value);
    if (kind == "masked" && id == qv::kControlPassword) {
      password = value == "set" ? "(set)" : "(empty)";
    }
  }
  std::printf(
      "display: %s\nname: %s\nfreq: %s\nencoding: %s\nsecurity: %s\npassword: %s\nupdates: %s\n",
      display.c_str(), name.c_str(), freq.c_str(), encoding.c_str(), security.c_str(),
      password.c_str(), updates.c_str());
  // A store without the value prints what it always printed.
  int32_t http = 0;
  if (qv::LoadOptionalNumber(qv::kValueHttp, &http)) std::printf("http: %s\n", http == 1 ? "on" : "off");
}

// The http value goes to the store directly, whether a server runs or not:
// a server reads it when it starts, as it reads the display number.
int SaveHttp(int32_t value) {
  if (!qv::SaveNumberValue(qv::kValueHttp, value)) {
    return Failed("could not store the http setting in " + StoreDirectory());
  }
  std::printf("http: %s (from the next start of the server)\n", value == 1 ? "on" : "off");
  return kExitDone;
}

// `settings` with no instance: the same dialog code, run here on the store.
std::string RunOnStore(const std::string& request) {
  qv::ReplaceSettings(qv::LoadSettings());
  qv::SetHostWindow(CurrentModule(), nullptr);
  return ExecuteControlRequest(request, nullptr, qv::MainWindowProc);
}

int Exchange(const std::string& request, std::string* reply) {
  int fd = ConnectToInstance(StoreDirectory());
  if (fd < 0) {
    return Failed("no instance is running on the store " + StoreDirectory());
  }
  ExchangeControlRequest(fd, request, kExchangeTimeoutMs, reply);
  return kExitDone;
}

int RunSettings(const std::vector<std::string>& args) {
  SettingsChange change;
  std::string error;
  if (!ParseSettingsArguments(args, &change, &error)) return BadUsage(error);
  std::string password;
  if (change.password && !ReadPasswordLine(&password, &error)) return BadUsage(error);
  if (change.http) {
    int code = SaveHttp(change.httpValue);
    if (code != kExitDone || !change.any) return code;
  }
  std::string request = change.any ? ChangeRequest(change, password) : ReadRequest();

  std::string reply;
  bool here = false;
  int fd = ConnectToInstance(StoreDirectory());
  if (fd >= 0) {
    ExchangeControlRequest(fd, request, kExchangeTimeoutMs, &reply);
  } else {
    reply = RunOnStore(request);
    here = true;
  }
  bool ok = CheckReply(reply, here);
  if (ok && !change.any) PrintSettings(reply);
  return ok ? kExitDone : kExitFailed;
}

}  // namespace

bool ExchangeControlRequest(int fd, const std::string& request, int timeoutMs,
                            std::string* reply) {
  reply->clear();
  bool complete = false;
  const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
  if (!WriteAll(fd, request.data(), request.size(), Descriptor::kSocket)) {
    close(fd);
    return false;
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    const int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[1024];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    reply->append(buffer, static_cast<size_t>(n));
    if (static_cast<long>(reply->size()) > kMaxReplyBytes) break;
  }
  close(fd);
  return complete;
}

int RunControlCommand(const std::vector<std::string>& args) {
  if (args.empty()) return BadUsage("no command given");
  const std::string& command = args[0];
  if (command == "settings") return RunSettings(args);
  std::string request;
  if (command == "status") {
    request = "status\n";
  } else if (command == "close") {
    request = "post " + std::to_string(qv::CLOSE_CONNECTION_MESSAGE) + "\n";
  } else if (command == "shutdown") {
    request = OpenDialogRequest() + PressRequest(qv::kButtonShutdown);
  } else {
    return BadUsage("unknown command '" + command + "' (status, close, shutdown or settings)");
  }
  if (args.size() > 1) return BadUsage(command + " takes no arguments");
  std::string reply;
  int code = Exchange(request, &reply);
  if (code != kExitDone) return code;
  if (!CheckReply(reply, false)) return kExitFailed;
  if (command == "status") PrintStatus(reply);
  return kExitDone;
}

}  // namespace posix
}  // namespace platform
