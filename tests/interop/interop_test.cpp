// Viewers we did not write, against the real binary: libvncclient in 16 and 32
// bits, and vncsnapshot as a person would run it.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

// libvncclient keeps a few blocks of its own until the process ends (and more
// after a refused login); they are its business, not a leak of ours.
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

}  // namespace
