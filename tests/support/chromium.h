#pragma once
// A headless Chromium for the tests, driven over its DevTools protocol (a
// WebSocket of JSON text frames, spoken with our own test client): load a
// page, evaluate script, click, type, take a screenshot. The browser runs in
// a process group of its own with a fresh profile, and is ended with it.
#include <string>
#include <vector>

#include "tests/support/websocket_client.h"

namespace rfbtest {

class Chromium {
 public:
  Chromium() = default;
  ~Chromium() { Stop(); }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts /usr/bin/chromium headless with a fresh profile in `dir`
  // (its output in dir/chromium.log) and a page of exactly width x height
  // at scale 1, and attaches to it. False with a reason in LastError().
  bool Start(const std::string& dir, int width, int height, int timeoutMs = 60000);
  void Stop();

  bool Navigate(const std::string& url);
  // Evaluates a script expression whose value is a string (or turned into
  // one); false when it throws or the browser does not answer.
  bool Evaluate(const std::string& expression, std::string* value);
  // Polls `expression` until it gives "true", for at most timeoutMs.
  bool WaitFor(const std::string& expression, int timeoutMs);
  // A left click at page coordinates.
  bool Click(int x, int y);
  // A key pressed and released: `key` and `code` as the DOM names them,
  // `text` what it types (may be empty), `keyCode` its Windows key code.
  bool PressKey(const std::string& key, const std::string& code, const std::string& text, int keyCode);
  // Text typed into the focused element.
  bool InsertText(const std::string& text);
  // The page as it looks now, as a PNG file.
  bool Screenshot(const std::string& pngPath);

  const std::string& LastError() const { return error_; }

 private:
  bool Fail(const std::string& reason);
  // Sends one command and waits for its answer; *result is the JSON text of
  // the answer's "result". Events met on the way are dropped.
  bool Call(const std::string& method, const std::string& params, std::string* result,
            int timeoutMs = 30000);

  int pid_ = -1;
  WebSocketClient devtools_;
  int nextId_ = 1;
  std::string error_;
};

// The text of a JSON string value that follows `"name":` in `json`, its
// escapes undone; empty when there is none.
std::string JsonStringField(const std::string& json, const std::string& name);
// Base64 (RFC 4648) back to bytes.
Bytes DecodeBase64(const std::string& text);
// A JSON string literal for `text`.
std::string JsonQuote(const std::string& text);

}  // namespace rfbtest
