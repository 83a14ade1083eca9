// A real browser end to end: Debian's headless Chromium opens the address
// the server prints, is sent on to Debian's noVNC (served by the server from
// /usr/share/novnc), and noVNC connects over the WebSocket. A screenshot of
// the page must show the served picture pixel for pixel where noVNC's canvas
// lies; a click and a key typed into the page must reach the input log; and
// with a password, the password typed into noVNC's own dialog must let the
// session in. Screenshots are kept in the build tree for a person to look at.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/chromium.h"
#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/web_server.h"

namespace {

using rfbtest::Chromium;
using rfbtest::RgbImage;
using rfbtest::ServerProcess;

constexpr int kWidth = 320;
constexpr int kHeight = 200;
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr int kBoundMs = 60000;

const char kCanvasRect[] =
    "(() => { const c = document.querySelector('#noVNC_container canvas');"
    " if (!c) return ''; const r = c.getBoundingClientRect();"
    " return [r.left, r.top, r.width, r.height].join(','); })()";

std::string Artifacts() {
  std::string dir = QV_BROWSER_ARTIFACTS;
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Bands of colour, a gradient and a checkerboard: a picture that is shifted,
// scaled or mis-coloured anywhere does not match.
RgbImage Picture() {
  RgbImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &image.rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      if (y < 60) {
        static const uint8_t bands[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
        const uint8_t* b = bands[x * 8 / kWidth];
        p[0] = b[0];
        p[1] = b[1];
        p[2] = b[2];
      } else if (y < 120) {
        p[0] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
        p[1] = static_cast<uint8_t>((y - 60) * 4);
        p[2] = static_cast<uint8_t>(255 - x * 255 / (kWidth - 1));
      } else {
        bool light = ((x / 8) + (y / 8)) % 2 == 0;
        p[0] = light ? 230 : 20;
        p[1] = light ? 220 : 30;
        p[2] = light ? 40 : 140;
      }
    }
  }
  return image;
}

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
};

bool ParseRect(const std::string& text, Rect* r) {
  double v[4];
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  r->left = static_cast<int>(v[0]);
  r->top = static_cast<int>(v[1]);
  r->width = static_cast<int>(v[2]);
  r->height = static_cast<int>(v[3]);
  // The canvas sits on whole pixels at scale 1, or the comparison means nothing.
  return v[0] == r->left && v[1] == r->top;
}

// Pixels of the canvas area of the screenshot that differ from the picture;
// -1 when the screenshot cannot be read.
long Mismatches(const std::string& png, const Rect& canvas, const RgbImage& picture) {
  std::string ppm = png + ".ppm";
  rfbtest::RunResult r = rfbtest::RunBinary("/usr/bin/convert", {png, "-depth", "8", "ppm:" + ppm}, "", 60000);
  RgbImage shot;
  if (r.exitCode != 0 || !rfbtest::LoadPpm(ppm, &shot)) return -1;
  if (canvas.left + picture.width > shot.width || canvas.top + picture.height > shot.height) return -1;
  long wrong = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* want = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
      const uint8_t* got =
          &shot.rgb[(static_cast<size_t>(canvas.top + y) * shot.width + canvas.left + x) * 3];
      if (want[0] != got[0] || want[1] != got[1] || want[2] != got[2]) ++wrong;
    }
  }
  return wrong;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "Debian's chromium is not installed (scripts/deps.sh)";
    ASSERT_EQ(access("/usr/share/novnc/vnc.html", R_OK), 0) << "Debian's novnc is not installed (scripts/deps.sh)";
  }

  // The server on the picture, browsers served from Debian's noVNC.
  void StartServer(int security, const std::string& password) {
    picturePath_ = server_.Dir() + "/screen.ppm";
    inputLog_ = server_.Dir() + "/input.log";
    ASSERT_TRUE(rfbtest::WritePpm(picturePath_, Picture()));
    std::string error;
    ASSERT_TRUE(rfbtest::StartWebServer(&server_, rfbtest::WebStore(100, security, password),
                                        {"--screen-image", picturePath_, "--input-log", inputLog_}, &error))
        << error;
    ASSERT_TRUE(chromium_.Start(server_.Dir(), kWindowWidth, kWindowHeight, kBoundMs)) << chromium_.LastError();
  }

  // The address the server printed.
  std::string PrintedUrl() {
    std::string out;
    const std::string marker = "quorvalex: browsers open ";
    rfbtest::WaitUntil(kBoundMs, [&] { return (out = server_.ReadStdout()).find(marker) != std::string::npos; });
    size_t at = out.find(marker);
    if (at == std::string::npos) return std::string();
    size_t start = at + marker.size();
    return out.substr(start, out.find('\n', start) - start);
  }

  // Screenshots until the canvas shows the picture exactly; the last one is kept as `name`.
  void ExpectPictureOnPage(const std::string& name, Rect* canvas) {
    const std::string png = Artifacts() + "/" + name;
    if (!chromium_.WaitFor("document.documentElement.classList.contains('noVNC_connected')", kBoundMs)) {
      std::string error = chromium_.LastError();
      chromium_.Screenshot(png);
      FAIL() << error << "; the page as it was: " << png << "; the server's trace:\n" << server_.ReadTraceLog();
    }
    std::string rect;
    ASSERT_TRUE(chromium_.WaitFor(std::string(kCanvasRect) + ".endsWith('," + std::to_string(kWidth) + "," +
                                      std::to_string(kHeight) + "')",
                                  kBoundMs))
        << chromium_.LastError();
    ASSERT_TRUE(chromium_.Evaluate(kCanvasRect, &rect));
    ASSERT_TRUE(ParseRect(rect, canvas)) << rect;
    long wrong = -1;
    const int64_t deadline = rfbtest::NowMs() + kBoundMs;
    // The first update, and noVNC's passing status message over the page,
    // take a moment.
    while (rfbtest::NowMs() < deadline) {
      ASSERT_TRUE(chromium_.Screenshot(png)) << chromium_.LastError();
      wrong = Mismatches(png, *canvas, Picture());
      if (wrong == 0) break;
      usleep(500000);
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ from the picture in the canvas at " << rect << "; see " << png;
  }

  bool LogHas(const std::string& line) {
    return rfbtest::WaitUntil(kBoundMs, [&] {
      return rfbtest::ReadWholeFile(inputLog_).find(line + "\n") != std::string::npos;
    });
  }

  ServerProcess server_;
  Chromium chromium_;
  std::string picturePath_;
  std::string inputLog_;
};

TEST_F(Browser, NoVncShowsTheScreenAndWorksIt) {
  StartServer(1, "");
  std::string url = PrintedUrl();
  ASSERT_EQ(url, "http://" + rfbtest::ServerAddress() + ":" + std::to_string(rfbtest::WebPort(server_)) + "/");
  ASSERT_TRUE(chromium_.Navigate(url)) << chromium_.LastError();
  Rect canvas;
  ExpectPictureOnPage("novnc.png", &canvas);
  std::string location;
  ASSERT_TRUE(chromium_.Evaluate("location.pathname + location.search", &location));
  EXPECT_EQ(location, "/vnc.html?autoconnect=true&path=websockify");

  // A click on the canvas (which also gives it the keyboard), then a key.
  ASSERT_TRUE(chromium_.Click(canvas.left + 10, canvas.top + 10)) << chromium_.LastError();
  ASSERT_TRUE(chromium_.PressKey("q", "KeyQ", "q", 81)) << chromium_.LastError();
  EXPECT_TRUE(LogHas("key 0x51 0x10 down")) << rfbtest::ReadWholeFile(inputLog_);
  EXPECT_TRUE(LogHas("key 0x51 0x10 up")) << rfbtest::ReadWholeFile(inputLog_);
  // The click: left button down and up at (10, 10) of 320 x 200, scaled to 0..65535.
  EXPECT_TRUE(LogHas("mouse 0x8002 2040 3270")) << rfbtest::ReadWholeFile(inputLog_);
  EXPECT_TRUE(LogHas("mouse 0x8004 2040 3270")) << rfbtest::ReadWholeFile(inputLog_);

  // The session is a connection like any other.
  rfbtest::RunResult status = server_.Run({"status"});
  EXPECT_NE(status.out.find("connections: 1\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("icon: 113"), std::string::npos) << status.out;
  rfbtest::RunResult close = server_.Run({"close"});
  EXPECT_EQ(close.exitCode, 0);
  EXPECT_TRUE(chromium_.WaitFor("!document.documentElement.classList.contains('noVNC_connected')", kBoundMs))
      << chromium_.LastError();
}

TEST_F(Browser, PasswordTypedIntoNoVncsDialog) {
  StartServer(2, "pw42");
  std::string url = PrintedUrl();
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(chromium_.Navigate(url)) << chromium_.LastError();
  ASSERT_TRUE(chromium_.WaitFor("document.getElementById('noVNC_credentials_dlg').classList.contains('noVNC_open')"
                                " && document.activeElement && document.activeElement.id === 'noVNC_password_input'",
                                kBoundMs))
      << chromium_.LastError();
  // Typed, then sent with Enter, as a person does; the dialog may still be
  // sliding into place, so no click at a position that is moving.
  ASSERT_TRUE(chromium_.InsertText("pw42")) << chromium_.LastError();
  ASSERT_TRUE(chromium_.PressKey("Enter", "Enter", "\r", 13)) << chromium_.LastError();
  Rect canvas;
  ExpectPictureOnPage("novnc-password.png", &canvas);
}

}  // namespace
