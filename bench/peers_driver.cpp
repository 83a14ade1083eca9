// Drives one RFB server the way a viewer does, for scripts/bench-peers, and
// measures what it costs the server (its CPU time, from /proc, ns precise) and
// what it sends. Also writes the scene the servers are compared on.
//
//   peers_driver scene WIDTH HEIGHT FILE
//       the benchmarks' desktop scene as a binary PPM
//   peers_driver drive HOST PORT PID[,XPID] BITS FULL SECONDS
//       BITS 16 or 32 (5-6-5 or 8-8-8), Hextile listed first, then Raw.
//       FULL non-incremental requests, each awaited; then SECONDS of one
//       incremental request after each update. Prints key=value lines: the
//       CPU time of process PID, and of XPID (the X server) when given.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scenes.h"
#include "tests/support/ppm.h"
#include "tests/support/rfb_client.h"

namespace {

// CPU time of every thread of the process so far, in nanoseconds.
int64_t ProcessCpuNs(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return -1;
  int64_t total = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(tasks);
  return total;
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int WriteScene(int width, int height, const std::string& path) {
  const bench::Capture& c = bench::CaptureOf(bench::Kind::kDesktop, {width, height});
  rfbtest::RgbImage image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = c.bits.data() + static_cast<size_t>(height - 1 - y) * c.stride;
    for (int x = 0; x < width; ++x) {
      image.rgb.push_back(row[3 * x + 2]);
      image.rgb.push_back(row[3 * x + 1]);
      image.rgb.push_back(row[3 * x]);
    }
  }
  return rfbtest::WritePpm(path, image) ? 0 : 1;
}

rfbtest::Format FormatOf(int bits) {
  rfbtest::Format f;  // 32 bits, 8-8-8
  if (bits == 16) {
    f.bitsPerPixel = 16;
    f.depth = 16;
    f.redMax = 31;
    f.greenMax = 63;
    f.blueMax = 31;
    f.redShift = 11;
    f.greenShift = 5;
    f.blueShift = 0;
  }
  return f;
}

int Fail(const std::string& what, const rfbtest::Client& c) {
  std::fprintf(stderr, "peers_driver: %s: %s\n", what.c_str(), c.LastError().c_str());
  return 1;
}

int Drive(const std::string& host, int port, int pid, int xPid, int bits, int full, double seconds) {
  rfbtest::Client c;
  rfbtest::ServerInit init;
  if (!c.Connect(host, port, 20000) || !c.Handshake("", &init, 20000)) return Fail("handshake", c);
  if (!c.SetPixelFormat(FormatOf(bits)) || !c.SetEncodings({rfbtest::kEncodingHextile, rfbtest::kEncodingRaw})) {
    return Fail("set-up", c);
  }
  std::printf("width=%d\nheight=%d\n", init.width, init.height);

  // Full-screen updates, one at a time. A server that pushes updates unasked
  // (the device's scheme) answers each request with its next push.
  rfbtest::Update update;
  int64_t cpuBefore = ProcessCpuNs(pid);
  int64_t xBefore = xPid > 0 ? ProcessCpuNs(xPid) : 0;
  size_t fullBytes = 0;
  size_t encoded[2] = {0, 0};
  for (int i = 0; i < full; ++i) {
    if (!c.FramebufferUpdateRequest(false, 0, 0, init.width, init.height) ||
        !c.ReadFramebufferUpdate(&update, 30000)) {
      return Fail("full update " + std::to_string(i), c);
    }
    fullBytes += update.bytes.size();
    for (const auto& r : update.rects) ++encoded[r.encoding == rfbtest::kEncodingHextile ? 1 : 0];
  }
  int64_t cpuAfter = ProcessCpuNs(pid);
  int64_t xAfter = xPid > 0 ? ProcessCpuNs(xPid) : 0;
  std::printf("full_updates=%d\nfull_cpu_ms=%.3f\nfull_x_cpu_ms=%.3f\nfull_bytes=%.0f\nhextile_rects=%zu\n"
              "raw_rects=%zu\n",
              full, (cpuAfter - cpuBefore) / 1e6 / full, (xAfter - xBefore) / 1e6 / full,
              static_cast<double>(fullBytes) / full, encoded[1], encoded[0]);

  // Steady state: an incremental request after each update.
  if (!c.FramebufferUpdateRequest(true, 0, 0, init.width, init.height)) return Fail("request", c);
  const double start = NowSeconds();
  cpuBefore = ProcessCpuNs(pid);
  xBefore = xPid > 0 ? ProcessCpuNs(xPid) : 0;
  size_t bytes = 0;
  size_t rects = 0;
  int updates = 0;
  while (NowSeconds() - start < seconds) {
    const int leftMs = static_cast<int>((seconds - (NowSeconds() - start)) * 1000) + 1;
    if (!c.ReadFramebufferUpdate(&update, leftMs)) {
      if (c.PeerClosed()) return Fail("steady state", c);
      break;  // nothing more within the time
    }
    ++updates;
    bytes += update.bytes.size();
    rects += update.rects.size();
    if (!c.FramebufferUpdateRequest(true, 0, 0, init.width, init.height)) return Fail("request", c);
  }
  const double elapsed = NowSeconds() - start;
  cpuAfter = ProcessCpuNs(pid);
  xAfter = xPid > 0 ? ProcessCpuNs(xPid) : 0;
  std::printf("steady_seconds=%.2f\nsteady_updates=%d\nsteady_rects=%zu\nsteady_bytes_per_s=%.0f\n"
              "steady_cpu_ms_per_s=%.3f\nsteady_x_cpu_ms_per_s=%.3f\n",
              elapsed, updates, rects, bytes / elapsed, (cpuAfter - cpuBefore) / 1e6 / elapsed,
              (xAfter - xBefore) / 1e6 / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "scene") {
    return WriteScene(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), args[3]);
  }
  if (args.size() == 7 && args[0] == "drive") {
    const size_t comma = args[3].find(',');
    const int xPid = comma == std::string::npos ? 0 : std::atoi(args[3].c_str() + comma + 1);
    return Drive(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()), xPid,
                 std::atoi(args[4].c_str()), std::atoi(args[5].c_str()), std::atof(args[6].c_str()));
  }
  std::fprintf(stderr,
               "usage: peers_driver scene WIDTH HEIGHT FILE\n"
               "       peers_driver drive HOST PORT PID[,XPID] BITS FULL SECONDS\n");
  return 2;
}
