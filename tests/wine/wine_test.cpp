// The Windows build under Wine, on the Xvfb display that scripts/test-wine
// starts inside a network namespace of its own. The server is driven as a
// viewer drives it (the RFB test client over loopback) and as another
// program on the device drives it (qvctl.exe: window messages and the
// settings dialog's controls); what it does is read off the X display
// (screenshots, the pointer position), a window of ours that records the
// keys and clicks it receives (keyrec.exe), and the registry.
//
// The environment comes from scripts/test-wine: DISPLAY, WINEPREFIX and the
// other Wine variables, QV_WINE_LOADER (the wine program to run .exe files
// with), QV_WINE_SCREEN (the Xvfb screen size, "640x480") and
// QV_WINE_ARTIFACTS (where screenshots are kept).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "resources/resource.h"
#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/support/web_server.h"
#include "tests/support/websocket_client.h"

extern char** environ;

namespace {

using rfbtest::RunBinary;
using rfbtest::RunResult;

constexpr int kWineStartMs = 90000;
constexpr int kCommandMs = 60000;

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

std::string Loader() { return Env("QV_WINE_LOADER", "wine"); }
std::string Helper(const std::string& name) { return std::string(QV_WINE_HELPERS) + "/" + name; }

// A Unix path as Wine's drive Z: (the root of the Unix file system) names it.
std::string WinPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

void ScreenSize(int* width, int* height) {
  std::string size = Env("QV_WINE_SCREEN", "640x480");
  *width = std::atoi(size.c_str());
  size_t x = size.find('x');
  *height = x == std::string::npos ? 0 : std::atoi(size.c_str() + x + 1);
}

std::string Artifacts() {
  std::string dir = Env("QV_WINE_ARTIFACTS", "wine-artifacts");
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `done` every 100 ms until it holds or timeoutMs have passed.
template <typename Predicate>
bool Eventually(int timeoutMs, Predicate done) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(100);
  }
}

RunResult Wine(const std::vector<std::string>& args, int timeoutMs = kCommandMs) {
  return RunBinary(Loader(), args, std::string(), timeoutMs);
}

// A control or button of the settings dialog, as qvctl.exe names it.
std::string Id(int controlId) { return std::to_string(controlId); }

// Window messages posted to the server's window, as qvctl.exe takes them: the
// system's close request, and the two that the program offers other programs
// (close the connection accepted last; the notification icon's callback,
// which opens the settings dialog).
const std::string kPostClose = std::to_string(platform::kWmClose);
const std::string kPostCloseConnection = "1023";
const std::string kPostIconTapped = "1024";

// qvctl.exe with these commands; see tests/wine/helpers/qvctl.cpp.
RunResult Ctl(std::vector<std::string> commands, int timeoutMs = kCommandMs) {
  commands.insert(commands.begin(), Helper("qvctl.exe"));
  RunResult r = Wine(commands, timeoutMs);
  // A Windows console writes its lines with CR LF.
  r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());
  return r;
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + "\nstdout:\n" +
         r.out + "\nstderr:\n" + r.err;
}

// TCP sockets of this namespace in /proc/net/tcp whose local port is `port`
// and whose state is `state` (hex, "0A" listening); any state when empty.
bool SocketOnPort(int port, const std::string& state) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
    if (state.empty() || st == state) return true;
  }
  return false;
}

// A display number whose port has no socket at all, so that no connection
// of an earlier test lingers on it.
int FreeDisplay() {
  for (int display = 20; display < 400; ++display) {
    if (!SocketOnPort(5900 + display, "")) return display;
  }
  return 400;
}

// Bytes as two-digit hexadecimal, the way a .reg file and qvctl regdump write them.
std::string Hex(const std::vector<uint8_t>& bytes, const char* separator) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    if (i > 0) out += separator;
    out += two;
  }
  return out;
}

std::vector<uint8_t> WideText(const std::string& ascii) {
  std::vector<uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> NarrowText(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

struct StoredSettings {
  int ufreq = 100;
  std::string sname = "WineDesk";
  int port = 0;
  int security = 1;
  int encoding = 5;
  std::string password = "";
  // When not empty: the "password" value is binary (type 3) with these
  // bytes, as if protected, instead of plain text.
  std::vector<uint8_t> protectedPassword;
  // The optional "http" value; none is written while it is negative.
  int http = -1;
};

// Replaces the server's registry key with these values: the numbers as wide
// decimal text and the two texts as 8-bit text, all of the text type.
void WriteSettings(const StoredSettings& s, const std::string& dir) {
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quorvalex]\r\n";
  auto value = [&](const char* name, const std::vector<uint8_t>& data) {
    reg += std::string("\"") + name + "\"=hex(1):" + Hex(data, ",") + "\r\n";
  };
  value("ufreq", WideText(std::to_string(s.ufreq)));
  // Wine's reg import misreads hex(1) data of odd length, so the 8-bit texts
  // get a second zero byte; the server reads them up to the first.
  auto padded = [](std::vector<uint8_t> bytes) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    return bytes;
  };
  value("sname", padded(NarrowText(s.sname)));
  value("port", WideText(std::to_string(s.port)));
  value("security", WideText(std::to_string(s.security)));
  value("encoding", WideText(std::to_string(s.encoding)));
  if (s.protectedPassword.empty()) {
    value("password", padded(NarrowText(s.password)));
  } else {
    reg += "\"password\"=hex:" + Hex(s.protectedPassword, ",") + "\r\n";
  }
  if (s.http >= 0) value("http", WideText(std::to_string(s.http)));
  // A file in UTF-16 with its byte-order mark: reg import then takes the
  // hex(1) bytes as they stand (from an 8-bit file it widens them).
  std::string utf16 = "\xff\xfe";
  for (char c : reg) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  std::string path = dir + "/settings.reg";
  std::ofstream(path, std::ios::binary) << utf16;
  Wine({"reg", "delete", "HKLM\\Software\\Quorvalex", "/f"});
  RunResult r = Wine({"reg", "import", WinPath(path)});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
}

struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// The values of HKLM\Software\Quorvalex as the registry holds them.
std::vector<std::pair<std::string, RegValue>> ReadSettings() {
  std::vector<std::pair<std::string, RegValue>> values;
  RunResult r = Ctl({"regdump"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, hex;
    RegValue v;
    if (!(fields >> name >> v.type)) continue;
    fields >> hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      v.data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    values.emplace_back(name, v);
  }
  return values;
}

const RegValue* Find(const std::vector<std::pair<std::string, RegValue>>& values,
                     const std::string& name) {
  for (const auto& v : values) {
    if (v.first == name) return &v.second;
  }
  return nullptr;
}

// A program under Wine in the background, its output in a file.
class WineProcess {
 public:
  WineProcess() = default;
  ~WineProcess() { Kill(); }
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;

  bool Start(const std::vector<std::string>& args, const std::string& outputPath) {
    std::vector<std::string> argvStrings = {Loader()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argvStrings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int r = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) pid_ = -1;
    exited_ = false;
    return r == 0;
  }

  // True when the process ended within timeoutMs; *code is its exit code
  // (128 + signal when a signal ended it).
  bool WaitExit(int timeoutMs, int* code) {
    if (pid_ < 0) return false;
    if (!exited_) {
      const bool done = Eventually(timeoutMs, [&] {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      });
      if (!done) return false;
    }
    if (code) *code = status_;
    return true;
  }

  bool Running() {
    int code;
    return pid_ >= 0 && !WaitExit(0, &code);
  }

  void Kill() {
    if (pid_ >= 0 && Running()) {
      kill(pid_, SIGKILL);
      WaitExit(10000, nullptr);
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The server under test: its settings written to the registry first, then
// started and awaited until its window exists and its port listens.
class WineServer {
 public:
  explicit WineServer(const std::string& dir) : dir_(dir) {}
  ~WineServer() { Stop(); }

  bool Start(StoredSettings settings) {
    settings_ = settings;
    WriteSettings(settings, dir_);
    if (!process_.Start({QV_WINE_EXE}, dir_ + "/server.log")) return false;
    started_ = true;
    RunResult window = Ctl({"wait-window", std::to_string(kWineStartMs)}, kWineStartMs + 30000);
    if (window.exitCode != 0) return false;
    return Eventually(kWineStartMs, [&] { return SocketOnPort(Port(), "0A"); });
  }

  // Asks the window to close, as any program may; the server then removes
  // its icon and ends. Returns the exit code, or -1 when it did not end.
  int Stop() {
    if (!started_) return -1;
    started_ = false;
    int code = -1;
    if (process_.Running()) Ctl({"post", kPostClose});
    if (!process_.WaitExit(30000, &code)) {
      process_.Kill();
      return -1;
    }
    return code;
  }

  WineProcess& Process() { return process_; }
  int Port() const { return 5900 + settings_.port; }
  const StoredSettings& Settings() const { return settings_; }

 private:
  std::string dir_;
  StoredSettings settings_;
  WineProcess process_;
  bool started_ = false;
};

// The whole X display, as a picture.
bool Screenshot(const std::string& path, rfbtest::RgbImage* image) {
  RunResult r = RunBinary("/usr/bin/import", {"-window", "root", "-depth", "8", "ppm:" + path}, "", 30000);
  if (r.exitCode != 0) {
    ADD_FAILURE() << "screenshot failed: " << Describe(r);
    return false;
  }
  return image == nullptr || rfbtest::LoadPpm(path, image);
}

// Keeps a picture of the display for a person to look at.
void SavePng(const std::string& name) {
  RunResult r = RunBinary("/usr/bin/import", {"-window", "root", Artifacts() + "/" + name}, "", 30000);
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
}

int CountColour(const rfbtest::RgbImage& image, uint8_t red, uint8_t green, uint8_t blue) {
  int count = 0;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    if (image.rgb[i] == red && image.rgb[i + 1] == green && image.rgb[i + 2] == blue) ++count;
  }
  return count;
}

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("DISPLAY").empty()) << "run through scripts/test-wine: no X display";
    char pattern[] = "/tmp/qv-wine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ScreenSize(&width_, &height_);
    ASSERT_GT(width_, 0);
    ASSERT_GT(height_, 0);
    address_ = rfbtest::ServerAddress();
    ASSERT_EQ(address_, "127.0.0.1") << "the host name must resolve to loopback here";
    // A plain root window, the same for every test, unless a test paints
    // a picture of its own.
    RunResult r = RunBinary("/usr/bin/xsetroot", {"-solid", "#336699"}, "", 30000);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
  }

  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) RunBinary("/bin/rm", {"-rf", dir_}, "", 30000);
  }

  StoredSettings Defaults() {
    StoredSettings s;
    s.port = FreeDisplay();
    return s;
  }

  WineServer& StartServer(const StoredSettings& s) {
    server_.reset(new WineServer(dir_));
    EXPECT_TRUE(server_->Start(s)) << "server did not come up; its output:\n"
                                   << ReadFile(dir_ + "/server.log");
    return *server_;
  }

  bool Connect(rfbtest::Client* client, const std::string& password, rfbtest::ServerInit* init) {
    if (!client->Connect(address_, server_->Port())) return false;
    return client->Handshake(password, init);
  }

  std::string dir_;
  std::string address_;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<WineServer> server_;
};

TEST_F(WineTest, HandshakeAnnouncesTheScreenAndTheName) {
  StartServer(Defaults());
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  EXPECT_EQ(init.width, width_);
  EXPECT_EQ(init.height, height_);
  EXPECT_EQ(init.name, "WineDesk");
  // The server's own format: 16 bits, depth 15, little-endian true colour,
  // 5 bits a component, red at 1, green at 6, blue at 11.
  EXPECT_EQ(init.format.bitsPerPixel, 16);
  EXPECT_EQ(init.format.depth, 15);
  EXPECT_FALSE(init.format.bigEndian);
  EXPECT_TRUE(init.format.trueColour);
  EXPECT_EQ(init.format.redMax, 31);
  EXPECT_EQ(init.format.greenMax, 31);
  EXPECT_EQ(init.format.blueMax, 31);
  EXPECT_EQ(init.format.redShift, 1);
  EXPECT_EQ(init.format.greenShift, 6);
  EXPECT_EQ(init.format.blueShift, 11);
  EXPECT_EQ(server_->Stop(), 0);
}

struct FrameCase {
  const char* name;
  int encoding;
  rfbtest::Format format;
};

rfbtest::Format Rgb565() {
  rfbtest::Format f;
  f.bitsPerPixel = 16;
  f.depth = 16;
  f.redMax = 31;
  f.greenMax = 63;
  f.blueMax = 31;
  f.redShift = 11;
  f.greenShift = 5;
  f.blueShift = 0;
  return f;
}

rfbtest::Format Rgb888() {
  rfbtest::Format f;
  f.bitsPerPixel = 32;
  f.depth = 24;
  f.redMax = 255;
  f.greenMax = 255;
  f.blueMax = 255;
  f.redShift = 16;
  f.greenShift = 8;
  f.blueShift = 0;
  return f;
}

rfbtest::Format Bgr233() {
  rfbtest::Format f;
  f.bitsPerPixel = 8;
  f.depth = 8;
  f.redMax = 7;
  f.greenMax = 7;
  f.blueMax = 3;
  f.redShift = 0;
  f.greenShift = 3;
  f.blueShift = 6;
  return f;
}

class WineFrameTest : public WineTest, public ::testing::WithParamInterface<FrameCase> {};

// Eight bars of distinct colours across the upper half, the same bars in
// the opposite order across the lower half: a frame that is mirrored,
// flipped or shifted cannot match it.
rfbtest::RgbImage BarsPicture(int width, int height) {
  static const uint8_t bars[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                     {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {51, 102, 153}};
  rfbtest::RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int bar = x * 8 / width;
      if (y >= height / 2) bar = 7 - bar;
      std::memcpy(&image.rgb[(static_cast<size_t>(y) * width + x) * 3], bars[bar], 3);
    }
  }
  return image;
}

TEST_P(WineFrameTest, PixelsMatchTheXDisplay) {
  const FrameCase& c = GetParam();
  rfbtest::RgbImage bars = BarsPicture(width_, height_);
  ASSERT_TRUE(rfbtest::WritePpm(dir_ + "/bars.ppm", bars));
  // ImageMagick's display paints the picture into the root window and leaves.
  RunBinary("/usr/bin/display", {"-window", "root", dir_ + "/bars.ppm"}, "", 30000);

  StoredSettings s = Defaults();
  s.encoding = c.encoding;
  StartServer(s);
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  ASSERT_TRUE(client.SetPixelFormat(c.format)) << client.LastError();
  // A viewer silent for five seconds is dropped, and a full Raw frame in
  // 50-byte pieces takes longer than that under Wine: keep asking, as real
  // viewers do, while the frame comes in.
  std::atomic<bool> reading{true};
  std::thread keepAlive([&] {
    while (reading.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (reading.load()) client.FramebufferUpdateRequest(true, 0, 0, 1, 1);
    }
  });
  rfbtest::Update update;
  bool received = client.ReadFramebufferUpdate(&update, 60000);
  reading.store(false);
  keepAlive.join();
  ASSERT_TRUE(received) << client.LastError();
  ASSERT_EQ(update.rects.size(), 1u);
  EXPECT_EQ(update.rects[0].encoding, c.encoding);
  EXPECT_EQ(update.rects[0].width, width_);
  EXPECT_EQ(update.rects[0].height, height_);

  // What X shows now, Wine's own windows (the notification area) included.
  rfbtest::RgbImage screen;
  ASSERT_TRUE(Screenshot(dir_ + "/screen.ppm", &screen));
  ASSERT_EQ(screen.width, width_);
  ASSERT_EQ(screen.height, height_);
  // The screenshot is the picture we painted, away from Wine's windows.
  for (int y : {height_ / 4, height_ * 3 / 4}) {
    for (int x : {width_ / 16, width_ * 7 / 16, width_ * 15 / 16}) {
      size_t i = (static_cast<size_t>(y) * width_ + x) * 3;
      EXPECT_EQ(0, std::memcmp(&screen.rgb[i], &bars.rgb[i], 3)) << "at " << x << "," << y;
    }
  }
  std::vector<uint32_t> expected = rfbtest::ExpectedPixels(screen, c.format);
  const std::vector<uint32_t>& got = client.Framebuffer();
  ASSERT_EQ(got.size(), expected.size());
  int wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i] && wrong++ < 5) {
      ADD_FAILURE() << "pixel " << i % width_ << "," << i / width_ << ": got " << got[i]
                    << ", expected " << expected[i];
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, WineFrameTest,
                         ::testing::Values(FrameCase{"Raw16", 0, Rgb565()},
                                           FrameCase{"Hextile16", 5, Rgb565()},
                                           FrameCase{"Raw32", 0, Rgb888()},
                                           FrameCase{"Hextile32", 5, Rgb888()},
                                           FrameCase{"Hextile8", 5, Bgr233()}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                           return std::string(info.param.name);
                         });

// The pointer position as the system's input knows it. Wine does not move
// the X pointer for injected events (xdotool getmouselocation stays where it
// was), so the position is asked of Wine itself.
bool PointerAt(int* x, int* y) {
  RunResult r = Ctl({"cursor"});
  return std::sscanf(r.out.c_str(), "cursor %d %d", x, y) == 2;
}

TEST_F(WineTest, PointerEventsMoveThePointer) {
  StartServer(Defaults());
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  // The server scales by the truncated quotient 65535 / size, and the system
  // maps 0..65535 back onto the screen: on 640 x 480 the factors are 102 and
  // 136, so (320, 240) lands at 32640 * 640 / 65536 = 318.75 and
  // 32640 * 480 / 65536 = 239.06. One pixel either way is the system's rounding.
  struct Case {
    uint16_t x, y;
  };
  for (Case c : {Case{320, 240}, Case{100, 50}, Case{600, 400}}) {
    ASSERT_TRUE(client.PointerEvent(0, c.x, c.y)) << client.LastError();
    const double wantX = static_cast<double>((65535 / width_) * c.x) * width_ / 65536.0;
    const double wantY = static_cast<double>((65535 / height_) * c.y) * height_ / 65536.0;
    int x = -1, y = -1;
    const bool arrived = Eventually(15000, [&] {
      return PointerAt(&x, &y) && std::abs(x - wantX) <= 1.5 && std::abs(y - wantY) <= 1.5;
    });
    EXPECT_TRUE(arrived) << "asked " << c.x << "," << c.y << "; pointer at " << x << "," << y
                         << ", expected about " << wantX << "," << wantY;
  }
}

// keyrec.exe in the background, recording into a file of the test's.
class Recorder {
 public:
  explicit Recorder(const std::string& dir) : path_(dir + "/keys.txt") {}
  bool Start() {
    if (!process_.Start({Helper("keyrec.exe"), WinPath(path_)}, path_ + ".log")) return false;
    return Eventually(kWineStartMs, [&] { return Text().find("ready\n") != std::string::npos; });
  }
  std::string Text() const { return ReadFile(path_); }
  // The characters of the WM_CHAR lines, in order.
  std::string Characters() const {
    std::istringstream lines(Text());
    std::string line, chars;
    while (std::getline(lines, line)) {
      unsigned code = 0;
      if (std::sscanf(line.c_str(), "char %x", &code) == 1) chars.push_back(static_cast<char>(code));
    }
    return chars;
  }
  WineProcess& Process() { return process_; }

 private:
  std::string path_;
  WineProcess process_;
};

TEST_F(WineTest, KeyEventsReachTheFocusedWindow) {
  StartServer(Defaults());
  Recorder recorder(dir_);
  ASSERT_TRUE(recorder.Start()) << recorder.Text();
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  // a, A (shift pressed around it), 1, ! (shift and 1), then Return from the
  // table of special keys.
  for (uint32_t keysym : {0x61u, 0x41u, 0x31u, 0x21u, 0xFF0Du}) {
    ASSERT_TRUE(client.KeyEvent(true, keysym)) << client.LastError();
    ASSERT_TRUE(client.KeyEvent(false, keysym)) << client.LastError();
  }
  const std::string want = "aA1!\r";
  EXPECT_TRUE(Eventually(20000, [&] { return recorder.Characters().size() >= want.size(); }))
      << recorder.Text();
  EXPECT_EQ(recorder.Characters(), want) << recorder.Text();
  const std::string text = recorder.Text();
  EXPECT_NE(text.find("keydown 41\n"), std::string::npos) << text;
  EXPECT_NE(text.find("keyup 41\n"), std::string::npos) << text;
  EXPECT_NE(text.find("keydown 0d\n"), std::string::npos) << text;
  // Shift went down for the capital and came up again after it.
  EXPECT_NE(text.find("keydown 10\n"), std::string::npos) << text;
  EXPECT_NE(text.find("keyup 10\n"), std::string::npos) << text;
}

TEST_F(WineTest, ButtonEventsReachTheWindowUnderThePointer) {
  StartServer(Defaults());
  Recorder recorder(dir_);
  ASSERT_TRUE(recorder.Start()) << recorder.Text();
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  // The recorder's window covers 100..399 x 100..299 of the screen.
  ASSERT_TRUE(client.PointerEvent(0, 250, 200));
  ASSERT_TRUE(client.PointerEvent(1, 250, 200));
  ASSERT_TRUE(client.PointerEvent(0, 250, 200));
  ASSERT_TRUE(client.PointerEvent(4, 250, 200));
  ASSERT_TRUE(client.PointerEvent(0, 250, 200));
  EXPECT_TRUE(Eventually(20000, [&] {
    std::string t = recorder.Text();
    return t.find("rbuttondown") != std::string::npos &&
           t.find("rbuttonup", t.find("rbuttondown")) != std::string::npos;
  })) << recorder.Text();
  const std::string text = recorder.Text();
  const size_t leftDown = text.find("lbuttondown");
  ASSERT_NE(leftDown, std::string::npos) << text;
  EXPECT_NE(text.find("lbuttonup", leftDown), std::string::npos) << text;
  int x = -1, y = -1;
  ASSERT_EQ(std::sscanf(text.c_str() + leftDown, "lbuttondown 0 %d %d", &x, &y), 2) << text;
  // 102 * 250 * 640 / 65536 = 249.0 and 136 * 200 * 480 / 65536 = 199.2 on
  // the screen; the window starts at 100, 100.
  if (width_ == 640 && height_ == 480) {
    EXPECT_NEAR(x, 149, 1) << text;
    EXPECT_NEAR(y, 99, 1) << text;
  }
}

TEST_F(WineTest, SecondInstanceEndsAtOnce) {
  StartServer(Defaults());
  RunResult second = Wine({QV_WINE_EXE}, kWineStartMs);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0) << Describe(second);
  // The first one goes on serving.
  EXPECT_TRUE(server_->Process().Running());
  rfbtest::Client client;
  rfbtest::ServerInit init;
  EXPECT_TRUE(Connect(&client, "", &init)) << client.LastError();
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(WineTest, CloseMessageEndsTheLastConnection) {
  StartServer(Defaults());
  // Before any viewer: nothing to close, and the server goes on.
  RunResult early = Ctl({"post", kPostCloseConnection});
  ASSERT_EQ(early.exitCode, 0) << Describe(early);
  rfbtest::Client first, last;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&first, "", &init)) << first.LastError();
  ASSERT_TRUE(Connect(&last, "", &init)) << last.LastError();
  RunResult close = Ctl({"post", kPostCloseConnection});
  ASSERT_EQ(close.exitCode, 0) << Describe(close);
  EXPECT_TRUE(last.WaitClosed(15000));
  // The other viewer keeps its connection: it still gets updates.
  ASSERT_TRUE(first.SetPixelFormat(Rgb565()));
  rfbtest::Update update;
  EXPECT_TRUE(first.ReadFramebufferUpdate(&update)) << first.LastError();
  EXPECT_EQ(server_->Stop(), 0);
}

// The notification icon, as Wine's notification area shows it on the X
// display: the idle picture has a grey screen, the connected one a bright
// green screen that nothing else on this display has.
TEST_F(WineTest, NotificationIconFollowsTheConnections) {
  StartServer(Defaults());
  rfbtest::RgbImage screen;
  const std::string shot = dir_ + "/tray.ppm";
  auto lime = [&] { return Screenshot(shot, &screen) ? CountColour(screen, 0, 255, 0) : -1; };
  ASSERT_TRUE(Eventually(20000, [&] { return Screenshot(shot, &screen) && CountColour(screen, 128, 128, 128) > 20; }))
      << "no idle icon on the display";
  EXPECT_EQ(lime(), 0);
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  EXPECT_TRUE(Eventually(20000, [&] { return lime() > 20; })) << "no connected icon";
  SavePng("tray-connected.png");
  client.Close();
  // The connection's end is noticed at its next read or update; then the
  // icon is idle again.
  EXPECT_TRUE(Eventually(30000, [&] { return lime() == 0; })) << "icon stays connected";
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_TRUE(Eventually(20000, [&] {
    return Screenshot(shot, &screen) && CountColour(screen, 128, 128, 128) < 20;
  })) << "icon left behind";
}

TEST_F(WineTest, PasswordSavedThroughTheDialog) {
  StoredSettings s = Defaults();
  StartServer(s);

  // The icon's message opens the dialog, filled from the settings.
  RunResult open = Ctl({"post", kPostIconTapped, "wait-dialog", "30000", "get", Id(IDC_DISPLAY),
                        "get", Id(IDC_NAME), "get", Id(IDC_FREQ), "selection", Id(IDC_ENCODING),
                        "selection", Id(IDC_SECURITY), "count", Id(IDC_ENCODING), "count",
                        Id(IDC_SECURITY)});
  ASSERT_EQ(open.exitCode, 0) << Describe(open);
  auto shows = [&](int controlId, const std::string& value) {
    return open.out.find(Id(controlId) + "=" + value + "\n") != std::string::npos;
  };
  EXPECT_TRUE(shows(IDC_DISPLAY, std::to_string(s.port))) << open.out;
  EXPECT_TRUE(shows(IDC_NAME, "WineDesk")) << open.out;
  EXPECT_TRUE(shows(IDC_FREQ, "100")) << open.out;
  EXPECT_TRUE(shows(IDC_ENCODING, "0")) << open.out;  // Hextile
  EXPECT_TRUE(shows(IDC_SECURITY, "0")) << open.out;  // None
  EXPECT_TRUE(shows(IDC_ENCODING, "2")) << open.out;  // two entries
  EXPECT_TRUE(shows(IDC_SECURITY, "2")) << open.out;

  // The dialog on the display, with its banner (the only navy there is).
  rfbtest::RgbImage screen;
  ASSERT_TRUE(Screenshot(dir_ + "/dialog.ppm", &screen));
  SavePng("dialog.png");
  EXPECT_GT(CountColour(screen, 0, 0, 128), 1000) << "no banner on the display";

  RunResult save = Ctl({"set", Id(IDC_PASSWORD), "s3cret", "set", Id(IDC_FREQ), "250", "select",
                        Id(IDC_SECURITY), "1", "press", Id(IDC_SAVE), "press", Id(IDC_OK),
                        "wait-no-dialog", "20000"});
  ASSERT_EQ(save.exitCode, 0) << Describe(save);

  auto values = ReadSettings();
  const RegValue* security = Find(values, "security");
  const RegValue* password = Find(values, "password");
  const RegValue* sname = Find(values, "sname");
  const RegValue* ufreq = Find(values, "ufreq");
  const RegValue* port = Find(values, "port");
  const RegValue* encoding = Find(values, "encoding");
  ASSERT_TRUE(security && password && sname && ufreq && port && encoding);
  EXPECT_EQ(security->type, 1u);
  EXPECT_EQ(security->data, WideText("2"));
  EXPECT_EQ(ufreq->type, 1u);
  EXPECT_EQ(ufreq->data, WideText("250"));
  EXPECT_EQ(port->data, WideText(std::to_string(s.port)));
  EXPECT_EQ(encoding->data, WideText("5"));
  EXPECT_EQ(sname->type, 1u);
  EXPECT_EQ(sname->data, NarrowText("WineDesk"));
  EXPECT_EQ(password->type, 3u);
  const std::string blob(password->data.begin(), password->data.end());
  EXPECT_EQ(blob.find("s3cret"), std::string::npos) << "password stored in the clear";
  EXPECT_EQ(Hex(password->data, "").find(Hex(WideText("s3cret"), "").substr(0, 20)),
            std::string::npos)
      << "password stored in the clear as wide text";

  // The registry's own tool sees the numbers as text.
  RunResult query = Wine({"reg", "query", "HKLM\\Software\\Quorvalex", "/v", "ufreq"});
  EXPECT_NE(query.out.find("REG_SZ"), std::string::npos) << Describe(query);
  EXPECT_NE(query.out.find("250"), std::string::npos) << Describe(query);
  query = Wine({"reg", "query", "HKLM\\Software\\Quorvalex", "/v", "password"});
  EXPECT_NE(query.out.find("REG_BINARY"), std::string::npos) << Describe(query);

  // Connections accepted from now on ask for the password.
  {
    rfbtest::Client client;
    rfbtest::ServerInit init;
    EXPECT_TRUE(Connect(&client, "s3cret", &init)) << client.LastError();
  }
  {
    rfbtest::Client client;
    rfbtest::ServerInit init;
    ASSERT_TRUE(client.Connect(address_, server_->Port()));
    EXPECT_FALSE(client.Handshake("wrong", &init));
  }

  // A restart reads the protected password back.
  EXPECT_EQ(server_->Stop(), 0);
  WineProcess again;
  ASSERT_TRUE(again.Start({QV_WINE_EXE}, dir_ + "/server2.log"));
  ASSERT_TRUE(Eventually(kWineStartMs, [&] { return SocketOnPort(5900 + s.port, "0A"); }));
  {
    rfbtest::Client client;
    rfbtest::ServerInit init;
    ASSERT_TRUE(client.Connect(address_, 5900 + s.port));
    EXPECT_TRUE(client.Handshake("s3cret", &init)) << client.LastError();
  }
  Ctl({"post", kPostClose});
  int code = -1;
  EXPECT_TRUE(again.WaitExit(30000, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(WineTest, PasswordThatDoesNotUnprotectMeansDefaults) {
  // Every value is there, but the protected password is not one this
  // machine made: the server runs on the defaults, display 0 and "Kestrel".
  StoredSettings s = Defaults();
  s.port = 0;
  s.sname = "NotUsed";
  s.protectedPassword = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11};
  ASSERT_FALSE(SocketOnPort(5900, ""));
  StartServer(s);
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  EXPECT_EQ(init.name, "Kestrel");
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(WineTest, ShutdownButtonEndsTheProgram) {
  StartServer(Defaults());
  rfbtest::Client client;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
  RunResult r = Ctl({"post", kPostIconTapped, "wait-dialog", "30000", "press", Id(IDC_SHUTDOWN)});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  int code = -1;
  EXPECT_TRUE(server_->Process().WaitExit(30000, &code));
  EXPECT_EQ(code, 0);
  // The viewer's connection ends with the process.
  EXPECT_TRUE(client.WaitClosed(15000));
}

TEST_F(WineTest, CloseRequestEndsTheProgram) {
  StartServer(Defaults());
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_FALSE(SocketOnPort(server_->Port(), "0A"));
}

// Shutdown ends the process while connection threads are in the middle of
// their work: capturing, encoding, sending, writing trace lines. None of
// them may meet the program's state torn down under it, so every end is a
// clean one with code 0, however the threads stand at that moment.
TEST_F(WineTest, ShutdownWhileUpdatesFlowEndsCleanly) {
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StoredSettings s = Defaults();
    s.ufreq = 10;  // the update thread is nearly always busy
    StartServer(s);
    rfbtest::Client client;
    rfbtest::ServerInit init;
    ASSERT_TRUE(Connect(&client, "", &init)) << client.LastError();
    ASSERT_TRUE(client.SetPixelFormat(Rgb565())) << client.LastError();
    // The viewer reads every update and asks for the next, as viewers do;
    // the asking also keeps it from being taken for a silent one.
    std::atomic<int> updates{0};
    std::thread viewer([&] {
      rfbtest::Update update;
      while (client.ReadFramebufferUpdate(&update, 20000)) {
        updates.fetch_add(1);
        if (!client.FramebufferUpdateRequest(true, 0, 0, init.width, init.height)) break;
      }
    });
    const bool flowing = Eventually(30000, [&] { return updates.load() >= 3; });
    RunResult shutdown;
    if (flowing) {
      shutdown = Ctl({"post", kPostIconTapped, "wait-dialog", "30000", "press", Id(IDC_SHUTDOWN)});
    }
    int code = -1;
    const bool ended = flowing && server_->Process().WaitExit(30000, &code);
    // Whatever happened, the viewer's reads end once the process is gone.
    if (!ended) server_->Process().Kill();
    viewer.join();
    ASSERT_TRUE(flowing) << "no updates before the shutdown: " << updates.load();
    ASSERT_EQ(shutdown.exitCode, 0) << Describe(shutdown);
    ASSERT_TRUE(ended) << "the server did not end after Shutdown";
    ASSERT_EQ(code, 0) << "after " << updates.load() << " updates; server output:\n"
                       << ReadFile(dir_ + "/server.log");
  }
}

// The number in the "windows N" line of qvctl's output, or -1.
int WindowsLine(const std::string& out) {
  size_t at = out.rfind("windows ");
  int count = -1;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "windows %d", &count) != 1) {
    return -1;
  }
  return count;
}

// The settings dialog is modeless, so OK must destroy it, with its controls
// and its banner, rather than leave it hidden: fifty openings and OKs leave
// the server's process with the top-level windows it had before them.
TEST_F(WineTest, SettingsDialogLeavesNoWindowBehind) {
  StartServer(Defaults());
  RunResult first = Ctl({"windows"});
  ASSERT_EQ(first.exitCode, 0) << Describe(first);
  const int before = WindowsLine(first.out);
  ASSERT_GT(before, 0) << first.out;

  constexpr int kCycles = 50;
  std::vector<std::string> cycles;
  for (int i = 0; i < kCycles; ++i) {
    for (const std::string& command : {std::string("post"), kPostIconTapped,
                                       std::string("wait-dialog"), std::string("30000"),
                                       std::string("press"), Id(IDC_OK),
                                       std::string("wait-no-dialog"), std::string("30000")}) {
      cycles.push_back(command);
    }
  }
  cycles.push_back("windows");
  RunResult run = Ctl(cycles, 600000);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(WindowsLine(run.out), before) << "after " << kCycles << " openings and OKs";

  // The next opening still builds a whole dialog, filled once, and the count
  // sees it (the dialog and, on Wine and Windows, the lists of its drop-down
  // boxes are top-level windows).
  RunResult open = Ctl({"post", kPostIconTapped, "wait-dialog", "30000", "get", Id(IDC_DISPLAY),
                        "count", Id(IDC_ENCODING), "windows"});
  ASSERT_EQ(open.exitCode, 0) << Describe(open);
  EXPECT_NE(open.out.find(Id(IDC_DISPLAY) + "=" + std::to_string(server_->Settings().port) + "\n"),
            std::string::npos)
      << open.out;
  EXPECT_NE(open.out.find(Id(IDC_ENCODING) + "=2\n"), std::string::npos) << open.out;
  EXPECT_GT(WindowsLine(open.out), before) << open.out;
  EXPECT_EQ(server_->Stop(), 0);
}

// The browser listener of the Windows build: its SHA-1 and Base64 come from
// the CryptoAPI, its files from the `web` folder beside the executable, and
// its stream pair is a loopback connection. The opening must carry the
// accept value for the key, and the first frame must be the version exactly.
TEST_F(WineTest, BrowserWebSocketAndFiles) {
  std::string webDir = std::string(QV_WINE_EXE);
  webDir = webDir.substr(0, webDir.rfind('/')) + "/web";
  mkdir(webDir.c_str(), 0755);
  std::ofstream(webDir + "/probe.html") << "<!doctype html><title>probe</title>\n";
  StoredSettings settings = Defaults();
  settings.http = 1;
  WineServer& server = StartServer(settings);
  const int webPort = 5800 + settings.port;
  ASSERT_TRUE(Eventually(kWineStartMs, [&] { return SocketOnPort(webPort, "0A"); }));

  {
    // The RFC's own key in a request written out whole, then a fresh one.
    rfbtest::WebSocketClient ws;
    const std::string hostPort = address_ + ":" + std::to_string(webPort);
    ASSERT_TRUE(ws.Open(address_, webPort, "", {}, 30000,
                        rfbtest::UpgradeRequest(hostPort, "/websockify", "dGhlIHNhbXBsZSBub25jZQ==",
                                                {"Sec-WebSocket-Protocol: binary"})))
        << ws.LastError();
    EXPECT_EQ(ws.Response().status, 101) << ws.Response().head;
    EXPECT_EQ(ws.Response().Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ws.Response().Header("Sec-WebSocket-Protocol"), "binary");
    rfbtest::Frame frame;
    ASSERT_TRUE(ws.ReadFrame(&frame, 30000)) << ws.LastError();
    EXPECT_TRUE(frame.fin);
    EXPECT_FALSE(frame.masked);
    EXPECT_EQ(frame.opcode, rfbtest::kWsBinary);
    EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "RFB 003.003\n");
  }
  {
    // A whole viewer through the WebSocket: the picture arrives.
    rfbtest::WebSocketTunnel tunnel;
    ASSERT_TRUE(tunnel.Start(address_, webPort));
    rfbtest::Client client;
    rfbtest::ServerInit init;
    ASSERT_TRUE(client.Connect("127.0.0.1", tunnel.Port(), 30000));
    ASSERT_TRUE(client.Handshake("", &init, 30000)) << client.LastError();
    EXPECT_EQ(init.name, "WineDesk");
    ASSERT_TRUE(client.SetPixelFormat(rfbtest::Format()));
    rfbtest::Update update;
    ASSERT_TRUE(client.ReadFramebufferUpdate(&update, 30000)) << client.LastError();
    EXPECT_EQ(client.Width(), width_);
  }
  // Files from the folder beside the executable, and nothing outside it.
  struct Row {
    const char* target;
    int status;
  };
  for (const Row& row : {Row{"/probe.html", 200}, Row{"/../quorvalex.exe", 404},
                         Row{"/%2e%2e/quorvalex.exe", 404}, Row{"/..%5cquorvalex.exe", 404},
                         Row{"/probe.html.", 404}, Row{"/PROBE.HTML::$DATA", 404},
                         Row{"/con", 404}, Row{"/C:%5cwindows%5cwin.ini", 404}}) {
    std::string response;
    ASSERT_TRUE(rfbtest::HttpExchange(address_, webPort,
                                      std::string("GET ") + row.target + " HTTP/1.1\r\nHost: h\r\n\r\n",
                                      &response, 30000))
        << row.target;
    EXPECT_EQ(rfbtest::StatusOf(response), row.status) << row.target << "\n" << response;
    if (row.status == 200) {
      EXPECT_NE(response.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(response.find("<title>probe</title>"), std::string::npos);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  std::remove((webDir + "/probe.html").c_str());
  rmdir(webDir.c_str());
}

}  // namespace
