// Viewers we did not write, against the real binary: libvncclient in 16 and 32
// bits, and vncsnapshot as a person would run it; in the changed-region scheme
// libvncclient in 8, 16 and 32 bits, and TigerVNC's vncviewer on an Xvfb
// display of its own, compared by screenshot.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

// libvncclient keeps a few blocks of its own until the process ends (and more
// after a refused login); they are its business, not a leak of ours.
extern char** environ;

extern "C" const char* __lsan_default_suppressions() { return "leak:libvncclient.so\n"; }

namespace {

using rfbtest::NumberValue;
using rfbtest::RgbImage;
using rfbtest::ServerProcess;
using rfbtest::TextValue;

// Blocks of colour with some noise: exact for libvncclient, and kind to the
// JPEG that vncsnapshot writes.
RgbImage Picture(int width, int height) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(11);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image.rgb[(static_cast<size_t>(y) * width + x) * 3];
      int block = (x / 16) + (y / 16) * 7;
      p[0] = static_cast<uint8_t>(block * 53);
      p[1] = static_cast<uint8_t>(block * 97 + 40);
      p[2] = static_cast<uint8_t>(255 - block * 31);
    }
  }
  return image;
}

bool StartServer(ServerProcess* server, const RgbImage& picture, int encoding, int security,
                 const std::string& password) {
  std::string path = server->Dir() + "/screen.ppm";
  if (!rfbtest::WritePpm(path, picture)) return false;
  std::vector<rfbtest::RegistryValue> values = {
      NumberValue("ufreq", 50), TextValue("sname", "Kestrel"), NumberValue("security", security),
      NumberValue("encoding", encoding), TextValue("password", password)};
  server->WriteRegistry(values);
  return server->Start({"--screen-image", path});
}

std::string* passwordForClient = nullptr;

char* GivePassword(rfbClient*) { return strdup(passwordForClient->c_str()); }

bool frameDone = false;
void FrameDone(rfbClient*) { frameDone = true; }

// Connects libvncclient with the given pixel size and waits for one whole
// frame. False when the connection or the password is refused.
bool FetchWithLibvncclient(int port, int bytesPerPixel, const std::string& password,
                           std::vector<uint32_t>* pixels, rfbtest::Format* format) {
  int bitsPerSample = bytesPerPixel == 2 ? 5 : 8;
  rfbClient* client = rfbGetClient(bitsPerSample, 3, bytesPerPixel);
  std::string pw = password;
  passwordForClient = &pw;
  frameDone = false;
  client->serverHost = strdup(rfbtest::ServerAddress().c_str());
  client->serverPort = port;
  client->appData.encodingsString = "raw hextile";
  client->GetPassword = GivePassword;
  client->FinishedFrameBufferUpdate = FrameDone;
  if (!rfbInitClient(client, nullptr, nullptr)) return false;  // frees the client
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  while (!frameDone && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    int n = WaitForMessage(client, 200000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) {
      ok = false;
      break;
    }
  }
  ok = ok && frameDone;
  if (ok) {
    format->bitsPerPixel = client->format.bitsPerPixel;
    format->depth = client->format.depth;
    format->bigEndian = client->format.bigEndian;
    format->trueColour = client->format.trueColour;
    format->redMax = client->format.redMax;
    format->greenMax = client->format.greenMax;
    format->blueMax = client->format.blueMax;
    format->redShift = client->format.redShift;
    format->greenShift = client->format.greenShift;
    format->blueShift = client->format.blueShift;
    size_t count = static_cast<size_t>(client->width) * client->height;
    pixels->resize(count);
    for (size_t i = 0; i < count; ++i) {
      (*pixels)[i] = rfbtest::LoadPixel(client->frameBuffer + i * bytesPerPixel, bytesPerPixel,
                                        client->format.bigEndian);
    }
  }
  rfbClientCleanup(client);
  return ok;
}

TEST(Libvncclient, GetsTheExactPictureIn16And32Bits) {
  for (int encoding : {0, 5}) {
    ServerProcess server;
    RgbImage picture = Picture(75, 41);
    ASSERT_TRUE(StartServer(&server, picture, encoding, 1, "")) << server.LastError();
    for (int bytesPerPixel : {2, 4}) {
      SCOPED_TRACE("encoding " + std::to_string(encoding) + ", bytes per pixel " +
                   std::to_string(bytesPerPixel));
      std::vector<uint32_t> pixels;
      rfbtest::Format format;
      ASSERT_TRUE(FetchWithLibvncclient(server.Port(), bytesPerPixel, "", &pixels, &format));
      EXPECT_EQ(rfbtest::ExpectedPixels(picture, format), pixels);
    }
  }
}

TEST(Libvncclient, PasswordIsCheckedWithItsOwnDes) {
  ServerProcess server;
  RgbImage picture = Picture(32, 16);
  ASSERT_TRUE(StartServer(&server, picture, 5, 2, "s3cr3t!x")) << server.LastError();
  std::vector<uint32_t> pixels;
  rfbtest::Format format;
  EXPECT_TRUE(FetchWithLibvncclient(server.Port(), 4, "s3cr3t!x", &pixels, &format));
  EXPECT_EQ(rfbtest::ExpectedPixels(picture, format), pixels);
  EXPECT_FALSE(FetchWithLibvncclient(server.Port(), 4, "wrong", &pixels, &format));
  // Still serving after a refusal.
  EXPECT_TRUE(FetchWithLibvncclient(server.Port(), 2, "s3cr3t!x", &pixels, &format));
}

// vncsnapshot writes a JPEG; ImageMagick turns it into a PPM to compare with
// what we served, allowing for JPEG's small losses.
double MeanDifference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / a.rgb.size();
}

bool Snapshot(const ServerProcess& server, const std::string& passwordFile, RgbImage* shot) {
  std::string jpeg = server.Dir() + "/shot.jpg";
  std::string ppm = server.Dir() + "/shot.ppm";
  std::remove(jpeg.c_str());
  std::vector<std::string> args = {"-quiet", "-quality", "100"};
  if (!passwordFile.empty()) {
    args.push_back("-passwd");
    args.push_back(passwordFile);
  }
  args.push_back(rfbtest::ServerAddress() + ":" + std::to_string(server.Display()));
  args.push_back(jpeg);
  rfbtest::RunResult r = rfbtest::RunBinary("/usr/bin/vncsnapshot", args, "", 30000);
  if (r.exitCode != 0) return false;
  rfbtest::RunResult c = rfbtest::RunBinary("/usr/bin/convert", {jpeg, ppm}, "", 30000);
  return c.exitCode == 0 && rfbtest::LoadPpm(ppm, shot);
}

TEST(Vncsnapshot, TakesACorrectSnapshot) {
  ServerProcess server;
  RgbImage picture = Picture(128, 96);
  ASSERT_TRUE(StartServer(&server, picture, 5, 1, "")) << server.LastError();
  RgbImage shot;
  ASSERT_TRUE(Snapshot(server, "", &shot));
  EXPECT_LT(MeanDifference(picture, shot), 6.0);
}

TEST(Vncsnapshot, UsesAPasswordFileFromVncpasswd) {
  ServerProcess server;
  RgbImage picture = Picture(64, 48);
  ASSERT_TRUE(StartServer(&server, picture, 0, 2, "letmein")) << server.LastError();
  std::string good = server.Dir() + "/good.passwd";
  std::string bad = server.Dir() + "/bad.passwd";
  rfbtest::RunResult made = rfbtest::RunBinary("/usr/bin/vncpasswd", {"-f"}, "letmein\n");
  ASSERT_EQ(0, made.exitCode);
  FILE* f = std::fopen(good.c_str(), "wb");
  std::fwrite(made.out.data(), 1, made.out.size(), f);
  std::fclose(f);
  rfbtest::RunResult wrong = rfbtest::RunBinary("/usr/bin/vncpasswd", {"-f"}, "nottheone\n");
  f = std::fopen(bad.c_str(), "wb");
  std::fwrite(wrong.out.data(), 1, wrong.out.size(), f);
  std::fclose(f);

  RgbImage shot;
  ASSERT_TRUE(Snapshot(server, good, &shot));
  EXPECT_LT(MeanDifference(picture, shot), 6.0);
  EXPECT_FALSE(Snapshot(server, bad, &shot));
}

// ---------------------------------------------------------------------------
// The changed-region scheme.

bool StartChangedServer(ServerProcess* server, const std::string& screenArgument,
                        const std::string& screenValue, int encoding) {
  server->WriteRegistry({NumberValue("ufreq", 100), TextValue("sname", "Kestrel"),
                         NumberValue("security", 1), NumberValue("encoding", encoding),
                         TextValue("password", ""), NumberValue("updates", 1)});
  return server->Start({screenArgument, screenValue});
}

// A copy with new colours in three places apart, one of them flat.
RgbImage ChangedInThreePlaces(RgbImage image, int round) {
  auto paint = [&](int x0, int y0, int w, int h, bool flat) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        uint8_t* p = &image.rgb[(static_cast<size_t>(y) * image.width + x) * 3];
        for (int k = 0; k < 3; ++k) {
          p[k] = static_cast<uint8_t>(flat ? 40 * round + 60 * k : p[k] + 97 + x * k + y + round);
        }
      }
    }
  };
  paint(2, 3, 20, 10, false);
  paint(image.width - 20, image.height - 15, 18, 12, false);
  paint(30, 20, 16, 16, true);
  return image;
}

struct Tally {
  int rectsInUpdate = 0;
  int mostRects = 0;
  int updates = 0;
};
Tally* tally = nullptr;
void CountRect(rfbClient*, int, int, int, int) { ++tally->rectsInUpdate; }
void CountUpdate(rfbClient*) {
  tally->mostRects = std::max(tally->mostRects, tally->rectsInUpdate);
  tally->rectsInUpdate = 0;
  ++tally->updates;
}

std::vector<uint32_t> FramebufferOf(rfbClient* client, int bytesPerPixel) {
  const size_t count = static_cast<size_t>(client->width) * client->height;
  std::vector<uint32_t> pixels(count);
  for (size_t i = 0; i < count; ++i) {
    pixels[i] = rfbtest::LoadPixel(client->frameBuffer + i * bytesPerPixel, bytesPerPixel,
                                   client->format.bigEndian);
  }
  return pixels;
}

rfbtest::Format FormatOf(const rfbClient* client) {
  rfbtest::Format format;
  format.bitsPerPixel = client->format.bitsPerPixel;
  format.depth = client->format.depth;
  format.bigEndian = client->format.bigEndian;
  format.trueColour = client->format.trueColour;
  format.redMax = client->format.redMax;
  format.greenMax = client->format.greenMax;
  format.blueMax = client->format.blueMax;
  format.redShift = client->format.redShift;
  format.greenShift = client->format.greenShift;
  format.blueShift = client->format.blueShift;
  return format;
}

// Runs libvncclient's own loop (it asks again after each update) until its
// picture is `expected` or 15 seconds have passed.
bool RunUntilPicture(rfbClient* client, int bytesPerPixel, const RgbImage& expected) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    if (FramebufferOf(client, bytesPerPixel) == rfbtest::ExpectedPixels(expected, FormatOf(client))) {
      return true;
    }
    const int n = WaitForMessage(client, 200000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) return false;
  }
  return false;
}

// libvncclient asks, gets the whole picture, then the changes as several
// rectangles of one update, decoded exactly, in every pixel size and both
// encodings.
TEST(Libvncclient, ChangedRegionsInEveryPixelSize) {
  for (int encoding : {0, 5}) {
    ServerProcess server;
    RgbImage picture = Picture(90, 60);
    const std::string path = server.Dir() + "/screen.ppm";
    ASSERT_TRUE(rfbtest::WritePpm(path, picture));
    ASSERT_TRUE(StartChangedServer(&server, "--screen-image", path, encoding)) << server.LastError();
    int round = 0;
    for (int bytesPerPixel : {1, 2, 4}) {
      SCOPED_TRACE("encoding " + std::to_string(encoding) + ", bytes per pixel " +
                   std::to_string(bytesPerPixel));
      // 8 bits a pixel: two bits a component.
      rfbClient* client = rfbGetClient(bytesPerPixel == 1 ? 2 : bytesPerPixel == 2 ? 5 : 8, 3,
                                       bytesPerPixel);
      Tally counted;
      tally = &counted;
      client->serverHost = strdup(rfbtest::ServerAddress().c_str());
      client->serverPort = server.Port();
      client->appData.encodingsString = encoding == 5 ? "hextile raw" : "raw";
      client->GotFrameBufferUpdate = CountRect;
      client->FinishedFrameBufferUpdate = CountUpdate;
      ASSERT_TRUE(rfbInitClient(client, nullptr, nullptr));
      EXPECT_TRUE(RunUntilPicture(client, bytesPerPixel, picture)) << "the first picture";
      const int before = counted.updates;
      counted.mostRects = 0;
      picture = ChangedInThreePlaces(picture, ++round);
      const std::string next = server.Dir() + "/next.ppm";
      ASSERT_TRUE(rfbtest::WritePpm(next, picture));
      ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
      EXPECT_TRUE(RunUntilPicture(client, bytesPerPixel, picture)) << "the changed picture";
      EXPECT_GT(counted.updates, before);
      EXPECT_GE(counted.mostRects, 3) << "the three places in one update";
      rfbClientCleanup(client);
      tally = nullptr;
    }
  }
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program in the background with an environment of its own, ended by the
// test (SIGTERM, then SIGKILL) if it has not ended.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
             const std::string& logPath) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.push_back(*e);
    for (const std::string& e : extraEnv) envStrings.push_back(e);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// An X display number with neither a socket nor a lock file.
int FreeXDisplay() {
  for (int display = 120; display < 400; ++display) {
    struct stat info;
    if (stat(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), &info) != 0 &&
        stat(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), &info) != 0) {
      return display;
    }
  }
  return -1;
}

// The X display as RGB rows, through ImageMagick's import.
bool ScreenshotOf(const std::string& display, const std::string& path, RgbImage* image) {
  rfbtest::RunResult r = rfbtest::RunBinary(
      "/usr/bin/import", {"-display", display, "-window", "root", "-depth", "8", "ppm:" + path}, "",
      30000);
  return r.exitCode == 0 && rfbtest::LoadPpm(path, image);
}

// What the server shows now, fetched by our own client as 24-bit RGB.
bool FetchPicture(const ServerProcess& server, RgbImage* image) {
  rfbtest::Client c;
  rfbtest::ServerInit init;
  if (!c.Connect(rfbtest::ServerAddress(), server.Port()) || !c.Handshake("", &init)) return false;
  rfbtest::Format rgb;  // 32 bits, red at 16, green at 8, blue at 0
  if (!c.SetPixelFormat(rgb) || !c.FramebufferUpdateRequest(false, 0, 0, init.width, init.height)) {
    return false;
  }
  rfbtest::Update update;
  if (!c.ReadFramebufferUpdate(&update)) return false;
  image->width = init.width;
  image->height = init.height;
  image->rgb.clear();
  for (uint32_t v : c.Framebuffer()) {
    image->rgb.push_back(static_cast<uint8_t>(v >> 16));
    image->rgb.push_back(static_cast<uint8_t>(v >> 8));
    image->rgb.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Tries for a while to find the viewer's screen equal to a picture fetched
// just before: the test card's clock may tick between the two.
bool ViewerShowsTheServersPicture(const ServerProcess& server, const std::string& display,
                                  const std::string& shotPath, RgbImage* shot) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    RgbImage fetched;
    if (!FetchPicture(server, &fetched)) return false;
    // The viewer's next incremental update comes within the polling interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!ScreenshotOf(display, shotPath, shot)) return false;
    if (shot->width == fetched.width && shot->height == fetched.height && shot->rgb == fetched.rgb) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// TigerVNC's viewer full-screen on an Xvfb display the size of the test card:
// the screenshot is the card as the server shows it, and as the clock ticks
// the viewer follows with incremental updates of the changed part only.
TEST(TigerVncViewer, FollowsTheTestCardInTheChangedRegionScheme) {
  ServerProcess server;
  ASSERT_TRUE(StartChangedServer(&server, "--screen", "virtual:320x240", 5)) << server.LastError();
  const int number = FreeXDisplay();
  ASSERT_GT(number, 0);
  const std::string display = ":" + std::to_string(number);
  Background xvfb({"/usr/bin/Xvfb", display, "-screen", "0", "320x240x24", "-nolisten", "tcp"}, {},
                  server.Dir() + "/xvfb.log");
  struct stat info;
  for (int i = 0; i < 100 && stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Background viewer({"/usr/bin/vncviewer", "-FullScreen",
                     rfbtest::ServerAddress() + "::" + std::to_string(server.Port())},
                    {"DISPLAY=" + display}, server.Dir() + "/vncviewer.log");
  // Its "Press F8" notice covers the card for the first seconds.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(viewer.Running()) << ReadText(server.Dir() + "/vncviewer.log");

  RgbImage first, second;
  ASSERT_TRUE(ViewerShowsTheServersPicture(server, display, server.Dir() + "/shot1.ppm", &first))
      << ReadText(server.Dir() + "/vncviewer.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(ViewerShowsTheServersPicture(server, display, server.Dir() + "/shot2.ppm", &second));
  // The clock moved on, and nothing else on the card did.
  int changedRows = 0;
  int firstChangedRow = -1;
  for (int y = 0; y < first.height; ++y) {
    const size_t row = static_cast<size_t>(y) * first.width * 3;
    if (!std::equal(first.rgb.begin() + row, first.rgb.begin() + row + first.width * 3,
                    second.rgb.begin() + row)) {
      ++changedRows;
      if (firstChangedRow < 0) firstChangedRow = y;
    }
  }
  EXPECT_GT(changedRows, 0) << "the clock did not move in the viewer";
  EXPECT_GT(firstChangedRow, first.height / 2) << "only the clock, in the lower part, changes";
  rfbtest::RunBinary("/usr/bin/import",
                     {"-display", display, "-window", "root", "vncviewer-changed-regions.png"}, "",
                     30000);
}

}  // namespace
