// The browser listener of the real binary on 127.0.0.1 (or the host's own
// address): off unless the store says http 1; the files of a web root the
// test builds, with a table of escapes tried with curl; the request limits;
// the WebSocket opening and its refusals; whole RFB sessions through the
// WebSocket, by hand frame by frame and through a tunnel for the RFB test
// client; the framing rules; and the browser session as a connection like
// any other (status, the icon, `close`).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_figures.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/web_server.h"
#include "tests/support/websocket_client.h"

namespace {

using rfbtest::Bytes;
using rfbtest::Client;
using rfbtest::Frame;
using rfbtest::NowMs;
using rfbtest::RunBinary;
using rfbtest::RunResult;
using rfbtest::ServerProcess;
using rfbtest::WebSocketClient;
using rfbtest::WebSocketTunnel;

// The picture's size, which every ServerInit and every decoded framebuffer below is checked
// against.
constexpr int kWidth = 37;
constexpr int kHeight = 23;
// Bounds for what the server's own waits end, with room for a loaded
// machine and the sanitizer builds.
constexpr int kBoundMs = 20000;
// 1u << 20 is 1048576 bytes. The legal-lengths test sends a frame of exactly this size, and the
// bad-frames test announces one byte more, which must close with 1009.
constexpr uint64_t kFrameCap = 1u << 20;  // the server's largest frame from a browser

// Copies the characters as they are, with no terminating zero, so Text("RFB 003.003\n") is the 12
// bytes a version message takes.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search restarts one past each hit, so overlapping hits count: "aa" in "aaa" counts 2.
  // Patterns below that end in a newline keep the counts to whole trace lines.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A picture with a colour of its own in every pixel's neighbourhood, so that
// a shifted or mis-decoded frame cannot pass.
rfbtest::RgbImage Picture() {
  rfbtest::RgbImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &image.rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      // The bytes wrap at 256. At x = 36 red is 252, and at y = 22 green is 242. The blue band at
      // (36, 22) is (9 + 5) * 40 = 560, which the cast keeps as 48.
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 11);
      p[2] = static_cast<uint8_t>((x / 4 + y / 4) * 40);
    }
  }
  return image;
}

// A server on the picture with the browser listener on.
struct WebServer {
  // Tests that need the short timeouts pass QV_QUICK_BINARY instead.
  explicit WebServer(const std::string& binary = QV_BINARY) : process(binary) {}
  ServerProcess process;
  std::string host = rfbtest::ServerAddress();
  std::string inputLog;
  // Asks the process each time, so the value follows the process across a Stop and a Start.
  int WebPort() const { return rfbtest::WebPort(process); }
};

bool Start(WebServer* s, const std::vector<rfbtest::RegistryValue>& values,
           std::vector<std::string> args = {}) {
  // The picture and the input log live in the process's own directory. inputLog is set before
  // anything can fail, so LogHas always has a path.
  std::string picture = s->process.Dir() + "/screen.ppm";
  s->inputLog = s->process.Dir() + "/input.log";
  // A picture that cannot be written returns false without a failure of its own; the caller's
  // ASSERT_TRUE then fails.
  if (!rfbtest::WritePpm(picture, Picture())) return false;
  // The picture and log options go after the caller's own arguments, such as --web-root.
  args.insert(args.end(), {"--screen-image", picture, "--input-log", s->inputLog});
  std::string error;
  if (!rfbtest::StartWebServer(&s->process, values, args, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

std::string Curl(const std::vector<std::string>& args) {
  // Silent mode keeps progress out of the output. --max-time 20 ends curl before the 30000 ms
  // bound that RunBinary puts on the whole run.
  std::vector<std::string> all = {"-s", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = RunBinary("/usr/bin/curl", all, "", 30000);
  // Only standard output comes back. curl's exit code is dropped, so a failed transfer shows up as
  // output that does not match.
  return r.out;
}

// The RFB opening over a WebSocket, each message in a frame of its own as
// noVNC sends them. *result is the security result (0 without a password).
bool RfbOpening(WebSocketClient* ws, const std::string& password, uint32_t* result,
                rfbtest::ServerInit* init) {
  Bytes bytes;
  // The server must open with version 3.3 exactly, and the reply is 3.8. The reads that follow go
  // by the 3.3 layout, where the server names one security type in four bytes instead of offering
  // a list.
  if (!ws->ReadBinary(12, &bytes) || bytes != Text("RFB 003.003\n")) return false;
  if (!ws->SendFrame(rfbtest::kWsBinary, Text("RFB 003.008\n"))) return false;
  if (!ws->ReadBinary(4, &bytes)) return false;
  // The four bytes are big-endian: 00 00 00 02 gives type 2, the challenge-and-response type. Any
  // other type goes straight on to ClientInit.
  uint32_t type = static_cast<uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
  *result = 0;
  // *result was cleared just before, so a server that asks for no password reports 0.
  if (type == 2) {
    if (!ws->ReadBinary(16, &bytes)) return false;
    uint8_t response[16];
    // ChallengeResponse turns the 16-byte challenge and the password into the 16-byte answer.
    rfbtest::ChallengeResponse(bytes.data(), password, response);
    if (!ws->SendFrame(rfbtest::kWsBinary, Bytes(response, response + 16))) return false;
    if (!ws->ReadBinary(4, &bytes)) return false;
    *result = static_cast<uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
    // A refused password returns true with *result set. The caller can then tell a refusal from a
    // broken exchange and go on to read the close.
    if (*result != 0) return true;
  }
  // ClientInit is one byte; 1 asks to share the desktop.
  if (!ws->SendFrame(rfbtest::kWsBinary, {1})) return false;
  // ServerInit's fixed part is 24 bytes: the width at bytes 0-1, the height at 2-3, the pixel
  // format in between, and the name's length, big-endian, at 20-23.
  if (!ws->ReadBinary(24, &bytes)) return false;
  init->width = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  init->height = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  size_t nameLength = static_cast<size_t>(bytes[20] << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23]);
  if (!ws->ReadBinary(nameLength, &bytes)) return false;
  init->name.assign(bytes.begin(), bytes.end());
  return true;
}

// A browser session through the opening into the running RFB session.
bool OpenSession(const WebServer& s, WebSocketClient* ws, const std::string& password = std::string()) {
  uint32_t result = 0;
  rfbtest::ServerInit init;
  // Opens with the client's default path and headers. The default empty password suits stores that
  // have none.
  if (!ws->Open(s.host, s.WebPort())) return false;
  // A refused password counts as a failure here, unlike in RfbOpening.
  return RfbOpening(ws, password, &result, &init) && result == 0;
}

// The server holds again what it held at `base`.
void ExpectSettled(const WebServer& s, const rfbtest::ServerFigures& base) {
  // WaitSettled polls until the figures come back to base or kBoundMs runs out. On failure, both
  // sets of figures are described.
  rfbtest::ServerFigures after = rfbtest::WaitSettled(s.process, base, kBoundMs);
  EXPECT_TRUE(rfbtest::SettledAt(after, base)) << rfbtest::DescribeFigures(after) << " vs "
                                               << rfbtest::DescribeFigures(base);
}

Bytes KeyEvent(bool down, uint32_t keysym) {
  // KeyEvent is type 4, the down flag, two padding bytes, then the keysym big-endian. For 'b'
  // (0x62) the message ends in 00 00 00 62.
  return {4, static_cast<uint8_t>(down ? 1 : 0), 0, 0, static_cast<uint8_t>(keysym >> 24),
          static_cast<uint8_t>(keysym >> 16), static_cast<uint8_t>(keysym >> 8),
          static_cast<uint8_t>(keysym)};
}

Bytes CutText(size_t length) {
  // ClientCutText is type 6, three padding bytes, the text length big-endian, then that many 'x'
  // bytes. The message is 8 + length bytes long, so CutText(117) fills a 125-byte frame.
  Bytes b = {6, 0, 0, 0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  b.resize(8 + length, 'x');
  return b;
}

// A 32-bit SetPixelFormat, as noVNC sends it.
Bytes SetPixelFormat32() {
  // Twenty bytes, type 0 first. The tests send it so that the server starts sending updates.
  return {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
}

// The server ends cleanly: exit code 0, which the sanitizer builds turn into
// a failure when the process leaked or met undefined behaviour on the way.
void ExpectCleanStop(WebServer* s) {
  // Stop returns the exit code; a failure also shows the process's standard error to explain why.
  EXPECT_EQ(s->process.Stop(), 0) << s->process.ReadStderr();
}

bool LogHas(const std::string& path, const std::string& line) {
  // Looks for the line followed by its newline, so a line that only begins with the text does not
  // match.
  return rfbtest::ReadWholeFile(path).find(line + "\n") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Off unless asked for.

TEST(WebOff, NoListenerWithoutTheValueOrWithZero) {
  // One fresh server per case: first with the value left out of the store, then with it present as
  // 0.
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "http 0" : "no http value");
    WebServer s;
    // The store WebStore builds here has no http value; the zero case adds one.
    std::vector<rfbtest::RegistryValue> values = rfbtest::WebStore(100, 1, "", 5, false);
    if (zero) values.push_back(rfbtest::NumberValue("http", 0));
    ASSERT_TRUE(Start(&s, values));
    std::string storeBefore = s.process.ReadRegistryText();
    // A viewer is served; meanwhile nothing has opened the web port.
    Client c;
    rfbtest::ServerInit init;
    ASSERT_TRUE(c.Connect(s.host, s.process.Port()));
    ASSERT_TRUE(c.Handshake("", &init)) << c.LastError();
    rfbtest::TcpPeer peer;
    // Connecting to the browser port must fail within 1000 ms, while the RFB port, just used, is
    // open.
    EXPECT_FALSE(peer.Connect(s.host, s.WebPort(), 1000));
    EXPECT_EQ(s.process.ReadStdout().find("browsers"), std::string::npos);
    EXPECT_EQ(s.process.ReadTraceLog().find("HTTP"), std::string::npos);
    // Running the server wrote nothing to the store.
    EXPECT_EQ(s.process.ReadRegistryText(), storeBefore);
  }
}

TEST(WebOn, PrintsTheAddressToOpen) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  std::string url = "http://" + s.host + ":" + std::to_string(s.WebPort()) + "/";
  // WaitUntil polls, because the line may be printed some time after the process has started.
  EXPECT_TRUE(rfbtest::WaitUntil(kBoundMs, [&] {
    return s.process.ReadStdout().find("quorvalex: browsers open " + url + "\n") != std::string::npos;
  })) << s.process.ReadStdout();
  EXPECT_NE(s.process.ReadTraceLog().find("HTTP browsers open " + url + "\n"), std::string::npos);
  // The page it names works: it leads to noVNC, connecting at once.
  std::string head = Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url});
  // curl's redirect_url resolves the Location against the request URL. The absolute URL comes back
  // here even though the header itself is relative, as TypesStartPageAndMethods checks.
  EXPECT_EQ(head, "302 " + url + "vnc.html?autoconnect=true&path=websockify");
}

TEST(WebSettings, HttpOnAndOffInTheStore) {
  // Runs only the settings command against the process's store; no server is started.
  ServerProcess server;
  // A store without the value shows the settings as it always did.
  RunResult r = server.Run({"settings"});
  EXPECT_EQ(r.exitCode, 0);
  // Before any --http is given, the settings list has no http line at all.
  EXPECT_EQ(r.out.find("http"), std::string::npos) << r.out;
  r = server.Run({"settings", "--http", "on"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The change takes effect only at the next start of a server, as the message says.
  EXPECT_EQ(r.out, "http: on (from the next start of the server)\n");
  EXPECT_NE(server.ReadRegistryText().find("\"http\"=1:31,00,00,00\n"), std::string::npos)
      << server.ReadRegistryText();
  r = server.Run({"settings"});
  EXPECT_NE(r.out.find("\nhttp: on\n"), std::string::npos) << r.out;
  // The --http=off form works alongside another option, and both values land in the store.
  r = server.Run({"settings", "--http=off", "--freq", "250"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string store = server.ReadRegistryText();
  EXPECT_NE(store.find("\"http\"=1:30,00,00,00\n"), std::string::npos) << store;
  EXPECT_NE(store.find("\"ufreq\"=1:32,00,35,00,30,00,00,00\n"), std::string::npos) << store;
  r = server.Run({"settings"});
  EXPECT_NE(r.out.find("\nhttp: off\n"), std::string::npos) << r.out;
  // A value other than on or off, or a missing value, ends with exit code 2 and an error that
  // names the option.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"settings", "--http", "yes"}, {"settings", "--http"}}) {
    r = server.Run(bad);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--http"), std::string::npos) << r.err;
  }
}

TEST(WebSettings, ARunningServerTakesItAtItsNextStart) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore(100, 1, "", 5, false)));
  // The store now says on, but the server already running keeps its listener off.
  RunResult r = s.process.Run({"settings", "--http", "on"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  rfbtest::TcpPeer early;
  EXPECT_FALSE(early.Connect(s.host, s.WebPort(), 500));
  ASSERT_EQ(s.process.Stop(), 0);
  // The restart reads the store afresh and passes only the picture; after it, the browser port
  // opens.
  ASSERT_TRUE(s.process.Start({"--screen-image", s.process.Dir() + "/screen.ppm"}))
      << s.process.LastError();
  EXPECT_TRUE(rfbtest::WaitUntil(kBoundMs, [&] {
    // A fresh TcpPeer for each attempt, each with a 500 ms bound, until the listener answers or
    // kBoundMs runs out.
    rfbtest::TcpPeer peer;
    return peer.Connect(s.host, s.WebPort(), 500);
  }));
}

// ---------------------------------------------------------------------------
// Files, and every way out of the root, with curl.

struct WebRoot {
  std::string base;    // holds the root and what lies beside it
  // The web root handed to the server with --web-root.
  std::string root;
  std::string secret;  // a file outside the root
};

WebRoot MakeWebRoot(const std::string& dir) {
  // Builds site/ with root/ inside it and outside/ and secret.txt beside it, so every escape has a
  // real file to reach.
  WebRoot w;
  w.base = dir + "/site";
  w.root = w.base + "/root";
  // mkdir's result is not checked; the symlink and FIFO calls are, as test expectations.
  mkdir(w.base.c_str(), 0755);
  mkdir(w.root.c_str(), 0755);
  mkdir((w.root + "/app").c_str(), 0755);
  mkdir((w.base + "/outside").c_str(), 0755);
  w.secret = w.base + "/secret.txt";
  rfbtest::WriteWholeFile(w.secret, "SECRET-OUTSIDE-THE-ROOT\n");
  rfbtest::WriteWholeFile(w.base + "/outside/secret.txt", "SECRET-OUTSIDE-THE-ROOT\n");
  rfbtest::WriteWholeFile(w.root + "/vnc.html", "<!doctype html><title>vnc</title>\n");
  rfbtest::WriteWholeFile(w.root + "/app/ui.js", "export const ui = 1;\n");
  // One file per extension, each with its own contents and so a known size, for the content-type
  // table.
  for (const char* ext : {"html", "js", "css", "png", "svg", "ico", "json", "mp3"}) {
    rfbtest::WriteWholeFile(w.root + "/a." + ext, std::string("file of type ") + ext + "\n");
  }
  // Links inside the root, one to a file and one to a directory, both relative and both served.
  EXPECT_EQ(symlink("vnc.html", (w.root + "/inside-link").c_str()), 0);
  EXPECT_EQ(symlink("app", (w.root + "/app-link").c_str()), 0);
  // Links that leave the root: absolute to a file, relative upwards from app/, and absolute to a
  // directory. Each must give 404.
  EXPECT_EQ(symlink(w.secret.c_str(), (w.root + "/out-link").c_str()), 0);
  EXPECT_EQ(symlink("../secret.txt", (w.root + "/app/up-link").c_str()), 0);
  EXPECT_EQ(symlink((w.base + "/outside").c_str(), (w.root + "/out-dir").c_str()), 0);
  // A FIFO inside the root, which must give 404 like a missing file.
  EXPECT_EQ(mkfifo((w.root + "/fifo").c_str(), 0644), 0);
  return w;
}

TEST(WebFiles, EveryWayOutOfTheRootIs404) {
  WebServer s;
  WebRoot w = MakeWebRoot(s.process.Dir());
  ASSERT_TRUE(Start(&s, rfbtest::WebStore(), {"--web-root", w.root}));
  const std::string base = "http://" + s.host + ":" + std::to_string(s.WebPort());

  struct Row {
    const char* path;  // as curl sends it, unchanged (--path-as-is)
    int status;
  };
  // Five rows are served: plain files, links within the root and a percent-encoded letter. Every
  // other row is 404. Dot segments are refused in every form tried here, even /app/../vnc.html and
  // /./vnc.html, which would stay inside. Directories, the FIFO, zero bytes, backslashes and links
  // whose targets lie outside are refused too.
  const std::vector<Row> rows = {
      {"/vnc.html", 200},
      {"/app/ui.js", 200},
      {"/inside-link", 200},
      {"/app-link/ui.js", 200},
      {"/%76nc.html", 200},
      {"/../secret.txt", 404},
      {"/../../../../../../etc/passwd", 404},
      {"/app/../../secret.txt", 404},
      {"/app/../vnc.html", 404},
      {"/./vnc.html", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/%2E%2E/secret.txt", 404},
      {"/.%2e/secret.txt", 404},
      {"/%2e%2e%2fsecret.txt", 404},
      {"/app/..%2f..%2fsecret.txt", 404},
      {"/..%5csecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},
      {"/%c0%ae%c0%ae/secret.txt", 404},
      {"//etc/passwd", 404},
      {"/etc/passwd", 404},
      {"/%2fetc%2fpasswd", 404},
      {"/C:%5cWindows%5cwin.ini", 404},
      {"/vnc.html%00", 404},
      {"/vnc.html%00.png", 404},
      {"/out-link", 404},
      {"/app/up-link", 404},
      {"/out-dir/secret.txt", 404},
      {"/fifo", 404},
      {"/app", 404},
      {"/app/", 404},
      {"/missing.html", 404},
  };
  for (const Row& row : rows) {
    // -w adds a newline and the status code after the body, so the last line is the code and
    // everything before it is what the server sent.
    std::string out = Curl({"--path-as-is", "-w", "\n%{http_code}", base + row.path});
    size_t cut = out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << row.path;
    EXPECT_EQ(out.substr(cut + 1), std::to_string(row.status)) << row.path;
    // No row, 404 or not, may carry the secret's text in its body.
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << row.path;
  }
  // An absolute path given as the whole target, and in the absolute form.
  for (const std::string& target : {w.secret, "http://" + s.host + "/../secret.txt",
                                    "http://" + s.host + "/" + w.secret}) {
    // --request-target replaces the path curl would send. The targets are the bare absolute file
    // path, then the absolute form with a dot segment, then the absolute form with the secret's
    // path.
    std::string out = Curl({"--request-target", target, "-w", "\n%{http_code}", base + "/"});
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "404") << target;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << target;
  }
  // A zero byte in the request line itself is no request at all.
  const char withZero[] = "GET /vnc.html\0/../secret.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string response;
  // sizeof minus one drops only the array's final zero. The length form keeps the zero inside the
  // request line, where a plain const char* would cut the string short.
  ASSERT_TRUE(rfbtest::HttpExchange(s.host, s.WebPort(), std::string(withZero, sizeof withZero - 1),
                                    &response));
  EXPECT_EQ(rfbtest::StatusOf(response), 400) << response;

  // What came through is the file itself.
  EXPECT_EQ(Curl({base + "/inside-link"}), rfbtest::ReadWholeFile(w.root + "/vnc.html"));
  // Each refused request left one trace line.
  std::string trace = s.process.ReadTraceLog();
  EXPECT_EQ(CountOf(trace, "HTTP 404 GET "), 26u + 3u) << trace;
  EXPECT_EQ(CountOf(trace, "HTTP 404 GET /fifo\n"), 1u);
  EXPECT_EQ(CountOf(trace, "HTTP 404 GET /vnc.html%00\n"), 1u) << trace;
  // The request with the zero byte is the only 400.
  EXPECT_EQ(CountOf(trace, "HTTP 400 "), 1u);
  ExpectCleanStop(&s);
}

TEST(WebFiles, TypesStartPageAndMethods) {
  WebServer s;
  WebRoot w = MakeWebRoot(s.process.Dir());
  ASSERT_TRUE(Start(&s, rfbtest::WebStore(), {"--web-root", w.root}));
  const std::string base = "http://" + s.host + ":" + std::to_string(s.WebPort());
  struct Type {
    const char* ext;
    const char* type;
  };
  // Each file must come back 200 with its type and its full size. An extension outside the table,
  // mp3 here, gets application/octet-stream.
  for (const Type& t : std::vector<Type>{{"html", "text/html; charset=utf-8"},
                                         {"js", "text/javascript; charset=utf-8"},
                                         {"css", "text/css; charset=utf-8"},
                                         {"png", "image/png"},
                                         {"svg", "image/svg+xml"},
                                         {"ico", "image/x-icon"},
                                         {"json", "application/json"},
                                         {"mp3", "application/octet-stream"}}) {
    std::string out = Curl({"-o", "/dev/null", "-w", "%{http_code} %{content_type} %{size_download}",
                            base + "/a." + t.ext});
    std::string size = std::to_string(rfbtest::ReadWholeFile(w.root + "/a." + t.ext).size());
    EXPECT_EQ(out, std::string("200 ") + t.type + " " + size) << t.ext;
  }
  // -D - writes the response head to standard output while the body is discarded.
  std::string head = Curl({"-D", "-", "-o", "/dev/null", base + "/"});
  EXPECT_EQ(rfbtest::StatusOf(head), 302) << head;
  // The start page's Location is relative, unlike the redirect_url curl computes in
  // PrintsTheAddressToOpen.
  EXPECT_NE(head.find("\r\nLocation: /vnc.html?autoconnect=true&path=websockify\r\n"), std::string::npos)
      << head;
  // HEAD is refused like the rest. Only GET is allowed, and each refusal names it in Allow.
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    std::string out = Curl({"-X", method, "-D", "-", "-o", "/dev/null", base + "/vnc.html"});
    EXPECT_EQ(rfbtest::StatusOf(out), 405) << method << out;
    EXPECT_NE(out.find("\r\nAllow: GET\r\n"), std::string::npos) << method;
  }
  // One trace line per refused method.
  EXPECT_EQ(CountOf(s.process.ReadTraceLog(), "HTTP 405 "), 6u);
}

// ---------------------------------------------------------------------------
// Request limits.

TEST(WebRequests, HeadLimitsAndMalformedHeads) {
  WebServer s;
  WebRoot w = MakeWebRoot(s.process.Dir());
  ASSERT_TRUE(Start(&s, rfbtest::WebStore(), {"--web-root", w.root}));
  // HttpExchange sends the bytes as given and reads the whole response within kBoundMs.
  auto status = [&](const std::string& request) {
    std::string response;
    EXPECT_TRUE(rfbtest::HttpExchange(s.host, s.WebPort(), request, &response, kBoundMs));
    return rfbtest::StatusOf(response);
  };
  const std::string start = "GET /vnc.html HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // start is 41 bytes and end is 4, so the fill is 8147 bytes and the whole head is exactly 8192,
  // the largest accepted. One byte more gives 431, as does a head far over the limit.
  EXPECT_EQ(status(start + std::string(8192 - start.size() - end.size(), 'a') + end), 200);
  EXPECT_EQ(status(start + std::string(8193 - start.size() - end.size(), 'a') + end), 431);
  EXPECT_EQ(status(start + std::string(40000, 'a') + end), 431);
  // HTTP/2.0 gives 505. A request line with no version, a folded header line and bytes that are
  // not HTTP each give 400.
  EXPECT_EQ(status("GET /vnc.html HTTP/2.0\r\n\r\n"), 505);
  EXPECT_EQ(status("GET /vnc.html\r\n\r\n"), 400);
  EXPECT_EQ(status("GET /vnc.html HTTP/1.1\r\nFolded: a\r\n b\r\n\r\n"), 400);
  EXPECT_EQ(status("\x16\x03\x01\x02\x05\x01\xfc\x03\x03\r\n\r\n"), 400);
  std::string trace = s.process.ReadTraceLog();
  // Both oversized heads log the same reason, and the three malformed heads share one reason of
  // their own.
  EXPECT_EQ(CountOf(trace, "HTTP 431 (request head over 8192 bytes)\n"), 2u) << trace;
  EXPECT_EQ(CountOf(trace, "HTTP 505 "), 1u);
  EXPECT_EQ(CountOf(trace, "HTTP 400 (malformed request head)\n"), 3u);
  ExpectCleanStop(&s);
}

TEST(WebRequests, ASlowSenderIsTimedOut) {
  // The quick build gives a request head 1 s.
  WebServer s(QV_QUICK_BINARY);
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  // First a connection that sends nothing, then one that stops 20 bytes into its head; the trace
  // names each count.
  for (size_t sent : {0, 20}) {
    rfbtest::TcpPeer peer;
    ASSERT_TRUE(peer.Connect(s.host, s.WebPort(), 5000));
    std::string part = std::string("GET /vnc.html HTTP/1.1\r\nHost: h\r\n").substr(0, sent);
    if (!part.empty()) ASSERT_TRUE(peer.Send(Bytes(part.begin(), part.end())));
    // The clock starts after the partial send, so the wait measures the server's timeout. 500 ms
    // is half the quick build's second and serves only as a lower bound.
    int64_t started = NowMs();
    Bytes got;
    // The 408 must arrive before the server closes the connection, all within kBoundMs.
    ASSERT_TRUE(peer.ReadUntilClosed(&got, kBoundMs));
    std::string response(got.begin(), got.end());
    EXPECT_EQ(rfbtest::StatusOf(response), 408) << response;
    EXPECT_GE(NowMs() - started, 500);
  }
  std::string trace = s.process.ReadTraceLog();
  EXPECT_EQ(CountOf(trace, "HTTP 408 (request head incomplete after 0 bytes)\n"), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "HTTP 408 (request head incomplete after 20 bytes)\n"), 1u) << trace;
}

// ---------------------------------------------------------------------------
// The WebSocket opening.

TEST(WebSocketOpening, AnswerAndRefusals) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  // host:port as a browser on the page would send it in Origin.
  const std::string hostPort = s.host + ":" + std::to_string(s.WebPort());
  {
    WebSocketClient ws;
    // An Origin naming the server's own address is accepted, and the subprotocol asked for,
    // binary, is echoed back.
    ASSERT_TRUE(ws.Open(s.host, s.WebPort(), "/websockify",
                        {"Origin: http://" + hostPort, "Sec-WebSocket-Protocol: binary"}))
        << ws.LastError();
    EXPECT_TRUE(ws.Upgraded()) << ws.Response().head;
    EXPECT_EQ(ws.Response().Header("Upgrade"), "websocket");
    EXPECT_EQ(ws.Response().Header("Connection"), "Upgrade");
    EXPECT_EQ(ws.Response().Header("Sec-WebSocket-Protocol"), "binary");
  }
  {
    // The RFC's own key, in a request written out whole.
    WebSocketClient ws;
    // A query string after /websockify still reaches the socket.
    ASSERT_TRUE(ws.Open(s.host, s.WebPort(), "", {}, 10000,
                        rfbtest::UpgradeRequest(hostPort, "/websockify?x=1", "dGhlIHNhbXBsZSBub25jZQ==")));
    EXPECT_EQ(ws.Response().status, 101);
    EXPECT_EQ(ws.Response().Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // No subprotocol was asked for, so the answer names none.
    EXPECT_EQ(ws.Response().Header("Sec-WebSocket-Protocol"), "");
  }
  struct Refusal {
    const char* what;
    std::string request;
    int status;
  };
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Another site's Origin gives 403 and another path 404. A version other than 13 gives 426, a
  // missing key 400, a plain GET at the socket's path 426 and POST 405.
  std::vector<Refusal> refusals = {
      {"another site's page", rfbtest::UpgradeRequest(hostPort, "/websockify", key, {"Origin: http://example.com"}), 403},
      {"another path", rfbtest::UpgradeRequest(hostPort, "/other", key), 404},
      {"version 8", "GET /websockify HTTP/1.1\r\nHost: " + hostPort +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 8\r\n\r\n", 426},
      {"no key", "GET /websockify HTTP/1.1\r\nHost: " + hostPort +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n", 400},
      {"no upgrade at the socket's path", "GET /websockify HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n", 426},
      {"POST", "POST /websockify HTTP/1.1\r\nHost: " + hostPort + "\r\nUpgrade: websocket\r\n\r\n", 405},
  };
  for (const Refusal& r : refusals) {
    std::string response;
    ASSERT_TRUE(rfbtest::HttpExchange(s.host, s.WebPort(), r.request, &response)) << r.what;
    EXPECT_EQ(rfbtest::StatusOf(response), r.status) << r.what << "\n" << response;
    // Each 426 tells the client the version it needs.
    if (r.status == 426) {
      EXPECT_NE(response.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << r.what;
    }
  }
  std::string trace = s.process.ReadTraceLog();
  EXPECT_EQ(CountOf(trace, "HTTP 403 GET /websockify\n"), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "HTTP 404 GET /other\n"), 1u) << trace;
  // The two 426 refusals: version 8 and the request with no upgrade.
  EXPECT_EQ(CountOf(trace, "HTTP 426 GET /websockify\n"), 2u) << trace;
  EXPECT_EQ(CountOf(trace, "HTTP 400 GET /websockify\n"), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "HTTP 405 POST /websockify\n"), 1u) << trace;
}

// ---------------------------------------------------------------------------
// Sessions through the WebSocket.

TEST(WebSocketSession, FirstFrameIsTheVersionExactly) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  WebSocketClient ws;
  ASSERT_TRUE(ws.Open(s.host, s.WebPort()));
  ASSERT_TRUE(ws.Upgraded()) << ws.Response().head;
  // One unmasked binary frame, FIN set, holding the 12 version bytes.
  Frame frame;
  // A server's frames are never masked, as WebSocket requires, and the 12 version bytes arrive
  // whole in one frame.
  ASSERT_TRUE(ws.ReadFrame(&frame)) << ws.LastError();
  EXPECT_TRUE(frame.fin);
  EXPECT_EQ(frame.rsv, 0);
  EXPECT_FALSE(frame.masked);
  EXPECT_EQ(frame.opcode, rfbtest::kWsBinary);
  EXPECT_EQ(frame.payload, Text("RFB 003.003\n"));
}

TEST(WebSocketSession, TheViewerSeesThePictureInEveryFormat) {
  // The encoding is the server's choice, fixed at accept: one server each.
  for (int encoding : {5, 0}) {
    WebServer s;
    // WebStore's fourth argument carries the encoding, and the single rectangle of the first
    // update must use it.
    ASSERT_TRUE(Start(&s, rfbtest::WebStore(50, 1, "", encoding)));
    WebSocketTunnel tunnel;
    // The tunnel offers a local port through which the plain RFB client reaches the browser
    // listener.
    ASSERT_TRUE(tunnel.Start(s.host, s.WebPort()));
    for (int bits : {8, 16, 32}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, encoding " + std::to_string(encoding));
      rfbtest::Format format;  // 32 bits, as noVNC asks
      // 8 and 16 bits replace the default format, and the same server serves all three formats in
      // turn.
      if (bits == 8) format = {8, 8, false, true, 7, 7, 3, 0, 3, 6};
      if (bits == 16) format = {16, 16, false, true, 31, 63, 31, 11, 5, 0};
      Client client;
      rfbtest::ServerInit init;
      ASSERT_TRUE(client.Connect("127.0.0.1", tunnel.Port()));
      ASSERT_TRUE(client.Handshake("", &init)) << client.LastError();
      EXPECT_EQ(init.width, kWidth);
      EXPECT_EQ(init.height, kHeight);
      EXPECT_EQ(init.name, "Kestrel");
      ASSERT_TRUE(client.SetPixelFormat(format));
      rfbtest::Update update;
      ASSERT_TRUE(client.ReadFramebufferUpdate(&update)) << client.LastError();
      ASSERT_EQ(update.rects.size(), 1u);
      EXPECT_EQ(update.rects[0].encoding, encoding);
      // ExpectedPixels converts the same Picture to the format asked for, so any shift or decoding
      // error shows up.
      EXPECT_EQ(client.Framebuffer(), rfbtest::ExpectedPixels(Picture(), format));
    }
  }
}

TEST(WebSocketSession, PasswordRightAndWrong) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore(100, 2, "s3cret")));
  {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Open(s.host, s.WebPort()));
    // RfbOpening overwrites the 99 on every path that returns true.
    uint32_t result = 99;
    rfbtest::ServerInit init;
    ASSERT_TRUE(RfbOpening(&ws, "s3cret", &result, &init)) << ws.LastError();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(init.name, "Kestrel");
  }
  {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Open(s.host, s.WebPort()));
    uint32_t result = 99;
    rfbtest::ServerInit init;
    // A wrong password still makes RfbOpening return true, with the server's nonzero result in
    // result.
    ASSERT_TRUE(RfbOpening(&ws, "wrong", &result, &init)) << ws.LastError();
    EXPECT_EQ(result, 1u);
    // The connection ends: the browser gets a close frame, then the end.
    Frame close;
    // ReadUntilClose skips frames until the close arrives. Its code must be 1000, a normal close.
    ASSERT_TRUE(ws.ReadUntilClose(&close, kBoundMs)) << ws.LastError();
    EXPECT_EQ(close.CloseCode(), 1000);
    EXPECT_TRUE(ws.WaitTcpClosed(kBoundMs));
  }
  // WaitAtRest waits for the server to settle; no connection may remain.
  rfbtest::ServerFigures rest = rfbtest::WaitAtRest(s.process, kBoundMs);
  EXPECT_EQ(rest.connections, 0);
  ExpectCleanStop(&s);
}

TEST(WebSocketSession, KeysAndPointerReachTheInput) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  WebSocketTunnel tunnel;
  ASSERT_TRUE(tunnel.Start(s.host, s.WebPort()));
  Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(client.Connect("127.0.0.1", tunnel.Port()));
  ASSERT_TRUE(client.Handshake("", &init)) << client.LastError();
  ASSERT_TRUE(client.KeyEvent(true, 'a'));
  ASSERT_TRUE(client.KeyEvent(false, 'a'));
  ASSERT_TRUE(client.PointerEvent(1, 0, 0));
  EXPECT_TRUE(rfbtest::WaitUntil(kBoundMs, [&] {
    return LogHas(s.inputLog, "key 0x41 0x1e down") && LogHas(s.inputLog, "key 0x41 0x1e up") &&
           LogHas(s.inputLog, "mouse 0x8002 0 0");
  })) << rfbtest::ReadWholeFile(s.inputLog);
}

TEST(WebSocketSession, CountsAsAConnectionAndCloseEndsIt) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  // The figures with no session, to compare against once the session is gone.
  rfbtest::ServerFigures base = rfbtest::WaitAtRest(s.process, kBoundMs);
  WebSocketClient ws;
  ASSERT_TRUE(OpenSession(s, &ws)) << ws.LastError();
  // The browser session shows in the figures like any viewer: one connection, and the icon value
  // the test expects while one is open.
  rfbtest::ServerFigures during = rfbtest::SampleServer(s.process);
  EXPECT_EQ(during.connections, 1);
  EXPECT_EQ(during.icon, 113);

  // The close command ends the browser session from outside. The session gets a close frame with
  // 1000, unmasked like every server frame.
  RunResult r = s.process.Run({"close"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Frame close;
  ASSERT_TRUE(ws.ReadUntilClose(&close, kBoundMs)) << ws.LastError();
  EXPECT_EQ(close.CloseCode(), 1000);
  EXPECT_FALSE(close.masked);
  // Our answer to the close; the server then ends the connection.
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsClose, rfbtest::ClosePayload(1000)));
  EXPECT_TRUE(ws.WaitTcpClosed(kBoundMs));
  ExpectSettled(s, base);
  ExpectCleanStop(&s);
}

TEST(WebSocketSession, PingPongAndTheBrowsersClose) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  rfbtest::ServerFigures base = rfbtest::WaitAtRest(s.process, kBoundMs);
  WebSocketClient ws;
  ASSERT_TRUE(OpenSession(s, &ws)) << ws.LastError();
  // No SetPixelFormat yet, so nothing but the pong comes back.
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsPing, Text("are you there?")));
  Frame pong;
  ASSERT_TRUE(ws.ReadFrame(&pong)) << ws.LastError();
  // The pong echoes the ping's payload in a single frame.
  EXPECT_EQ(pong.opcode, rfbtest::kWsPong);
  EXPECT_TRUE(pong.fin);
  EXPECT_EQ(pong.payload, Text("are you there?"));
  // An unasked pong is ignored: the session goes on, updates flow.
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsPong, Text("x")));
  // The unasked pong changed nothing. After SetPixelFormat the next data is a FramebufferUpdate,
  // whose first byte is 0.
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsBinary, SetPixelFormat32()));
  Bytes header;
  ASSERT_TRUE(ws.ReadBinary(4, &header)) << ws.LastError();
  EXPECT_EQ(header[0], 0);  // FramebufferUpdate
  EXPECT_EQ(rfbtest::SampleServer(s.process).connections, 1);

  // The browser's own close with 1001: the server answers with the same code and then ends TCP.
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsClose, rfbtest::ClosePayload(1001, "bye")));
  Frame close;
  ASSERT_TRUE(ws.ReadUntilClose(&close, kBoundMs)) << ws.LastError();
  EXPECT_EQ(close.CloseCode(), 1001);
  EXPECT_TRUE(ws.WaitTcpClosed(kBoundMs));
  ExpectSettled(s, base);
  ExpectCleanStop(&s);
}

TEST(WebSocketSession, BadFramesCloseWithTheirCode) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  rfbtest::ServerFigures base = rfbtest::WaitAtRest(s.process, kBoundMs);
  struct Case {
    const char* what;
    Bytes bytes;
    uint16_t code;
  };
  // Each case opens its own session and sends one bad frame. Protocol errors close with 1002, the
  // text frame with 1003, and lengths over the cap with 1009. 0x82 is FIN with the binary opcode,
  // and 0xC2 is the same with a reserved bit set. A length of 2^63 has the top bit set, which
  // WebSocket forbids, so it gets 1002. 2^63 - 1 is legal but over the cap, so it gets 1009. Close
  // code 1005 may never be sent, so a close carrying it gets 1002.
  const std::vector<Case> cases = {
      {"unmasked binary", rfbtest::ClientFrame(rfbtest::kWsBinary, {1}, true, false), 1002},
      {"text", rfbtest::ClientFrame(rfbtest::kWsText, Text("hello")), 1003},
      {"reserved bit", rfbtest::ClientFrameHeader(0xC2, 1), 1002},
      {"opcode 3", rfbtest::ClientFrame(3, {1}), 1002},
      {"ping in fragments", rfbtest::ClientFrame(rfbtest::kWsPing, {1}, false), 1002},
      {"continuation with nothing open", rfbtest::ClientFrame(rfbtest::kWsContinuation, {1}), 1002},
      {"a header of 2^63 bytes", rfbtest::ClientFrameHeader(0x82, 1ull << 63), 1002},
      {"a header of 2^63-1 bytes", rfbtest::ClientFrameHeader(0x82, (1ull << 63) - 1), 1009},
      {"one byte over the cap", rfbtest::ClientFrameHeader(0x82, kFrameCap + 1), 1009},
      {"close with a bad code", rfbtest::ClientFrame(rfbtest::kWsClose, rfbtest::ClosePayload(1005)), 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebSocketClient ws;
    ASSERT_TRUE(OpenSession(s, &ws)) << ws.LastError();
    // The server's resident size before the frame. Growth must stay under 8 * 1024 kB, so no
    // announced length was allocated ahead of its data.
    long rssBefore = rfbtest::SampleServer(s.process).rssKb;
    ASSERT_TRUE(ws.SendRaw(c.bytes));
    Frame close;
    ASSERT_TRUE(ws.ReadUntilClose(&close, kBoundMs)) << ws.LastError();
    EXPECT_EQ(close.CloseCode(), c.code);
    EXPECT_TRUE(ws.WaitTcpClosed(kBoundMs));
    // Nothing of an announced length was set aside.
    EXPECT_LT(rfbtest::SampleServer(s.process).rssKb - rssBefore, 8 * 1024);
  }
  // After all ten cases the server is back where it started, and a plain viewer is still served.
  ExpectSettled(s, base);
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(c.Connect(s.host, s.process.Port()));
  EXPECT_TRUE(c.Handshake("", &init)) << c.LastError();
  ExpectCleanStop(&s);
}

TEST(WebSocketSession, FramesOfEveryLegalLengthUpToTheCap) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  WebSocketClient ws;
  ASSERT_TRUE(OpenSession(s, &ws)) << ws.LastError();
  // Cut texts whose frames take each length form, the last exactly the cap;
  // then a message cut across fragments with a ping among them. A key after
  // all of them proves every byte arrived in step.
  for (size_t frameSize : {size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{kFrameCap}}) {
    ASSERT_TRUE(ws.SendFrame(rfbtest::kWsBinary, CutText(frameSize - 8))) << frameSize;
  }
  Bytes key = KeyEvent(true, 'b');
  // The 8-byte key event is split into 3, 2 and 3 bytes across a fragmented message, with a ping
  // between fragments, where control frames are allowed.
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsBinary, Bytes(key.begin(), key.begin() + 3), false));
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsPing, Text("mid")));
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsContinuation, Bytes(key.begin() + 3, key.begin() + 5), false));
  ASSERT_TRUE(ws.SendFrame(rfbtest::kWsContinuation, Bytes(key.begin() + 5, key.end()), true));
  Frame pong;
  // No SetPixelFormat was sent, so the first frame back is the pong for "mid".
  ASSERT_TRUE(ws.ReadFrame(&pong, kBoundMs));
  EXPECT_EQ(pong.opcode, rfbtest::kWsPong);
  // The key event lands whole only if every byte of the cut texts before it was consumed in order.
  EXPECT_TRUE(rfbtest::WaitUntil(kBoundMs, [&] { return LogHas(s.inputLog, "key 0x42 0x30 down"); }))
      << rfbtest::ReadWholeFile(s.inputLog);
  // Bytes sent together with the request, before the answer, count too.
  WebSocketClient early;
  std::string hostPort = s.host + ":" + std::to_string(s.WebPort());
  // A fresh key for this request. The ping frame is appended straight after the head, so both
  // reach the server together.
  std::string request = rfbtest::UpgradeRequest(hostPort, "/websockify", rfbtest::NewKey());
  Bytes frame = rfbtest::ClientFrame(rfbtest::kWsPing, Text("early"));
  request.append(frame.begin(), frame.end());
  ASSERT_TRUE(early.Open(s.host, s.WebPort(), "", {}, 10000, request));
  EXPECT_EQ(early.Response().status, 101);
  Frame first;
  bool sawPong = false;
  // Up to three frames are read, since the server's version frame may come before the pong.
  for (int i = 0; i < 3 && !sawPong && early.ReadFrame(&first, kBoundMs); ++i) {
    sawPong = first.opcode == rfbtest::kWsPong && first.payload == Text("early");
  }
  EXPECT_TRUE(sawPong);
  ExpectCleanStop(&s);
}

TEST(WebSessions, OpeningOnesAreCappedAndTheRfbPortServesAfter) {
  // Sessions that never speak RFB each hold the handshake for its time (2 s in
  // the quick build); beyond four opening at once, the next is refused.
  WebServer s(QV_QUICK_BINARY);
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  rfbtest::ServerFigures base = rfbtest::WaitAtRest(s.process, kBoundMs);
  std::vector<std::unique_ptr<WebSocketClient>> silent;
  // Four sessions upgrade and then send nothing, each holding one of the opening places.
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<WebSocketClient>());
    ASSERT_TRUE(silent.back()->Open(s.host, s.WebPort()));
    EXPECT_TRUE(silent.back()->Upgraded()) << i;
  }
  WebSocketClient fifth;
  ASSERT_TRUE(fifth.Open(s.host, s.WebPort()));
  // The fifth is refused with 503 at the upgrade itself.
  EXPECT_EQ(fifth.Response().status, 503);
  EXPECT_NE(s.process.ReadTraceLog().find("HTTP 503 GET /websockify (too many sessions opening)\n"),
            std::string::npos);
  // A TCP viewer waits its turn and is then served.
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(c.Connect(s.host, s.process.Port()));
  // kBoundMs leaves room for the wait that the silent sessions cause.
  EXPECT_TRUE(c.Handshake("", &init, kBoundMs)) << c.LastError();
  c.Close();
  // The four clients are released before the server's figures are compared with base.
  silent.clear();
  ExpectSettled(s, base);
  ExpectCleanStop(&s);
}

// ---------------------------------------------------------------------------
// Hostile browsers.

TEST(WebHostile, AThousandHalfOpenUpgradeRequests) {
  WebServer s(QV_QUICK_BINARY);
  WebRoot w = MakeWebRoot(s.process.Dir());
  ASSERT_TRUE(Start(&s, rfbtest::WebStore(), {"--web-root", w.root}));
  rfbtest::ServerFigures base = rfbtest::WaitAtRest(s.process, kBoundMs);
  const std::string hostPort = s.host + ":" + std::to_string(s.WebPort());
  const std::string request = rfbtest::UpgradeRequest(hostPort, "/websockify", rfbtest::NewKey());
  // The first half of one upgrade request, the same bytes for every peer, so no head is ever
  // complete.
  const Bytes half(request.begin(), request.begin() + static_cast<long>(request.size() / 2));
  // In waves of a hundred at once, each sending half its request as soon as
  // it is through; all stay open.
  std::vector<std::unique_ptr<rfbtest::TcpPeer>> peers;
  for (int wave = 0; wave < 10; ++wave) {
    const size_t first = peers.size();
    for (int i = 0; i < 100; ++i) {
      peers.push_back(std::make_unique<rfbtest::TcpPeer>());
      // Each of the hundred connects with a bound of 0; any failure stops the test.
      ASSERT_TRUE(peers.back()->Connect(s.host, s.WebPort(), 0));
    }
    // Once all hundred are connected, each peer of the wave sends its half with a 5000 ms bound;
    // Send's result is not checked.
    for (size_t i = first; i < peers.size(); ++i) peers[i]->Send(half, 5000);
  }
  // Meanwhile the RFB port serves as ever.
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(c.Connect(s.host, s.process.Port()));
  ASSERT_TRUE(c.Handshake("", &init)) << c.LastError();
  // A default Format is enough to get one update, which shows the RFB port served a full session
  // under the load.
  ASSERT_TRUE(c.SetPixelFormat(rfbtest::Format()));
  rfbtest::Update update;
  EXPECT_TRUE(c.ReadFramebufferUpdate(&update)) << c.LastError();
  c.Close();
  // Every one of them is answered (408 after its time, or 503 at once) and
  // closed; then the server holds what it held before.
  int answered = 0;
  for (auto& peer : peers) {
    Bytes got;
    // A peer counts as answered when ReadUntilClosed succeeds within kBoundMs.
    if (peer->ReadUntilClosed(&got, kBoundMs)) ++answered;
  }
  // All 1000 peers must be answered and closed.
  EXPECT_EQ(answered, 1000);
  peers.clear();
  ExpectSettled(s, base);
  std::string response;
  // After the load, the web root still serves.
  ASSERT_TRUE(rfbtest::HttpExchange(s.host, s.WebPort(), "GET /vnc.html HTTP/1.1\r\nHost: h\r\n\r\n",
                                    &response));
  EXPECT_EQ(rfbtest::StatusOf(response), 200);
  ExpectCleanStop(&s);
}

TEST(WebHostile, ACloseAtEveryByteOfTheUpgrade) {
  WebServer s;
  ASSERT_TRUE(Start(&s, rfbtest::WebStore()));
  rfbtest::ServerFigures base = rfbtest::WaitAtRest(s.process, kBoundMs);
  const std::string hostPort = s.host + ":" + std::to_string(s.WebPort());
  std::string request = rfbtest::UpgradeRequest(hostPort, "/websockify", rfbtest::NewKey());
  // The request, then the viewer's version in a frame: the bridge's first bytes.
  Bytes whole(request.begin(), request.end());
  // The bytes a browser sends first: the upgrade request followed by the version frame.
  Bytes version = rfbtest::ClientFrame(rfbtest::kWsBinary, Text("RFB 003.003\n"));
  whole.insert(whole.end(), version.begin(), version.end());
  // cut runs from 0, a connection that sends nothing, up to whole.size(), the complete request and
  // frame, so each pass leaves the server's parsing at a different point.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    rfbtest::TcpPeer peer;
    ASSERT_TRUE(peer.Connect(s.host, s.WebPort(), 5000)) << cut;
    if (cut > 0) ASSERT_TRUE(peer.Send(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut))));
    // Half of them leave with an orderly close, half with a reset.
    if (cut % 2 == 0) {
      peer.ShutdownWrite();
    } else {
      peer.Reset();
    }
  }
  // With all those connections ended, the server must be back to its figures from before.
  ExpectSettled(s, base);
  // Both ports still serve.
  WebSocketClient ws;
  // A full browser session and a plain viewer must both still work after every cut.
  EXPECT_TRUE(OpenSession(s, &ws)) << ws.LastError();
  rfbtest::ServerInit init;
  Client c;
  ASSERT_TRUE(c.Connect(s.host, s.process.Port()));
  EXPECT_TRUE(c.Handshake("", &init)) << c.LastError();
  ExpectCleanStop(&s);
}

}  // namespace
