/*
 * Drives a headless Chromium for tests over its DevTools WebSocket. Start spawns the browser in a
 * process group of its own, reads the port it chose from the profile, finds the page target's
 * socket path through /json/list, opens that socket and fixes the page size. Call sends one JSON
 * command with a fresh id and reads frames until the reply with that id arrives; Navigate,
 * Evaluate, Click, PressKey, InsertText and Screenshot are built on it. Every failure stores its
 * reason through Fail and returns false. Start must come before any Call, and Stop closes the
 * socket and ends the whole group.
 */
#include "tests/support/chromium.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/tcp_peer.h"
#include "tests/support/web_server.h"

extern char** environ;

namespace rfbtest {

namespace {

// Milliseconds left until the deadline, clamped at 0, so a deadline already passed gives 0 rather
// than a negative timeout.
int Left(int64_t deadline) { return static_cast<int>(std::max<int64_t>(0, deadline - NowMs())); }

void AppendUtf8(std::string* out, unsigned code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

// Finds the first "name":" written with no blank after the colon, anywhere in the text, nested or
// not. It unescapes up to the closing quote. An absent field and an empty one both give an empty
// string.
std::string JsonStringField(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return std::string();
  std::string out;
  for (size_t i = at + key.size(); i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') break;
    // A backslash that is the last character is kept as it stands.
    if (c != '\\' || i + 1 >= json.size()) {
      out.push_back(c);
      continue;
    }
    char e = json[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u':
        // The four hex digits follow the 'u'; when fewer than four remain, the escape adds
        // nothing.
        if (i + 4 < json.size()) {
          AppendUtf8(&out, static_cast<unsigned>(std::strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16)));
          i += 4;
        }
        break;
      default: out.push_back(e); break;
    }
  }
  return out;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Sized at three bytes per four characters, plus slack. Invalid base64 gives an empty result. For
// "QQ==", EVP_DecodeBlock returns 3, and the two '=' cut that to the one real byte.
Bytes DecodeBase64(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Bytes();
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(out.size() >= padding ? out.size() - padding : 0);
  return out;
}

// Records the reason for the caller and returns false, so a failing step can be a single return
// statement.
bool Chromium::Fail(const std::string& reason) {
  error_ = reason;
  return false;
}

// Every wait in Start shares one deadline, counted from timeoutMs.
bool Chromium::Start(const std::string& dir, int width, int height, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  const std::string profile = dir + "/chromium-profile";
  // Port 0 lets the browser choose a free port, which it reports in DevToolsActivePort inside the
  // profile directory given here.
  std::vector<std::string> args = {
      "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-port=0",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--force-device-scale-factor=1", "--force-color-profile=srgb", "--hide-scrollbars",
      "about:blank"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, and output and errors go to chromium.log, which the
  // failure messages point to.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string logPath = dir + "/chromium.log";
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the browser's helper processes end with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the browser must be at exactly that path. pid_ is set
  // before any wait, so Stop can end the browser even if a later step fails.
  int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return Fail("cannot start /usr/bin/chromium");
  pid_ = pid;

  // The browser writes the port it chose, and its path, into the profile.
  std::string port;
  // Polls every 100 ms until the file's first line, the port, can be read.
  while (port.empty()) {
    std::ifstream in(profile + "/DevToolsActivePort");
    std::getline(in, port);
    if (!port.empty()) break;
    if (NowMs() >= deadline) return Fail("no DevToolsActivePort; see " + logPath);
    usleep(100000);
  }
  // The page's own socket, from the list of targets.
  std::string path;
  while (path.empty()) {
    std::string response;
    HttpExchange("127.0.0.1", std::atoi(port.c_str()),
                 "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", &response, 5000);
    // Searching from the first page target picks that target's socket URL over the URLs of other
    // targets. Without a page target, the whole answer is searched.
    size_t page = response.find("\"type\": \"page\"");
    std::string url = JsonStringField(response.substr(page == std::string::npos ? 0 : page),
                                      "webSocketDebuggerUrl");
    if (url.empty()) {
      // The list puts a blank after each colon.
      size_t at = response.find("\"webSocketDebuggerUrl\": \"");
      if (at != std::string::npos) {
        // 25 is the length of "webSocketDebuggerUrl": " with its blank and opening quote.
        size_t start = at + 25;
        url = response.substr(start, response.find('"', start) - start);
      }
    }
    // Only the /devtools/... path is kept, because the host and port are given to Open separately.
    size_t slash = url.find("/devtools/");
    if (slash != std::string::npos) path = url.substr(slash);
    if (!path.empty()) break;
    if (NowMs() >= deadline) return Fail("no page target in: " + response);
    usleep(100000);
  }
  // Upgraded confirms that the HTTP exchange became a WebSocket; Open alone is not enough.
  if (!devtools_.Open("127.0.0.1", std::atoi(port.c_str()), path, {}, Left(deadline)) ||
      !devtools_.Upgraded()) {
    return Fail("cannot open the DevTools socket " + path + ": " + devtools_.LastError() + " " +
                devtools_.Response().head);
  }
  // The page gets exactly this size at scale 1, whatever the window around it.
  std::string result;
  // Start's result is that of this call, which uses Call's own timeout rather than what is left of
  // Start's deadline.
  return Call("Emulation.setDeviceMetricsOverride",
              "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                  ",\"deviceScaleFactor\":1,\"mobile\":false}",
              &result);
}

void Chromium::Stop() {
  devtools_.Close();
  if (pid_ <= 0) return;
  // A negative pid signals the whole group set up at spawn. Stop allows 10 s after SIGTERM, then
  // sends SIGKILL. A second call finds pid_ at -1 and only closes the socket.
  kill(-pid_, SIGTERM);
  const int64_t deadline = NowMs() + 10000;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (NowMs() >= deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(50000);
  }
  // Helpers that outlive the browser for a moment go with the group.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

bool Chromium::Call(const std::string& method, const std::string& params, std::string* result,
                    int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  // Each command takes the next id, so its reply can be told apart from events and earlier
  // replies.
  const int id = nextId_++;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" +
                        (params.empty() ? std::string("{}") : params) + "}";
  if (!devtools_.SendFrame(kWsText, Bytes(message.begin(), message.end()))) {
    return Fail("DevTools send: " + devtools_.LastError());
  }
  // The reply must begin exactly with this prefix. For id 7 the prefix is {"id":7, which replies
  // 17 and 70 do not match.
  const std::string idKey = "{\"id\":" + std::to_string(id) + ",";
  std::string text;
  for (;;) {
    Frame frame;
    if (!devtools_.ReadFrame(&frame, Left(deadline))) {
      return Fail(method + ": no answer: " + devtools_.LastError());
    }
    // A ping gets a pong with the same payload and adds nothing to the message text.
    if (frame.opcode == kWsPing) {
      devtools_.SendFrame(kWsPong, frame.payload);
      continue;
    }
    text.append(frame.payload.begin(), frame.payload.end());
    // Fragments are joined until the final frame, and a complete message that is not this reply is
    // dropped.
    if (!frame.fin) continue;
    if (text.compare(0, idKey.size(), idKey) == 0) break;
    text.clear();
  }
  // A reply that has an error but no result fails. A reply that has both is passed on.
  if (text.find("\"error\":") != std::string::npos && text.find("\"result\":") == std::string::npos) {
    return Fail(method + ": " + text);
  }
  *result = text;
  return true;
}

bool Chromium::Navigate(const std::string& url) {
  std::string result;
  return Call("Page.navigate", "{\"url\":" + JsonQuote(url) + "}", &result);
}

bool Chromium::Evaluate(const std::string& expression, std::string* value) {
  std::string result;
  // Wrapping the expression in String() makes the value always a JSON string, which
  // JsonStringField can read; a thrown exception shows up as exceptionDetails.
  if (!Call("Runtime.evaluate",
            "{\"expression\":" + JsonQuote("String(" + expression + ")") + ",\"returnByValue\":true}",
            &result)) {
    return false;
  }
  if (result.find("\"exceptionDetails\"") != std::string::npos) return Fail("script threw: " + result);
  *value = JsonStringField(result, "value");
  return true;
}

bool Chromium::WaitFor(const std::string& expression, int timeoutMs) {
  // The poll succeeds only when the expression's value converts to the string "true"; the timeout
  // message replaces any error from a single attempt.
  if (WaitUntil(timeoutMs, [&] {
        std::string value;
        return Evaluate(expression, &value) && value == "true";
      })) {
    return true;
  }
  return Fail("still not true after " + std::to_string(timeoutMs) + " ms: " + expression);
}

bool Chromium::Click(int x, int y) {
  std::string result;
  // The pointer moves, presses and releases at one point, and stops at the first event that fails.
  // The move carries no button fields.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    std::string params = "{\"type\":\"" + std::string(type) + "\",\"x\":" + std::to_string(x) +
                         ",\"y\":" + std::to_string(y) + ",\"button\":\"left\",\"clickCount\":1}";
    if (std::string(type) == "mouseMoved") {
      params = "{\"type\":\"mouseMoved\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
    }
    if (!Call("Input.dispatchMouseEvent", params, &result)) return false;
  }
  return true;
}

bool Chromium::PressKey(const std::string& key, const std::string& code, const std::string& text,
                        int keyCode) {
  std::string result;
  std::string common = ",\"key\":" + JsonQuote(key) + ",\"code\":" + JsonQuote(code) +
                       ",\"windowsVirtualKeyCode\":" + std::to_string(keyCode) +
                       ",\"nativeVirtualKeyCode\":" + std::to_string(keyCode);
  // Only keyDown carries text, so a key with text types one character, and keyUp never repeats it.
  std::string down = "{\"type\":\"keyDown\"" + common +
                     (text.empty() ? std::string() : ",\"text\":" + JsonQuote(text)) + "}";
  return Call("Input.dispatchKeyEvent", down, &result) &&
         Call("Input.dispatchKeyEvent", "{\"type\":\"keyUp\"" + common + "}", &result);
}

bool Chromium::InsertText(const std::string& text) {
  std::string result;
  return Call("Input.insertText", "{\"text\":" + JsonQuote(text) + "}", &result);
}

bool Chromium::Screenshot(const std::string& pngPath) {
  std::string result;
  // Allows 60 s for the capture. An answer shorter than 8 bytes, the length of the PNG signature,
  // counts as no picture.
  if (!Call("Page.captureScreenshot", "{\"format\":\"png\"}", &result, 60000)) return false;
  Bytes png = DecodeBase64(JsonStringField(result, "data"));
  if (png.size() < 8) return Fail("no picture in the answer");
  std::ofstream(pngPath, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                  static_cast<std::streamsize>(png.size()));
  return true;
}

}  // namespace rfbtest
